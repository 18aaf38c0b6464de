#include "core/shell/app_startup.h"

#include <QCoreApplication>
#include <QDebug>
#include <QLibraryInfo>
#include <QLayout>
#include <QMainWindow>
#include <QPointer>
#include <QTimer>
#include <QTranslator>

#include "core/files/folder_structure.h"
#include "core/settings/settings_manager.h"
#include "core/shell/backend_runtime.h"
#include "core/shell/clipboard_metadata.h"
#include "core/shell/guarded_zone.h"
#include "core/shell/orvane_app.h"

namespace orvane::app {

StartupSteps defaultStartupSteps() {
    StartupSteps steps;
    steps.openNewerInstalledCopy = [] { return openNewerMacUserApp(); };
    steps.initSettings = [] { return SettingsManager::instance().init(); };
    steps.ensureFolders = [] { return DexmoraExportService::ensureFoldersExist(); };
    steps.exitProcess = [](int code) { QCoreApplication::exit(code); };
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
    // The hand-over ends the event loop, which only works once it runs.
    QPointer<QMainWindow> target(&window);
    QTimer::singleShot(0, &window, [target, steps = std::move(steps)]() mutable {
        if (target) spawnGuarded(runStartup(*target, std::move(steps)));
    });
}

}  // namespace orvane::app
