#include "ui/mac_update_button.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "core/settings/settings_manager.h"
#include "core/shell/guarded_zone.h"
#include "core/shell/log_console.h"
#include "core/shell/platform.h"
#include "ui/app_icons.h"
#include "ui/fixed_width_scroll.h"

namespace orvane::app::ui {
namespace {

const char* kAutoUpdateKey = "macos_auto_update";

// The installer lives as long as its installation.
QCoro::Task<> installWithTheAppsInstaller(UpdateCheckResult result, UpdateProgress progress) {
    UpdateInstaller installer;
    QCoro::Task<> installing = installer.install(std::move(result), std::move(progress));
    co_await installing;
}

QString messageFor(const UpdateCheckResult& result) {
    switch (result.status) {
        case UpdateStatus::updateAvailable:
            return QStringLiteral("Version ") + result.version.value_or(QString()) + QStringLiteral(" verfuegbar.");
        case UpdateStatus::upToDate:
            return QStringLiteral("Orvane ist aktuell.");
        case UpdateStatus::signatureVerificationFailed:
        case UpdateStatus::networkError:
            break;
    }
    return result.message.value_or(QStringLiteral("Updatepruefung fehlgeschlagen."));
}

}  // namespace

QCoro::Task<UpdateCheckResult> checkWithTheAppsService() {
    UpdateCheckResult result = co_await UpdateService::instance().checkForUpdates();
    co_return result;
}

// ---- the dialog ------------------------------------------------------------

UpdatesDialog::UpdatesDialog(MacUpdateButton& button) : QDialog(&button), button_(button) {
    setObjectName(QStringLiteral("updatesDialog"));
    setWindowTitle(QStringLiteral("Updates"));
    setModal(true);

    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    message_ = new QLabel(content);
    message_->setObjectName(QStringLiteral("updatesMessage"));
    message_->setWordWrap(true);
    column->addWidget(message_);
    automatic_ = new QCheckBox(QStringLiteral("Updates automatisch installieren"), content);
    automatic_->setObjectName(QStringLiteral("updatesAutomatic"));
    // clicked, not toggled: only the user's own change is stored.
    connect(automatic_, &QCheckBox::clicked, &button_, &MacUpdateButton::setAutomatic);
    column->addWidget(automatic_);
    install_ = new QPushButton(appIcon(AppIcon::Update, Qt::white), QStringLiteral("Herunterladen und installieren"), content);
    install_->setObjectName(QStringLiteral("updatesInstall"));
    install_->setStyleSheet(filledButtonStyle());
    connect(install_, &QPushButton::clicked, &button_, &MacUpdateButton::install);
    column->addWidget(install_, 0, Qt::AlignLeft);
    directDownload_ = new QPushButton(appIcon(AppIcon::Download), QStringLiteral("Direktdownload"), content);
    directDownload_->setObjectName(QStringLiteral("updatesDirectDownload"));
    directDownload_->setFlat(true);
    connect(directDownload_, &QPushButton::clicked, &button_, &MacUpdateButton::openDirectDownload);
    column->addWidget(directDownload_, 0, Qt::AlignLeft);
    column->addStretch();

    QScrollArea* scroll = fixedWidthScroll(content, 440, this);

    check_ = new QPushButton(QStringLiteral("Auf Updates pruefen"), this);
    check_->setObjectName(QStringLiteral("updatesCheck"));
    close_ = new QPushButton(QStringLiteral("Schliessen"), this);
    close_->setObjectName(QStringLiteral("updatesClose"));
    for (QPushButton* b : {install_, directDownload_, check_, close_}) b->setAutoDefault(false);
    connect(check_, &QPushButton::clicked, &button_, &MacUpdateButton::check);
    connect(close_, &QPushButton::clicked, this, &UpdatesDialog::reject);

    auto* actions = new QHBoxLayout;
    actions->addStretch();
    actions->addWidget(check_);
    actions->addWidget(close_);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(scroll, 1);
    layout->addLayout(actions);

    connect(&button_, &MacUpdateButton::revisionChanged, this, &UpdatesDialog::rebuild);
    rebuild();
    resize(500, 260);
}

void UpdatesDialog::rebuild() {
    const bool busy = button_.isBusy();
    message_->setText(button_.message());
    message_->setVisible(!button_.message().isEmpty());
    automatic_->setChecked(button_.automatic());
    automatic_->setEnabled(!busy);
    const bool offered = button_.offersUpdate();
    install_->setVisible(offered);
    install_->setEnabled(!busy);
    directDownload_->setVisible(offered);
    directDownload_->setEnabled(!busy);
    check_->setEnabled(!busy);
    close_->setEnabled(!busy);
    if (QWidget* content = message_->parentWidget()) content->adjustSize();
}

void UpdatesDialog::reject() {
    if (button_.isBusy()) return;
    QDialog::reject();
}

void UpdatesDialog::closeEvent(QCloseEvent* event) {
    if (button_.isBusy()) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

// ---- the button ------------------------------------------------------------

MacUpdateButton::MacUpdateButton(std::shared_ptr<PipelineRunnerControl> runner, UpdateButtonHooks hooks,
                                 QWidget* parent)
    : QToolButton(parent), runner_(std::move(runner)), hooks_(std::move(hooks)) {
    setObjectName(QStringLiteral("macUpdateButton"));
    setIcon(appIcon(AppIcon::Update));
    setIconSize(QSize(22, 22));
    setAutoRaise(true);
    setAccessibleName(QStringLiteral("Updates"));
    if (!hooks_.check) hooks_.check = checkWithTheAppsService;
    if (!hooks_.install) hooks_.install = installWithTheAppsInstaller;
    if (!hooks_.openUrl) hooks_.openUrl = platform::openInBrowser;
    timer_.setInterval(hooks_.autoInstallPeriod);
    connect(&timer_, &QTimer::timeout, this, &MacUpdateButton::autoInstall);
    connect(this, &QToolButton::clicked, this, &MacUpdateButton::showUpdates);
    refresh();
}

MacUpdateButton::~MacUpdateButton() { timer_.stop(); }

bool MacUpdateButton::offersUpdate() const {
    return result_ && result_->status == UpdateStatus::updateAvailable && result_->verified;
}

bool MacUpdateButton::automatic() const {
    const nlohmann::ordered_json& map = SettingsManager::instance().settings();
    if (!map.is_object()) return false;
    const auto it = map.find(kAutoUpdateKey);
    return it != map.end() && it->is_boolean() && it->get<bool>();
}

bool MacUpdateButton::isProcessing() const { return runner_ && runner_->hasActiveTasks(); }

QCoro::Task<> MacUpdateButton::tasksEnded() {
    auto ending = tasks_.join();
    co_await ending;
}

void MacUpdateButton::showEvent(QShowEvent* event) {
    QToolButton::showEvent(event);
    if (firstFrameSeen_) return;
    firstFrameSeen_ = true;
    // Queued behind the first paint; the button may be gone or hidden by then.
    QTimer::singleShot(0, this, [this] {
        if (isVisible()) check();
    });
    if (!woundDown_) timer_.start();
}

void MacUpdateButton::paintEvent(QPaintEvent* event) {
    QToolButton::paintEvent(event);
    if (!offersUpdate()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(Qt::white, 1.5));
    p.setBrush(QColor(0xd3, 0x2f, 0x2f));
    const qreal r = 4.5;
    p.drawEllipse(QPointF(width() - r - 2, r + 2), r, r);
}

void MacUpdateButton::refresh() {
    setToolTip(offersUpdate() ? QStringLiteral("Update verfuegbar") : QStringLiteral("Updates"));
    update();
    ++revision_;
    emit revisionChanged(revision_);
}

void MacUpdateButton::windDown() {
    woundDown_ = true;
    timer_.stop();
    if (dialog_ && !busy_) dialog_->reject();
}

void MacUpdateButton::check() {
    if (woundDown_) return;
    tasks_.spawn(runCheck());
}

QCoro::Task<> MacUpdateButton::runCheck() {
    if (busy_) co_return;
    busy_ = true;
    failed_ = false;
    message_ = QStringLiteral("Suche nach Updates...");
    refresh();
    QPointer<MacUpdateButton> self(this);
    const auto checkHook = hooks_.check;
    UpdateCheckResult result;
    try {
        QCoro::Task<UpdateCheckResult> checking = checkHook();
        result = co_await checking;
    } catch (...) {
        // The check reports its failures as results; anything else counts as a failed check.
        customPrint(QStringLiteral("[Update] Updateprüfung fehlgeschlagen: ") + errorText(std::current_exception()));
        result = UpdateCheckResult{};
    }
    if (!self) co_return;
    result_ = result;
    busy_ = false;
    message_ = messageFor(result);
    refresh();
    autoInstall();
}

void MacUpdateButton::autoInstall() {
    if (!automatic() || failed_ || !offersUpdate() || busy_ || isProcessing()) return;
    install();
}

void MacUpdateButton::install() {
    if (woundDown_) return;
    tasks_.spawn(runInstall());
}

QCoro::Task<> MacUpdateButton::runInstall() {
    if (busy_ || !offersUpdate()) co_return;
    if (isProcessing()) {
        message_ = QStringLiteral("Update wartet auf das Ende der Dateiverarbeitung.");
        refresh();
        co_return;
    }
    busy_ = true;
    refresh();
    QPointer<MacUpdateButton> self(this);
    UpdateProgress progress = [self](const QString& text) {
        if (!self) return;
        self->message_ = text;
        self->refresh();
    };
    const auto installHook = hooks_.install;
    QString failure;
    bool failedNow = false;
    try {
        QCoro::Task<> installing = installHook(*result_, progress);
        co_await installing;
    } catch (const UpdateInstallError& e) {
        failedNow = true;
        failure = e.message();
    } catch (...) {
        failedNow = true;
        failure = errorText(std::current_exception());
    }
    if (!self) co_return;
    // After a successful installation the app's exit is under way: the
    // button stays busy so that nothing starts again meanwhile.
    if (!failedNow) co_return;
    failed_ = true;
    message_ = QStringLiteral("Update nicht installiert: ") + failure;
    busy_ = false;
    refresh();
}

void MacUpdateButton::showUpdates() {
    if (!dialog_) {
        dialog_ = new UpdatesDialog(*this);
        dialog_->setAttribute(Qt::WA_DeleteOnClose);
    }
    dialog_->open();
    dialog_->raise();
    dialog_->activateWindow();
}

void MacUpdateButton::openDirectDownload() {
    if (!offersUpdate() || !result_->downloadUrl) return;
    if (!hooks_.openUrl(QUrl(*result_->downloadUrl))) {
        customPrint(QStringLiteral("[Update] Download-Link konnte nicht im Browser geöffnet werden."));
    }
}

void MacUpdateButton::setAutomatic(bool on) {
    SettingsManager::instance().settings()[kAutoUpdateKey] = on;
    refresh();
    tasks_.spawn(saveThenAutoInstall());
}

QCoro::Task<> MacUpdateButton::saveThenAutoInstall() {
    QPointer<MacUpdateButton> self(this);
    QCoro::Task<bool> saving = SettingsManager::instance().saveSettings();
    co_await saving;
    if (self) self->autoInstall();
}

}  // namespace orvane::app::ui
