// The admin password dialog and the developer settings.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "core/account/admin_configuration.h"
#include "ui/developer_settings.h"
#include "update_test_hooks.h"

using namespace orvane::app;
using namespace orvane::app::testsupport;
using orvane::app::ui::AdminPasswordDialog;
using orvane::app::ui::DeveloperSettingsDialog;

namespace {

// Milliseconds, as QTest::qWaitFor takes them. It is an upper bound: a wait ends as soon as its
// condition holds, so only a failing test spends the full 20 seconds.
constexpr int kLimit = 20000;
const QString kPassword = QStringLiteral("Praxis-Admin 2026");

// The record is made with quickHasher(), so the AdminConfiguration that reads this store must
// derive the same result from the same password. A test that uses another derivation has to build
// its own store.
std::shared_ptr<FakePreferenceStore> storeWithAdmin() {
    auto store = std::make_shared<FakePreferenceStore>();
    store->values.insert(QString::fromLatin1(kAdminPasswordKey),
                         AdminPasswordRecord::make(kPassword, quickHasher()).toStoredText());
    return store;
}

// The settings screen stand-in that opens the dialogs, and its dialogs.
struct Opening {
    // Parent of both dialogs: the finders below search its children, and destroying it takes any
    // open dialog with it.
    std::unique_ptr<QWidget> context = std::make_unique<QWidget>();
    std::shared_ptr<AdminConfiguration> admin;
    std::shared_ptr<ScriptedUpdates> updates = std::make_shared<ScriptedUpdates>();
    // Empty until open() runs. A second open() replaces the finished task with a new one.
    std::optional<QCoro::Task<>> running;

    explicit Opening(std::shared_ptr<PreferenceStore> store = storeWithAdmin(),
                     AuthenticationController::PasswordHasher hasher = quickHasher())
        : admin(std::make_shared<AdminConfiguration>(std::move(store), std::move(hasher), std::nullopt)) {
        context->resize(300, 200);
        context->show();
        // EXPECT rather than ASSERT, because a fatal GoogleTest assertion returns from the
        // function and cannot be used in a constructor.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(context.get()));
    }
    ~Opening() {
        // Reached with a pending task when a test ends, or an ASSERT leaves it, while a dialog is
        // still open. Destroying the context first removes the dialog the coroutine waits on.
        // Waiting before that would leave nobody to close the dialog.
        if (running && !running->isReady()) {
            context.reset();
            QCoro::waitFor(std::move(*running));
        }
    }
    void open() {
        ui::DeveloperSettingsHooks hooks;
        // The lambdas hold their own shared_ptr copies, so the configuration and the scripted
        // updates live as long as the hooks do.
        hooks.verifyPassword = [a = admin](QString p) { return a->verifyPassword(std::move(p)); };
        hooks.check = [u = updates] { return scriptedCheck(u); };
        // Short enough for a test to watch the note disappear again.
        hooks.copiedNoteDuration = std::chrono::milliseconds(300);
        running.emplace(ui::showDeveloperSettings(context.get(), hooks));
        // The dialog may not exist yet when the task has just started, so the pointer is tested
        // before isVisible().
        ASSERT_TRUE(QTest::qWaitFor([this] { return adminDialog() && adminDialog()->isVisible(); }, kLimit));
    }
    // Looked up anew on each call and null when no such dialog exists. A pointer kept by a test is
    // valid only as long as its dialog.
    AdminPasswordDialog* adminDialog() const { return context->findChild<AdminPasswordDialog*>(); }
    DeveloperSettingsDialog* developerDialog() const { return context->findChild<DeveloperSettingsDialog*>(); }
    template <typename W>
    W* in(QWidget* dialog, const char* name) const {
        return dialog->findChild<W*>(QString::fromLatin1(name));
    }
    QLineEdit* field() const { return in<QLineEdit>(adminDialog(), "adminPasswordField"); }
    QString error() const { return in<QLabel>(adminDialog(), "adminPasswordError")->text(); }
    void enter(const QString& password) {
        QTest::keyClicks(field(), password);
        QTest::keyClick(field(), Qt::Key_Return);
    }
    // For attempts that leave the dialog open, such as a wrong password; after a right one use
    // unlocked(), since the dialog goes away. It also holds when no check has begun, so call it
    // after enter().
    bool waitChecked() const {
        return QTest::qWaitFor([this] { return adminDialog() && !adminDialog()->isChecking(); }, kLimit);
    }
    bool unlocked() const {
        return QTest::qWaitFor([this] { return developerDialog() && developerDialog()->isVisible(); }, kLimit);
    }
    // Needs an earlier open(), because it dereferences the task.
    bool ended() const {
        return QTest::qWaitFor([this] { return running->isReady(); }, kLimit);
    }
};

}  // namespace

TEST(AdminPasswordDialog, AsksWithAHiddenFocusedFieldAndAWrongPasswordKeepsItOpen) {
    Opening o;
    o.open();
    AdminPasswordDialog* dialog = o.adminDialog();
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Adminkonfiguration"));
    EXPECT_EQ(o.field()->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(QTest::qWaitFor([&] { return o.field()->hasFocus(); }, kLimit));
    EXPECT_EQ(o.in<QPushButton>(dialog, "adminPasswordUnlock")->text(), QStringLiteral("Entsperren"));

    o.enter(QStringLiteral("falsch"));
    ASSERT_TRUE(o.waitChecked());
    EXPECT_EQ(o.error(), QStringLiteral("Falsches Admin-Passwort."));
    // The cleared field matters for the next step too: keyClicks appends, so leftover text would
    // submit "falschPraxis-Admin 2026".
    EXPECT_TRUE(o.field()->text().isEmpty());
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(o.developerDialog(), nullptr);

    QTest::keyClicks(o.field(), kPassword);
    // The second attempt goes through the button, the first went through Return, so both ways to
    // submit are covered.
    QTest::mouseClick(o.in<QPushButton>(dialog, "adminPasswordUnlock"), Qt::LeftButton);
    ASSERT_TRUE(o.unlocked());
    EXPECT_EQ(o.developerDialog()->windowTitle(), QStringLiteral("Entwicklereinstellungen"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !o.adminDialog(); }, kLimit));
    QTest::mouseClick(o.in<QPushButton>(o.developerDialog(), "developerSettingsClose"), Qt::LeftButton);
    // The first task must be finished before open() replaces it. The same AdminConfiguration
    // serves both openings, so an unlock remembered there would show up below.
    ASSERT_TRUE(o.ended());

    // Nothing stays unlocked: the next opening asks again.
    o.open();
    EXPECT_TRUE(o.adminDialog()->isVisible());
    EXPECT_EQ(o.developerDialog(), nullptr);
}

TEST(AdminPasswordDialog, CancelDoesNotUnlock) {
    Opening o;
    o.open();
    // The right password is typed but not submitted, so only the cancelling can be what keeps the
    // developer dialog away.
    QTest::keyClicks(o.field(), kPassword);
    QTest::mouseClick(o.in<QPushButton>(o.adminDialog(), "adminPasswordCancel"), Qt::LeftButton);
    ASSERT_TRUE(o.ended());
    EXPECT_EQ(o.developerDialog(), nullptr);
}

TEST(AdminPasswordDialog, WithoutAUsableRecordEveryAttemptSaysTheConfigurationIsInvalid) {
    Opening o(std::make_shared<FakePreferenceStore>());
    o.open();
    // The second round shows that the first one left the dialog usable and gave the same answer,
    // even for the password that is right elsewhere.
    for (int attempt = 0; attempt < 2; ++attempt) {
        o.enter(kPassword);
        ASSERT_TRUE(o.waitChecked());
        EXPECT_EQ(o.error(), QStringLiteral("Admin-Konfiguration ungültig. App neu bauen."));
        EXPECT_TRUE(o.field()->text().isEmpty());
    }
    EXPECT_EQ(o.developerDialog(), nullptr);
}

TEST(AdminPasswordDialog, WhileCheckingEnterUnlockAndCancelDoNothing) {
    // Declared before the Opening and so destroyed after it: the Opening's destructor may still
    // wait for a task that uses this hasher.
    HeldHasher held;
    Opening o(storeWithAdmin(), held.hasher());
    o.open();
    AdminPasswordDialog* dialog = o.adminDialog();
    o.enter(kPassword);
    ASSERT_TRUE(held.waitStarted());
    EXPECT_TRUE(dialog->isChecking());
    auto* unlock = o.in<QPushButton>(dialog, "adminPasswordUnlock");
    EXPECT_EQ(unlock->text(), QStringLiteral("Prüfe Passwort..."));
    EXPECT_FALSE(o.field()->isEnabled());
    // A click on a disabled button, Enter, Escape and the slots themselves.
    QTest::mouseClick(o.in<QPushButton>(dialog, "adminPasswordCancel"), Qt::LeftButton);
    QTest::mouseClick(unlock, Qt::LeftButton);
    QTest::keyClick(dialog, Qt::Key_Return);
    QTest::keyClick(dialog, Qt::Key_Escape);
    // Direct calls bypass the disabled widgets, so these two lines test the guards inside the
    // dialog itself.
    dialog->reject();
    dialog->authenticate();
    // Runs the event loop, so that anything the inputs above queued has a chance to take effect
    // before the checks.
    QTest::qWait(100);
    EXPECT_FALSE(held.startedWithin(200));  // no second hashing began
    EXPECT_TRUE(dialog->isVisible());
    held.release();
    ASSERT_TRUE(o.unlocked());
}

// The real 600000 iterations: the window keeps painting while they run.
TEST(AdminPasswordDialog, TheRealDerivationRunsOffTheUserInterfaceThread) {
    // Record and verification must both use the real derivation here, so storeWithAdmin() does not
    // fit.
    auto store = std::make_shared<FakePreferenceStore>();
    store->values.insert(QString::fromLatin1(kAdminPasswordKey),
                         AdminPasswordRecord::make(kPassword, AuthenticationController::defaultHasher()).toStoredText());
    Opening o(store, AuthenticationController::defaultHasher());
    o.open();
    // A widget that counts its paints, asked to repaint every 10 ms.
    struct Counter : QWidget {
        int paints = 0;
        void paintEvent(QPaintEvent*) override { ++paints; }
    };
    auto* counter = new Counter;
    counter->setParent(o.adminDialog());
    counter->setGeometry(0, 0, 10, 10);
    counter->show();
    QTimer ticker;
    // The ticks and paints need this thread's event loop. If the derivation blocked it, the
    // counter would stand still.
    QObject::connect(&ticker, &QTimer::timeout, counter, qOverload<>(&QWidget::update));
    ticker.start(10);
    o.enter(kPassword);
    ASSERT_TRUE(QTest::qWaitFor([&] { return o.adminDialog()->isChecking(); }, kLimit));
    const int before = counter->paints;
    int paintsWhileChecking = 0;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        // The counter is a child of the dialog and dies with it, so the dialog is tested before
        // the counter is read. The last difference is kept: 4 paints before and 9 now give 5.
        if (o.adminDialog() && o.adminDialog()->isChecking()) paintsWhileChecking = counter->paints - before;
        return o.developerDialog() != nullptr;
    }, 120000));
    EXPECT_GE(paintsWhileChecking, 3);
}

TEST(DeveloperSettings, AVerifiedResultShowsItsLinkAndCopiesIt) {
    Opening o;
    o.updates->next = verifiedOffer();
    o.open();
    o.enter(kPassword);
    ASSERT_TRUE(o.unlocked());
    DeveloperSettingsDialog* dialog = o.developerDialog();
    EXPECT_EQ(o.in<QLabel>(dialog, "developerSettingsExplanation")->text(), DeveloperSettingsDialog::explanation());
    EXPECT_FALSE(DeveloperSettingsDialog::explanation().contains(QStringLiteral("Windows")));
    auto* check = o.in<QPushButton>(dialog, "developerSettingsCheck");
    EXPECT_EQ(check->text(), QStringLiteral("Auf Updates prüfen"));
    EXPECT_FALSE(o.in<QLabel>(dialog, "developerSettingsResult")->isVisible());

    // The closed gate holds the check open, so the busy state can be examined without a race until
    // the gate opens below.
    o.updates->checkGate.isOpen = false;
    QTest::mouseClick(check, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog->isChecking(); }, kLimit));
    EXPECT_EQ(check->text(), QStringLiteral("Prüfe..."));
    EXPECT_FALSE(o.in<QPushButton>(dialog, "developerSettingsClose")->isEnabled());
    QTest::keyClick(dialog, Qt::Key_Escape);
    EXPECT_TRUE(dialog->isVisible());
    o.updates->checkGate.open();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog->isChecking(); }, kLimit));

    EXPECT_EQ(o.in<QLabel>(dialog, "developerSettingsResult")->text(),
              QStringLiteral("Neue Version v1.17.0 verfügbar. Signatur geprüft."));
    EXPECT_EQ(o.in<QLabel>(dialog, "developerSettingsDownload")->text(),
              QStringLiteral("Download: ") + *verifiedOffer().downloadUrl);
    EXPECT_EQ(o.in<QLabel>(dialog, "developerSettingsSha256")->text(),
              QStringLiteral("SHA-256: ") + *verifiedOffer().sha256);
    QTest::mouseClick(o.in<QPushButton>(dialog, "developerSettingsCopy"), Qt::LeftButton);
    // The clipboard gets the bare link, without the "Download: " shown in the label.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), *verifiedOffer().downloadUrl);
    auto* note = o.in<QLabel>(dialog, "developerSettingsCopied");
    EXPECT_TRUE(note->isVisible());
    EXPECT_EQ(note->text(), QStringLiteral("Download-Link kopiert."));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !note->isVisible(); }, kLimit));
}

TEST(DeveloperSettings, AFailedOrCurrentResultShowsNoDownloadLine) {
    struct Case {
        UpdateCheckResult result;
        QString line;
    };
    UpdateCheckResult upToDate;
    upToDate.status = UpdateStatus::upToDate;
    upToDate.version = QStringLiteral("1.16.0");
    upToDate.verified = true;
    // Left at its defaults, with no message set, so the dialog has to supply its own failure text.
    UpdateCheckResult silentFailure;
    for (const Case& c : {Case{failedSignature(), *failedSignature().message},
                          Case{upToDate, QStringLiteral("Orvane ist aktuell. Signatur geprüft.")},
                          Case{silentFailure, QStringLiteral("Updateprüfung fehlgeschlagen.")}}) {
        // A new Opening for each case, so that lastResult() starts empty and the wait below cannot
        // be met by the previous case's result.
        Opening o;
        o.updates->next = c.result;
        o.open();
        o.enter(kPassword);
        ASSERT_TRUE(o.unlocked());
        DeveloperSettingsDialog* dialog = o.developerDialog();
        QTest::mouseClick(o.in<QPushButton>(dialog, "developerSettingsCheck"), Qt::LeftButton);
        ASSERT_TRUE(QTest::qWaitFor([&] { return dialog->lastResult().has_value(); }, kLimit));
        EXPECT_EQ(o.in<QLabel>(dialog, "developerSettingsResult")->text(), c.line);
        EXPECT_FALSE(o.in<QLabel>(dialog, "developerSettingsDownload")->isVisible());
        EXPECT_FALSE(o.in<QPushButton>(dialog, "developerSettingsCopy")->isVisible());
    }
}
