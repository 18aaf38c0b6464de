/*
 * Runs the update check behind a password: showDeveloperSettings opens a modal password dialog
 * and, once that was accepted, a second dialog that checks for updates and shows the result. Both
 * dialogs work alike. A slot spawns a coroutine into tasks_, checking_ stays true while that
 * coroutine waits, and showState derives the widgets from the stored state. While checking_ is
 * set, neither a second check nor closing gets through. The checks themselves are hooks passed in
 * by the caller, with the app's own as defaults. The dialogs are deleted by showDeveloperSettings
 * after tasksEnded has returned.
 */
#include "ui/developer_settings.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <QCoro/QCoroSignal>

#include "core/account/admin_configuration.h"
#include "core/account/preference_store.h"
#include "core/shell/dialog_outcome.h"
#include "core/shell/guarded_zone.h"
#include "core/shell/log_console.h"
#include "ui/app_icons.h"
#include "ui/fixed_width_scroll.h"
#include "ui/mac_update_button.h"

namespace orvane::app::ui {
namespace {

const QString kErrorColour = QStringLiteral("#b3261e");

// The configuration lives as long as its check.
QCoro::Task<bool> verifyWithTheAppsConfiguration(QString password) {
    const AdminConfiguration configuration(defaultPreferenceStore());
    QCoro::Task<bool> verifying = configuration.verifyPassword(std::move(password));
    const bool match = co_await verifying;
    co_return match;
}

// For values the user may want to mark and copy by hand, such as the hash, which the copy button
// does not cover. The name is read as Latin-1, so object names passed here should stay plain
// ASCII.
QLabel* selectableLine(QWidget* parent, const char* name) {
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setWordWrap(true);
    return label;
}

}  // namespace

// ---- admin password --------------------------------------------------------

AdminPasswordDialog::AdminPasswordDialog(std::function<QCoro::Task<bool>(QString)> verifyPassword, QWidget* parent)
    : QDialog(parent), verifyPassword_(std::move(verifyPassword)) {
    setObjectName(QStringLiteral("adminPasswordDialog"));
    setWindowTitle(QStringLiteral("Adminkonfiguration"));
    setModal(true);
    setFixedWidth(420);

    auto* layout = new QVBoxLayout(this);
    auto* label = new QLabel(QStringLiteral("Admin-Passwort"), this);
    field_ = new QLineEdit(this);
    field_->setObjectName(QStringLiteral("adminPasswordField"));
    field_->setEchoMode(QLineEdit::Password);
    field_->setStyleSheet(QStringLiteral("lineedit-password-character: 8226;"));  // "•"
    field_->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText |
                                Qt::ImhNoAutoUppercase);
    label->setBuddy(field_);
    connect(field_, &QLineEdit::returnPressed, this, &AdminPasswordDialog::authenticate);
    layout->addWidget(label);
    layout->addWidget(field_);
    errorLabel_ = new QLabel(this);
    errorLabel_->setObjectName(QStringLiteral("adminPasswordError"));
    errorLabel_->setStyleSheet(QStringLiteral("color: %1;").arg(kErrorColour));
    errorLabel_->setWordWrap(true);
    layout->addWidget(errorLabel_);

    cancel_ = new QPushButton(QStringLiteral("Abbrechen"), this);
    cancel_->setObjectName(QStringLiteral("adminPasswordCancel"));
    unlock_ = new QPushButton(this);
    unlock_->setObjectName(QStringLiteral("adminPasswordUnlock"));
    unlock_->setStyleSheet(filledButtonStyle());
    // Enter belongs to the field alone: no button is pressed by it.
    cancel_->setAutoDefault(false);
    // Push buttons in a QDialog are auto-default unless told otherwise. One Enter in the field
    // would then emit returnPressed and also click a button.
    unlock_->setAutoDefault(false);
    connect(cancel_, &QPushButton::clicked, this, &AdminPasswordDialog::reject);
    connect(unlock_, &QPushButton::clicked, this, &AdminPasswordDialog::authenticate);
    auto* actions = new QHBoxLayout;
    actions->addStretch();
    actions->addWidget(cancel_);
    actions->addWidget(unlock_);
    layout->addLayout(actions);

    // Needs all the widgets above to exist. The dialog is not visible yet, so showState leaves the
    // focus alone and the next line sets it.
    showState();
    field_->setFocus(Qt::OtherFocusReason);
}

// The field is a child widget and is destroyed only in the base class destructor, so it is still
// valid here.
AdminPasswordDialog::~AdminPasswordDialog() { field_->clear(); }

QCoro::Task<> AdminPasswordDialog::tasksEnded() {
    auto ending = tasks_.join();
    co_await ending;
}

// Call this after each change to checking_ or error_; nothing else updates these widgets.
// Disabling the field during a check takes the focus from it, so the focus is given back when the
// check is over and the user can retype at once.
void AdminPasswordDialog::showState() {
    field_->setEnabled(!checking_);
    cancel_->setEnabled(!checking_);
    unlock_->setEnabled(!checking_);
    unlock_->setText(checking_ ? QStringLiteral("Prüfe Passwort...") : QStringLiteral("Entsperren"));
    errorLabel_->setText(error_);
    errorLabel_->setVisible(!error_.isEmpty());
    if (!checking_ && isVisible()) field_->setFocus(Qt::OtherFocusReason);
}

void AdminPasswordDialog::authenticate() {
    if (checking_) return;
    // QCoro tasks start eagerly: runAuthenticate has run up to its first suspension, and so has
    // set checking_, before spawn receives it. Being in tasks_ is what lets tasksEnded wait for
    // it.
    tasks_.spawn(runAuthenticate());
}

QCoro::Task<> AdminPasswordDialog::runAuthenticate() {
    if (checking_) co_return;
    checking_ = true;
    error_.clear();
    showState();
    // The dialog can be destroyed together with its parent while the check waits. From the
    // co_await on, no member may be touched until self has been tested.
    QPointer<AdminPasswordDialog> self(this);
    // A copy in the coroutine frame: if the hook is a lambda coroutine, its captures live in the
    // function object and must outlast the wait, even if the dialog does not.
    const auto verify = verifyPassword_;
    // Three outcomes: true is the right password, false a wrong one, and no value means the check
    // itself threw, in which case failure holds the text to show.
    std::optional<bool> match;
    QString failure;
    try {
        QCoro::Task<bool> verifying = verify(field_->text());
        match = co_await verifying;
    } catch (const AdminConfigurationError&) {
        failure = QStringLiteral("Admin-Konfiguration ungültig. App neu bauen.");
    } catch (...) {
        failure = orvane::app::errorText(std::current_exception());
        // Uses locals only, because the dialog may already be gone at this point.
        customPrint(QStringLiteral("[FEHLER] Admin-Passwort konnte nicht geprüft werden: ") + failure);
    }
    if (!self) co_return;
    // The field is emptied after each check, whatever its outcome, so a wrong password has to be
    // typed anew.
    field_->clear();
    if (match && *match) {
        // Must come before done(), which returns early while checking_ is set; otherwise the right
        // password would leave the dialog open.
        checking_ = false;
        done(QDialog::Accepted);
        co_return;
    }
    error_ = match ? QStringLiteral("Falsches Admin-Passwort.") : failure;
    checking_ = false;
    showState();
}

// Esc, "Abbrechen" and the window's close button all arrive here, so none of them closes the
// dialog during a check. QDialog::reject goes on to done(), which empties the field.
void AdminPasswordDialog::reject() {
    if (checking_) return;
    QDialog::reject();
}

void AdminPasswordDialog::done(int result) {
    if (checking_) return;
    // The typed text goes before the field does.
    field_->clear();
    QDialog::done(result);
}

// ---- developer settings ----------------------------------------------------

QString DeveloperSettingsDialog::explanation() {
    return QStringLiteral(
        "Online-Updates für Orvane und den mitgelieferten Sonvale-Server werden nur über diesen Button geprüft. "
        "Die App wird dabei geschlossen und neu gestartet. Bitte vorher alle Arbeiten speichern.");
}

DeveloperSettingsDialog::DeveloperSettingsDialog(std::function<QCoro::Task<UpdateCheckResult>()> check,
                                                 std::chrono::milliseconds copiedNoteDuration, QWidget* parent)
    : QDialog(parent), check_(std::move(check)), copiedNoteDuration_(copiedNoteDuration) {
    setObjectName(QStringLiteral("developerSettingsDialog"));
    setWindowTitle(QStringLiteral("Entwicklereinstellungen"));
    setModal(true);

    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    auto* intro = new QLabel(explanation(), content);
    intro->setObjectName(QStringLiteral("developerSettingsExplanation"));
    intro->setWordWrap(true);
    column->addWidget(intro);
    checkButton_ = new QPushButton(appIcon(AppIcon::Update, Qt::white), QString(), content);
    checkButton_->setObjectName(QStringLiteral("developerSettingsCheck"));
    checkButton_->setStyleSheet(filledButtonStyle());
    connect(checkButton_, &QPushButton::clicked, this, &DeveloperSettingsDialog::checkForUpdates);
    column->addWidget(checkButton_, 0, Qt::AlignLeft);
    resultLine_ = new QLabel(content);
    resultLine_->setObjectName(QStringLiteral("developerSettingsResult"));
    resultLine_->setWordWrap(true);
    column->addWidget(resultLine_);
    downloadLine_ = selectableLine(content, "developerSettingsDownload");
    column->addWidget(downloadLine_);
    hashLine_ = selectableLine(content, "developerSettingsSha256");
    column->addWidget(hashLine_);
    copyButton_ = new QPushButton(appIcon(AppIcon::Copy), QStringLiteral("Download-Link kopieren"), content);
    copyButton_->setObjectName(QStringLiteral("developerSettingsCopy"));
    copyButton_->setFlat(true);
    connect(copyButton_, &QPushButton::clicked, this, &DeveloperSettingsDialog::copyDownloadLink);
    column->addWidget(copyButton_, 0, Qt::AlignLeft);
    copiedNote_ = new QLabel(QStringLiteral("Download-Link kopiert."), content);
    copiedNote_->setObjectName(QStringLiteral("developerSettingsCopied"));
    // Hidden from the start because showState only ever hides this note; copyDownloadLink is what
    // shows it.
    copiedNote_->hide();
    column->addWidget(copiedNote_);
    column->addStretch();

    QScrollArea* scroll = fixedWidthScroll(content, 600, this);

    // Sits outside the scroll area, so it stays reachable however long the result gets.
    closeButton_ = new QPushButton(QStringLiteral("Schließen und sperren"), this);
    closeButton_->setObjectName(QStringLiteral("developerSettingsClose"));
    for (QPushButton* b : {checkButton_, copyButton_, closeButton_}) b->setAutoDefault(false);
    connect(closeButton_, &QPushButton::clicked, this, &DeveloperSettingsDialog::reject);
    auto* actions = new QHBoxLayout;
    actions->addStretch();
    actions->addWidget(closeButton_);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(scroll, 1);
    layout->addLayout(actions);

    showState();
    resize(660, 340);
}

QCoro::Task<> DeveloperSettingsDialog::tasksEnded() {
    auto ending = tasks_.join();
    co_await ending;
}

// Rebuilds the whole view from checking_ and result_. During a check result_ is empty, so the
// lines of the previous result disappear. Example: a verified result with a download URL but no
// sha256 shows the result line, the download line and the copy button, while the hash line stays
// hidden.
void DeveloperSettingsDialog::showState() {
    checkButton_->setEnabled(!checking_);
    checkButton_->setText(checking_ ? QStringLiteral("Prüfe...") : QStringLiteral("Auf Updates prüfen"));
    closeButton_->setEnabled(!checking_);
    QString line;
    if (result_) {
        switch (result_->status) {
            case UpdateStatus::updateAvailable:
                line = QStringLiteral("Neue Version v") + result_->version.value_or(QString()) +
                       QStringLiteral(" verfügbar. Signatur geprüft.");
                break;
            case UpdateStatus::upToDate:
                line = QStringLiteral("Orvane ist aktuell. Signatur geprüft.");
                break;
            case UpdateStatus::signatureVerificationFailed:
            case UpdateStatus::networkError:
                line = result_->message.value_or(QStringLiteral("Updateprüfung fehlgeschlagen."));
                break;
        }
    }
    resultLine_->setText(line);
    resultLine_->setVisible(result_.has_value());
    // An address is shown only from a verified result. The later dereferences of result_ rely on
    // this: both link and hash are false when there is no result.
    const bool link = result_ && result_->verified && result_->downloadUrl && !result_->downloadUrl->isEmpty();
    downloadLine_->setText(link ? QStringLiteral("Download: ") + *result_->downloadUrl : QString());
    downloadLine_->setVisible(link);
    const bool hash = link && result_->sha256.has_value();
    hashLine_->setText(hash ? QStringLiteral("SHA-256: ") + *result_->sha256 : QString());
    hashLine_->setVisible(hash);
    copyButton_->setVisible(link);
    if (!link) copiedNote_->hide();
    // Lines were shown or hidden, so the content widget needs a new size.
    if (QWidget* content = resultLine_->parentWidget()) content->adjustSize();
}

void DeveloperSettingsDialog::checkForUpdates() {
    if (checking_) return;
    tasks_.spawn(runCheck());
}

QCoro::Task<> DeveloperSettingsDialog::runCheck() {
    if (checking_) co_return;
    checking_ = true;
    // Cleared before showState, so an old result is not on view while the new check runs.
    result_.reset();
    showState();
    QPointer<DeveloperSettingsDialog> self(this);
    // Copied for the same reason as the password hook: it must outlast the wait even if the dialog
    // is destroyed.
    const auto checkHook = check_;
    UpdateCheckResult result;
    try {
        QCoro::Task<UpdateCheckResult> checking = checkHook();
        result = co_await checking;
    } catch (...) {
        customPrint(QStringLiteral("[Update] Updateprüfung fehlgeschlagen: ") +
                    orvane::app::errorText(std::current_exception()));
        // A thrown error still ends in a result, a default-constructed one, so the dialog leaves
        // its checking state and shows a line. The details go to the log only.
        result = UpdateCheckResult{};
    }
    if (!self) co_return;
    result_ = result;
    checking_ = false;
    showState();
}

void DeveloperSettingsDialog::copyDownloadLink() {
    if (!result_ || !result_->verified || !result_->downloadUrl) return;
    QGuiApplication::clipboard()->setText(*result_->downloadUrl);
    copiedNote_->show();
    // With the label as context object, the timer does nothing if the dialog is destroyed first.
    QTimer::singleShot(copiedNoteDuration_, copiedNote_, &QLabel::hide);
}

void DeveloperSettingsDialog::reject() {
    if (checking_) return;
    QDialog::reject();
}

// ---- the two together ------------------------------------------------------

QCoro::Task<> showDeveloperSettings(QPointer<QWidget> context, DeveloperSettingsHooks hooks) {
    // No unlocked state is kept anywhere here, so each call asks for the password again. The hooks
    // are taken by value and live in this coroutine's frame across both dialogs.
    if (!context) co_return;
    if (!hooks.verifyPassword) hooks.verifyPassword = verifyWithTheAppsConfiguration;
    if (!hooks.check) hooks.check = checkWithTheAppsService;

    // Each dialog is this coroutine's until its tasks have ended: deleted
    // then, never by its own close while a check may still run.
    QPointer<AdminPasswordDialog> admin = new AdminPasswordDialog(hooks.verifyPassword, context);
    DialogOutcome adminOutcome(admin);
    // open() returns at once; the wait for the user happens on result() below.
    admin->open();
    auto unlocking = adminOutcome.result();
    const int unlocked = co_await unlocking;
    if (admin) {
        // On success done() is called from inside runAuthenticate, so that coroutine may not have
        // finished when the outcome arrives. Joining first keeps the dialog alive until it has.
        auto ending = admin->tasksEnded();
        co_await ending;
        // Tested again because the parent may have taken the dialog with it during the join.
        if (admin) admin->deleteLater();
    }
    // Placed after the cleanup, so a cancelled password dialog is deleted too. The context may
    // have vanished during the waits and is needed as the next parent.
    if (unlocked != QDialog::Accepted || !context) co_return;

    QPointer<DeveloperSettingsDialog> developer =
        new DeveloperSettingsDialog(hooks.check, hooks.copiedNoteDuration, context);
    DialogOutcome developerOutcome(developer);
    developer->open();
    auto closing = developerOutcome.result();
    // The result code is ignored: however this dialog was closed, the same cleanup follows.
    co_await closing;
    if (developer) {
        auto ending = developer->tasksEnded();
        co_await ending;
        if (developer) developer->deleteLater();
    }
}

}  // namespace orvane::app::ui
