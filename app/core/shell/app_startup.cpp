#include "core/shell/app_startup.h"

#include <QCoreApplication>
#include <QDebug>
#include <QLibraryInfo>
#include <QLayout>
#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QTranslator>

#include "core/files/folder_structure.h"
#include "core/files/private_child_process.h"
#include "core/files/temporary_copies.h"
#include "core/runtime/executors.h"
#include "core/settings/settings_manager.h"
#include "core/shell/backend_runtime.h"
#include "core/shell/clipboard_metadata.h"
#include "core/shell/dialog_outcome.h"
#include "core/shell/guarded_zone.h"
#include "core/shell/log_console.h"
#include "core/shell/orvane_app.h"
#include "core/shell/single_instance.h"

namespace orvane::app {

namespace {

QCoro::Task<bool> claimTheOneInstance(QMainWindow* window) {
    // The process's one claim: the lock lives as long as the process.
    static SingleInstance* instance = new SingleInstance(QString(), QCoreApplication::instance());
    QPointer<QMainWindow> target(window);
    auto claiming = instance->claim([target] { bringWindowForward(target); });
    const SingleInstance::Claim claim = co_await claiming;
    co_return claim != SingleInstance::Claim::Running;
}

QCoro::Task<> reportAlreadyRunningInABox(QMainWindow* window) {
    auto* box = new QMessageBox(QMessageBox::Information, QStringLiteral("Orvane"),
                                QStringLiteral("Orvane läuft bereits für diesen Benutzer. Bitte das geöffnete "
                                               "Orvane-Fenster verwenden."),
                                QMessageBox::Ok);
    box->setObjectName(QStringLiteral("alreadyRunningMessage"));
    QPointer<QMessageBox> guard(box);
    DialogOutcome outcome(box);
    box->open();
    // This copy shows nothing of its own but the message (hidden once the
    // message stands, so that its window is never the last one closing).
    if (window) window->hide();
    auto reading = outcome.result();
    co_await reading;
    if (guard) guard->deleteLater();
}

QCoro::Task<> clearLeftTemporaryCopies() {
    auto clearing = appFiles().call([]() -> QString {
        try {
            const int removed = clearTemporaryCopies();
            return removed > 0 ? QStringLiteral("[Start] %1 zurückgelassene temporäre Datei(en) entfernt.").arg(removed)
                               : QString();
        } catch (const std::exception& e) {
            return QStringLiteral("[WARNUNG] Temporäre Dateien konnten nicht entfernt werden: ") +
                   QString::fromUtf8(e.what());
        }
    });
    const std::optional<QString> line = co_await clearing;
    if (line && !line->isEmpty()) customPrint(*line);
}

// The quit: no document program writes on, and no copy stays behind.
void endDocumentWork() {
    endPrivateChildren();
    try {
        clearTemporaryCopies();
    } catch (const std::exception& e) {
        customPrint(QStringLiteral("[WARNUNG] Temporäre Dateien konnten nicht entfernt werden: ") +
                    QString::fromUtf8(e.what()));
    }
}

}  // namespace

StartupSteps defaultStartupSteps() {
    StartupSteps steps;
    steps.openNewerInstalledCopy = [] { return openNewerMacUserApp(); };
    steps.initSettings = [] { return SettingsManager::instance().init(); };
    steps.ensureFolders = [] { return DexmoraExportService::ensureFoldersExist(); };
    steps.exitProcess = [](int code) { QCoreApplication::exit(code); };
    steps.claimSingleInstance = claimTheOneInstance;
    steps.reportAlreadyRunning = reportAlreadyRunningInABox;
    steps.clearTemporaryCopies = clearLeftTemporaryCopies;
    return steps;
}

QCoro::Task<> runStartup(QMainWindow& window, StartupSteps steps) {
    QPointer<QMainWindow> target(&window);

    bool handedOver = false;
    try {
        QCoro::Task<bool> checking = steps.openNewerInstalledCopy();
        handedOver = co_await checking;
    } catch (...) {
        handedOver = false;  // no newer copy: start as usual
    }
    if (handedOver) {
        steps.exitProcess(0);
        co_return;
    }

    if (steps.claimSingleInstance) {
        QCoro::Task<bool> claiming = steps.claimSingleInstance(target.data());
        const bool alone = co_await claiming;
        if (!alone) {
            if (steps.reportAlreadyRunning) {
                QCoro::Task<> reporting = steps.reportAlreadyRunning(target.data());
                co_await reporting;
            }
            steps.exitProcess(0);
            co_return;
        }
    }
    // Only the one copy may clear the folder: another's copies would be in use.
    if (steps.clearTemporaryCopies) {
        QCoro::Task<> clearing = steps.clearTemporaryCopies();
        co_await clearing;
    }

    QCoro::Task<> settings = steps.initSettings();
    co_await settings;
    QCoro::Task<> folders = steps.ensureFolders();
    co_await folders;

    if (!target) co_return;  // the window was closed while we waited
    placeKeepingFrame(*target, new OrvaneApp(steps.firstScreen));
}

void placeKeepingFrame(QMainWindow& window, QWidget* content) {
    const QRect frame = window.geometry();
    // Qt's default constraint would grow the window to its content's minimum
    // size, now and each time the content changes (the sign-in card, then the
    // main screen); the window's frame is the user's, so it stays.
    if (QLayout* layout = window.layout()) layout->setSizeConstraint(QLayout::SetNoConstraint);
    window.setCentralWidget(content);
    if (window.geometry() != frame) window.setGeometry(frame);
}

bool installToolkitTranslations() {
    static const bool installed = [] {
        // German whatever the system's language: every text of the app is.
        auto* translator = new QTranslator(QCoreApplication::instance());
        const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
        if (!translator->load(QStringLiteral("qtbase_de"), folder) || !QCoreApplication::installTranslator(translator)) {
            qWarning().noquote() << "Deutsche Qt-Texte (qtbase_de) nicht gefunden in" << folder
                                 << "- Datei- und Ordnerdialoge bleiben englisch.";
            delete translator;
            return false;
        }
        return true;
    }();
    return installed;
}

void startApp(QMainWindow& window, const HostChannels& channels, StartupSteps steps) {
    installGuardedZone();
    ClipboardMetadataBinding::install(channels);
    installToolkitTranslations();
    OrvaneApp::applyAppearance(window);
    // Once per process, on the UI thread as the event loop ends.
    static const bool quitHooked = [] {
        QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, endDocumentWork);
        return true;
    }();
    (void)quitHooked;
    // The hand-over ends the event loop, which only works once it runs.
    QPointer<QMainWindow> target(&window);
    QTimer::singleShot(0, &window, [target, steps = std::move(steps)]() mutable {
        if (target) spawnGuarded(runStartup(*target, std::move(steps)));
    });
}

}  // namespace orvane::app
