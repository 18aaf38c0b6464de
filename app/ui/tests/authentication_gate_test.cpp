/*
 * Drives the sign-in gate through the app's root widget with simulated keys and clicks, from
 * creating the account to signing out again. A harness builds the root on an in-memory store and
 * fake services and waits until the controller has initialised, so a test body starts on a settled
 * form. Whether that form creates an account or signs in depends on the store handed in. Results
 * are read from the widgets, the store's write count and the journal of the fake services. The
 * tests at the end use the real store, the default services and process-wide singletons instead.
 */
#include <gtest/gtest.h>

#include <QApplication>

#include <QAction>
#include <QLineEdit>
#include <QTabWidget>
#include <QTest>

#include "backend/voice_bot_config_manager.h"
#include "backend/voice_bot_service.h"
#include "core/runner/pipeline_runner.h"
#include "core/settings/settings_manager.h"
#include "core/shell/log_console.h"
#include "core/test_support/account_test_support.h"
#include "update_test_hooks.h"
#include "orvane/testing/isolated_home.h"
#include "ui/app_root.h"
#include "ui/authentication_gate.h"
#include "ui/first_screen.h"
#include "ui/main_screen.h"

using namespace orvane::app;
using namespace orvane::app::testsupport;
using orvane::app::ui::AppRootWidget;
using orvane::app::ui::MainScreen;

namespace {

// Has 17 characters and so passes the minimum of 12 that the form demands when an account is
// created.
const QString kPassword = QStringLiteral("sicheres-passwort");

// The root is declared last and therefore destroyed first, while the fakes and the store it works
// on still exist.
struct GateHarness {
    FakeServices fakes;
    std::shared_ptr<FakePreferenceStore> store;
    std::unique_ptr<AppRootWidget> root;

    // Without arguments the store is empty and the gate asks for a new account; a store that holds
    // an account brings up the sign-in form.
    explicit GateHarness(std::shared_ptr<FakePreferenceStore> s = std::make_shared<FakePreferenceStore>(),
                         AuthenticationController::PasswordHasher hasher = quickHasher())
        : store(std::move(s)) {
        // Uses the member, because the parameter was moved from in the initialiser list. The store
        // stays shared with the controller, so tests can change its behaviour or read it
        // afterwards.
        auto controller = std::make_shared<AuthenticationController>(store, std::move(hasher));
        ui::MainScreenOptions options;
        // Whatever delay the main screen asks for shrinks to one millisecond, which still passes
        // through the event loop but keeps the tests short.
        options.wait = [](std::chrono::milliseconds) -> QCoro::Task<> { return QCoro::sleepFor(std::chrono::milliseconds(1)); };
        options.update = offlineUpdateHooks();
        root = std::make_unique<AppRootWidget>(controller, fakes.services(), options);
        root->resize(900, 700);
        root->show();
        // EXPECT is used since the ASSERT macros return from the function, which a constructor
        // does not permit. A failed wait is reported, yet the test body still runs.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(root.get()));
        EXPECT_TRUE(QTest::qWaitFor([this] { return root->controller().isInitialized(); }, 5000));
    }
    // Null when no input has that object name; type() dereferences the result unchecked, so its
    // names have to exist.
    QLineEdit* field(const char* name) const { return root->findChild<QLineEdit*>(QString::fromLatin1(name)); }
    QString heading() const { return root->findChild<QLabel*>(QStringLiteral("authenticationHeading"))->text(); }
    // Asks whether the widget would show if the root were shown, so the state of the window itself
    // does not matter. A null widget counts as not visible.
    bool visible(QWidget* w) const { return w && w->isVisibleTo(root.get()); }
    // Replaces the text instead of adding to it, which matters where the form keeps an earlier
    // name. The keys are sent straight to the input, so it needs no focus.
    void type(const char* name, const QString& text) {
        field(name)->clear();
        QTest::keyClicks(field(name), text);
    }
    void clickSubmit() {
        QAbstractButton* submit = root->findChild<QAbstractButton*>(QStringLiteral("authenticationSubmit"));
        QTest::mouseClick(submit, Qt::LeftButton);
    }
    // False after five seconds of a controller that stays busy, so callers wrap it in an
    // assertion.
    bool waitIdle() {
        return QTest::qWaitFor([this] { return !root->controller().isBusy(); }, 5000);
    }
    QAction* visibility() const { return root->findChild<QAction*>(QStringLiteral("authenticationPasswordVisibility")); }
};

}  // namespace

// Creating the account does not sign in: the same form comes back in sign-in mode and there is
// still no main screen.
TEST(AuthenticationGate, FirstStartCreatesTheAccountThenAsksToSignIn) {
    GateHarness h;
    EXPECT_EQ(h.heading(), QStringLiteral("Benutzer anlegen"));
    EXPECT_TRUE(showsText(h.root.get(), ui::AuthenticationGate::warningText()));
    for (const char* name : {"authenticationUsername", "authenticationPassword", "authenticationConfirmation"}) {
        EXPECT_TRUE(h.visible(h.field(name))) << name;
    }
    EXPECT_EQ(buttonNamed(h.root.get(), QStringLiteral("Benutzer anlegen"))->objectName(),
              QStringLiteral("authenticationSubmit"));

    h.type("authenticationUsername", QStringLiteral(" anna "));
    h.type("authenticationPassword", kPassword);
    h.type("authenticationConfirmation", kPassword);
    h.clickSubmit();
    ASSERT_TRUE(QTest::qWaitFor([&] { return h.heading() == QStringLiteral("Anmelden"); }, 5000));
    ASSERT_TRUE(h.waitIdle());

    // The input keeps the blanks as typed, while the stored account below holds the trimmed name:
    // " anna " becomes "anna".
    EXPECT_EQ(h.field("authenticationUsername")->text(), QStringLiteral(" anna "));
    EXPECT_TRUE(h.field("authenticationPassword")->text().isEmpty());
    EXPECT_FALSE(h.visible(h.field("authenticationConfirmation")));
    EXPECT_NE(buttonNamed(h.root.get(), QStringLiteral("Anmelden")), nullptr);
    EXPECT_EQ(h.root->mainScreen(), nullptr);
    ASSERT_TRUE(h.store->account().has_value());
    EXPECT_EQ(LocalAccount::fromStoredText(*h.store->account()).username, QStringLiteral("anna"));
}

// A window manager activates the window on its own time: whenever that is,
// typed keys go to "Benutzername" until the user picks another input.
TEST(AuthenticationGate, UsernameTakesTheKeyboardWhenTheWindowIsActivated) {
    GateHarness h;
    h.root->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(h.root.get()));
    QLineEdit* username = h.field("authenticationUsername");
    EXPECT_TRUE(QTest::qWaitFor([&] { return username->hasFocus(); }, 2000));

    // A second window takes the activation away, so that the gate's window can be activated anew.
    QWidget other;
    other.show();
    other.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
    // Without this Qt would hand the focus back to the window's last focus widget by itself, and
    // the check would prove nothing about the gate.
    username->clearFocus();
    h.root->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(h.root.get()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return username->hasFocus(); }, 2000));
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("anna"));
    EXPECT_EQ(username->text(), QStringLiteral("anna"));

    // A choice of the user survives the next activation.
    h.field("authenticationPassword")->setFocus();
    other.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
    h.root->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(h.root.get()));
    EXPECT_TRUE(QTest::qWaitFor([&] { return h.field("authenticationPassword")->hasFocus(); }, 2000));
}

// Both messages of a case must appear together, so the check of the name does not cut short the
// check of the password.
TEST(AuthenticationGate, FormChecksStopTheSubmitWithTheirMessages) {
    const QString nameMsg = QStringLiteral("Der Benutzername muss 1 bis 64 Zeichen enthalten.");
    struct Case {
        const char* what;
        QString user, password, confirmation;
        QStringList messages;
    };
    // Two blanks count as no name, three blanks as no password, 65 characters are one over the
    // limit of 64, and "kurz" has 4 of the 12 characters needed.
    const Case cases[] = {
        {"different repetition", QStringLiteral("anna"), kPassword, kPassword + QStringLiteral("x"),
         {QStringLiteral("Die Passwoerter stimmen nicht ueberein.")}},
        {"no name, blank password", QStringLiteral("  "), QStringLiteral("   "), QStringLiteral("   "),
         {nameMsg, QStringLiteral("Bitte ein Passwort eingeben.")}},
        {"name too long, short password", QString(65, QLatin1Char('x')), QStringLiteral("kurz"), QStringLiteral("kurz"),
         {nameMsg, QStringLiteral("Das Passwort muss mindestens 12 Zeichen enthalten.")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        GateHarness h;
        h.type("authenticationUsername", c.user);
        h.type("authenticationPassword", c.password);
        h.type("authenticationConfirmation", c.confirmation);
        h.clickSubmit();
        // Lets the event loop run for a moment, so that a submit that slipped through would have
        // the time to reach the store before the write count is read.
        QTest::qWait(20);
        for (const QString& m : c.messages) EXPECT_TRUE(showsText(h.root.get(), m)) << m.toStdString();
        EXPECT_EQ(h.store->writes, 0);
        // The messages come from the form itself; an error here would mean that the controller had
        // been asked.
        EXPECT_TRUE(h.root->controller().errorMessage().isEmpty());
        EXPECT_EQ(h.heading(), QStringLiteral("Benutzer anlegen"));
    }
}

TEST(AuthenticationGate, SignInRefusesAWrongPasswordAndOpensTheMainScreenOnTheRightOne) {
    GateHarness h(storeWithAccount(QStringLiteral("anna"), kPassword));
    EXPECT_EQ(h.heading(), QStringLiteral("Anmelden"));
    EXPECT_FALSE(h.visible(h.field("authenticationConfirmation")));

    h.root->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(h.root.get()));

    // No minimum length in sign-in mode: the controller answers. Enter in the
    // password input submits in sign-in mode.
    h.type("authenticationUsername", QStringLiteral("anna"));
    // Eight characters, below the minimum for new passwords, so a length check in this mode would
    // show up as the wrong message further down.
    h.type("authenticationPassword", QStringLiteral("achtzchn"));
    QTest::keyClick(h.field("authenticationPassword"), Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return showsText(h.root.get(), QStringLiteral("Benutzername oder Passwort ist falsch.")); }, 5000));
    EXPECT_FALSE(showsText(h.root.get(), QStringLiteral("Das Passwort muss mindestens 12 Zeichen enthalten.")));
    EXPECT_EQ(h.root->mainScreen(), nullptr);

    // The wrong password is gone and the keyboard is back in its input, so a
    // retype, keys only, signs in; the name stays.
    ASSERT_TRUE(QTest::qWaitFor([&] { return h.field("authenticationPassword")->hasFocus(); }, 2000));
    EXPECT_TRUE(h.field("authenticationPassword")->text().isEmpty());
    EXPECT_EQ(h.field("authenticationUsername")->text(), QStringLiteral("anna"));
    // The keys go to whichever widget has the focus, as a user's would, not to an input picked by
    // name.
    QTest::keyClicks(QApplication::focusWidget(), kPassword);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    // The main screen is missing until the sign-in succeeds, so the pointer is tested before its
    // visibility.
    ASSERT_TRUE(QTest::qWaitFor([&] { return h.root->mainScreen() && h.root->mainScreen()->isVisible(); }, 5000));
    EXPECT_FALSE(h.visible(h.field("authenticationUsername")));
    EXPECT_TRUE(h.field("authenticationPassword")->text().isEmpty());
    auto* tabs = h.root->mainScreen()->findChild<QTabWidget*>();
    ASSERT_NE(tabs, nullptr);
    // A single ampersand marks a shortcut letter in a tab's text; the doubled one is displayed as
    // "&".
    EXPECT_EQ(tabs->tabText(0), QStringLiteral("Steuerung && Status"));
}

// One action governs both password inputs, and its tooltip names what the next click does, not the
// present state. Success must hide the text again, or the next password would be typed in the
// clear.
TEST(AuthenticationGate, PasswordVisibilitySwitchesBothInputsAndResetsAfterSuccess) {
    GateHarness h;
    QAction* toggle = h.visibility();
    ASSERT_NE(toggle, nullptr);
    EXPECT_EQ(toggle->toolTip(), QStringLiteral("Passwort anzeigen"));
    EXPECT_EQ(h.field("authenticationPassword")->echoMode(), QLineEdit::Password);
    toggle->trigger();
    EXPECT_EQ(toggle->toolTip(), QStringLiteral("Passwort verbergen"));
    EXPECT_EQ(h.field("authenticationPassword")->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(h.field("authenticationConfirmation")->echoMode(), QLineEdit::Normal);

    h.type("authenticationUsername", QStringLiteral("anna"));
    h.type("authenticationPassword", kPassword);
    h.type("authenticationConfirmation", kPassword);
    h.clickSubmit();
    ASSERT_TRUE(QTest::qWaitFor([&] { return h.heading() == QStringLiteral("Anmelden"); }, 5000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return toggle->toolTip() == QStringLiteral("Passwort anzeigen"); }, 5000));
    EXPECT_EQ(h.field("authenticationPassword")->echoMode(), QLineEdit::Password);
}

TEST(AuthenticationGate, EverythingIsDisabledWhileTheHashingRuns) {
    // Declared before the harness and so destroyed after it, since the controller works with a
    // hasher obtained from here.
    HeldHasher held;
    GateHarness h(storeWithAccount(QStringLiteral("anna"), kPassword), held.hasher());
    h.type("authenticationUsername", QStringLiteral("anna"));
    h.type("authenticationPassword", kPassword);
    h.clickSubmit();
    // The hashing has to be under way before the inputs are checked; before that they may still be
    // enabled.
    ASSERT_TRUE(held.waitStarted());
    QTest::qWait(10);
    auto* submit = h.root->findChild<QAbstractButton*>(QStringLiteral("authenticationSubmit"));
    EXPECT_FALSE(submit->isEnabled());
    EXPECT_FALSE(h.field("authenticationUsername")->isEnabled());
    EXPECT_FALSE(h.field("authenticationPassword")->isEnabled());
    EXPECT_FALSE(h.visibility()->isEnabled());
    // Ends the held hashing with an error, which must give the form back to the user along with a
    // message.
    held.fail();
    ASSERT_TRUE(QTest::qWaitFor([&] { return showsText(h.root.get(), QStringLiteral("Die Anmeldung konnte nicht abgeschlossen werden.")); }, 5000));
    EXPECT_TRUE(submit->isEnabled());
    EXPECT_TRUE(h.field("authenticationPassword")->isEnabled());
}

TEST(AuthenticationGate, StorageErrorOffersARetry) {
    auto store = std::make_shared<FakePreferenceStore>();
    // Set before the harness is built, because its constructor already waits for the first load.
    store->failReload = true;
    GateHarness h(store);
    EXPECT_TRUE(showsText(h.root.get(), QStringLiteral("Die gespeicherten Zugangsdaten konnten nicht geladen werden.")));
    EXPECT_FALSE(h.visible(h.field("authenticationUsername")));
    QAbstractButton* retry = buttonNamed(h.root.get(), QStringLiteral("Erneut versuchen"));
    ASSERT_NE(retry, nullptr);
    // The store has to work again before the click, otherwise the retry would run into the same
    // error.
    store->failReload = false;
    QTest::mouseClick(retry, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return h.visible(h.field("authenticationUsername")); }, 5000));
    EXPECT_EQ(h.heading(), QStringLiteral("Benutzer anlegen"));
}

TEST(AuthenticationGate, SignOutReturnsToSignInAndRunsTheCleanUpInOrder) {
    GateHarness h(storeWithAccount(QStringLiteral("anna"), kPassword));
    h.root->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(h.root.get()));
    h.type("authenticationUsername", QStringLiteral("anna"));
    h.type("authenticationPassword", kPassword);
    h.clickSubmit();
    // Starting the bot is awaited first, so that its entry lies before the mark taken below and
    // not among those of the sign-out.
    ASSERT_TRUE(QTest::qWaitFor([&] { return h.fakes.journal->count("voiceBot.startBot") == 1; }, 5000));
    // A guarded pointer turns null when the widget is destroyed, which is how the test sees that
    // the screen is gone and not just hidden.
    QPointer<MainScreen> screen = h.root->mainScreen();
    const size_t before = h.fakes.journal->events.size();

    QTest::mouseClick(buttonNamed(screen, QStringLiteral("Abmelden")), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return screen.isNull(); }, 5000));
    // Just the entries added since the click, compared as a list, so a missing, extra or swapped
    // step fails the test.
    const std::vector<std::string> tail(h.fakes.journal->events.begin() + long(before), h.fakes.journal->events.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"runner.stop", "backend.stopServer", "folderApi.stop", "voiceBot.stopBot"}));
    EXPECT_EQ(h.heading(), QStringLiteral("Anmelden"));
    EXPECT_TRUE(h.visible(h.field("authenticationUsername")));
    EXPECT_EQ(h.field("authenticationUsername")->text(), QStringLiteral("anna"));
    EXPECT_TRUE(h.field("authenticationPassword")->text().isEmpty());
    // The name is there: the keyboard starts in the password.
    EXPECT_TRUE(QTest::qWaitFor([&] { return h.field("authenticationPassword")->hasFocus(); }, 2000));
}

class AppRootWithRealStore : public orvane::testing::IsolatedHomeTest {};

TEST_F(AppRootWithRealStore, FirstScreenIsTheSignInGateAskingForAnAccountOnFirstStart) {
    ASSERT_TRUE(ui::appStartupSteps().firstScreen);
    // Created without a parent, so the test owns the widget and deletes it through the smart
    // pointer.
    std::unique_ptr<QWidget> screen(ui::appStartupSteps().firstScreen(nullptr));
    auto* root = qobject_cast<AppRootWidget*>(screen.get());
    ASSERT_NE(root, nullptr);
    root->show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return root->controller().isInitialized(); }, 5000));
    EXPECT_EQ(root->findChild<QLabel*>(QStringLiteral("authenticationHeading"))->text(),
              QStringLiteral("Benutzer anlegen"));
}

TEST(DefaultServices, TheVoiceBotEntriesAreTheRealClient) {
    const AppServices s = defaultAppServices();
    // The cast turns the shared object's address into that of its interface part, so equal
    // pointers mean the services hand out this very object and no second one.
    EXPECT_EQ(s.voiceBotConfig.get(), static_cast<VoiceBotConfigStore*>(backend::VoiceBotConfigManager::shared().get()));
    EXPECT_EQ(s.voiceBot.get(), static_cast<VoiceBotControl*>(backend::VoiceBotService::shared().get()));
    EXPECT_EQ(s.voiceBot->status(), VoiceBotStatus::Stopped);
}

TEST(DefaultServices, PipelineEntryRunsTheRealRunnerOnTheLiveSettings) {
    // The settings must be loaded before the reference below is taken and changed.
    QCoro::waitFor(SettingsManager::instance().init());
    // Changed in memory only, as the settings screen leaves them before saving.
    auto& live = SettingsManager::instance().settings();
    // The number is stored as text; the runner's worker count further down shows it turned into
    // the integer 3.
    live["max_parallel_workers"] = "3";
    live["konfigurationen"][0]["name"] = "Nur im Speicher";
    const AppServices s = defaultAppServices();
    QCoro::waitFor(s.pipelineRunner->start());
    EXPECT_TRUE(PipelineRunner::instance().isRunning());
    EXPECT_EQ(PipelineRunner::instance().settings(), live);
    EXPECT_EQ(PipelineRunner::instance().workerCount(), 3);
    EXPECT_TRUE(LogConsole::instance().lines().join(QLatin1Char('\n')).contains(QStringLiteral("--- Pipeline gestartet ---")));
    // A copy: later changes of the live map do not reach a running runner unasked.
    live["max_parallel_workers"] = "5";
    EXPECT_EQ(PipelineRunner::instance().settings()["max_parallel_workers"], "3");
    // The runner is a singleton, so it is stopped here and does not run on into later tests.
    QCoro::waitFor(s.pipelineRunner->stop());
    EXPECT_FALSE(PipelineRunner::instance().isRunning());
    EXPECT_EQ(PipelineRunner::instance().activeTasks(), 0);
}
