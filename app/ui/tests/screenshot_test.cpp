// Renders the sign-in card in both modes and the main screen to PNG files
// in ORVANE_SHOTS_DIR for a person to look at; without it they go to the
// test's own temporary folder and only the rendering itself is checked.
#include <gtest/gtest.h>

#include <QDir>
#include <QLineEdit>
#include <QTest>

#include "core/account/admin_configuration.h"
#include "core/shell/log_console.h"
#include "core/shell/orvane_app.h"
#include "core/test_support/account_test_support.h"
#include "update_test_hooks.h"
#include "ui/app_root.h"
#include "ui/developer_settings.h"
#include "ui/main_screen.h"
#include "ui/database_manager_screen.h"
#include "ui/tests/database_fixtures.h"
#include "core/settings/settings_manager.h"
#include "orvane/testing/isolated_home.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <functional>

using namespace orvane::app;
using namespace orvane::app::testsupport;

namespace {

// An empty variable counts like an unset one. The path is decoded with the local 8-bit encoding,
// as file names from the environment are.
QString shotsDir() {
    const QByteArray env = qgetenv("ORVANE_SHOTS_DIR");
    const QString dir = env.isEmpty() ? QDir::tempPath() + QStringLiteral("/orvane-shots") : QString::fromLocal8Bit(env);
    // Creates missing parent folders too and is content with an existing folder, so every picture
    // may call this anew.
    QDir().mkpath(dir);
    return dir;
}

// One window of the app with its own fakes. They are declared before root and so outlive it; each
// store given to the constructor decides which sign-in card is drawn.
struct Shot {
    FakeServices fakes;
    std::unique_ptr<ui::AppRootWidget> root;
    explicit Shot(std::shared_ptr<FakePreferenceStore> store) {
        auto controller = std::make_shared<AuthenticationController>(store, quickHasher());
        ui::MainScreenOptions options;
        options.update = offlineUpdateHooks();
        root = std::make_unique<ui::AppRootWidget>(controller, fakes.services(), options);
        // Applied before the window is sized and shown, so the first layout already uses the app's
        // fonts and colours.
        OrvaneApp::applyAppearance(*root);
        root->resize(1100, 760);
        root->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(root.get()));
        // No picture is taken before the controller has finished its initialisation.
        EXPECT_TRUE(QTest::qWaitFor([this] { return root->controller().isInitialized(); }, 5000));
    }
    // Adds to what the field holds; to replace a text, clear the field first. The name has to
    // match an existing field, since the result of the search is used unchecked.
    void type(const char* name, const QString& text) {
        QTest::keyClicks(root->findChild<QLineEdit*>(QString::fromLatin1(name)), text);
    }
    void submit() {
        QTest::mouseClick(root->findChild<QAbstractButton*>(QStringLiteral("authenticationSubmit")), Qt::LeftButton);
        // Checking a password runs as a task. Waiting until the controller is no longer busy makes
        // the result, right or wrong, part of the next picture.
        EXPECT_TRUE(QTest::qWaitFor([this] { return !root->controller().isBusy(); }, 5000));
        // Leaves time for the message or the new screen to be laid out and painted.
        QTest::qWait(50);
    }
    void save(const QString& name) {
        const QString path = shotsDir() + QLatin1Char('/') + name;
        // grab() renders the widget itself, so other windows lying over it do not appear. The path
        // is printed when writing fails.
        ASSERT_TRUE(root->grab().save(path)) << path.toStdString();
    }
};

}  // namespace

TEST(Screenshots, SignInCardAndMainScreen) {
    {
        // A store without an account brings up the card for creating one.
        Shot first(std::make_shared<FakePreferenceStore>());
        first.save(QStringLiteral("01-create-account.png"));
        first.type("authenticationUsername", QStringLiteral("praxis"));
        first.type("authenticationPassword", QStringLiteral("sicheres-passwort"));
        // One letter short on purpose, so that the two entries differ and the card shows its
        // message.
        first.type("authenticationConfirmation", QStringLiteral("sicheres-passwor"));
        first.submit();
        first.save(QStringLiteral("02-create-account-mismatch.png"));
    }
    // A second window on a store that has the account already, so it opens with the sign-in card.
    Shot later(storeWithAccount(QStringLiteral("praxis"), QStringLiteral("sicheres-passwort")));
    later.save(QStringLiteral("03-sign-in.png"));
    later.type("authenticationUsername", QStringLiteral("praxis"));
    later.type("authenticationPassword", QStringLiteral("falsch"));
    later.submit();
    later.save(QStringLiteral("04-sign-in-wrong-password.png"));

    // Written before the sign-in, so that the log on the main screen has something to show in the
    // picture.
    customPrint(QStringLiteral("[Main] [INFO] Pipeline-Verarbeitung gestartet."));
    customPrint(QStringLiteral("[API] Dexmora REST-API Server läuft auf Port 8182"));
    // The wrong password may still be in the field, and typing would add to it. The user name is
    // left as it was typed.
    later.root->findChild<QLineEdit*>(QStringLiteral("authenticationPassword"))->clear();
    later.type("authenticationPassword", QStringLiteral("sicheres-passwort"));
    later.submit();
    // The bot is the last service to start, so the picture shows the screen with its start-up
    // finished.
    ASSERT_TRUE(QTest::qWaitFor([&] { return later.fakes.journal->count("voiceBot.startBot") == 1; }, 5000));
    QTest::qWait(100);
    later.save(QStringLiteral("05-main-screen.png"));
}

// The updates dialog with a verified offer, the admin password dialog after a
// wrong password, and the developer settings with a verified result.
TEST(Screenshots, UpdateAndDeveloperDialogs) {
    // One script for both places: the button's hooks and the developer dialog's check below take
    // their results from it.
    auto updates = std::make_shared<ScriptedUpdates>();
    updates->next = verifiedOffer();
    QWidget window;
    OrvaneApp::applyAppearance(window);
    window.resize(300, 80);
    // The window is the button's parent and deletes it, hence no delete here.
    auto* button = new ui::MacUpdateButton(std::make_shared<SwitchableRunner>(), scriptedHooks(updates), &window);
    window.show();
    // Nothing here asks for a check, so this waits for the one the button makes by itself. The
    // dialog then opens with the offer already known.
    ASSERT_TRUE(QTest::qWaitFor([&] { return button->lastResult().has_value(); }, 20000));
    button->showUpdates();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(button->updatesDialog()));
    QTest::qWait(50);
    ASSERT_TRUE(button->updatesDialog()->grab().save(shotsDir() + QStringLiteral("/20-updates-dialog.png")));
    // Closed so that it is out of the way before the next dialog opens over the same window.
    button->updatesDialog()->reject();

    auto store = std::make_shared<FakePreferenceStore>();
    // The store holds the record made by the hasher, not the password, just as the configuration
    // object will read it.
    store->values.insert(QString::fromLatin1(kAdminPasswordKey),
                         AdminPasswordRecord::make(QStringLiteral("admin-passwort"), quickHasher()).toStoredText());
    auto admin = std::make_shared<AdminConfiguration>(store, quickHasher(), std::nullopt);
    ui::DeveloperSettingsHooks hooks;
    // The lambda shares ownership of the configuration, which therefore lives as long as a dialog
    // may still ask it.
    hooks.verifyPassword = [admin](QString p) { return admin->verifyPassword(std::move(p)); };
    hooks.check = [updates] { return scriptedCheck(updates); };
    // This task spans both dialogs, from the password question to the closing of the settings. It
    // has to stay in a variable so that its end can be awaited below.
    auto opening = ui::showDeveloperSettings(&window, hooks);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.findChild<ui::AdminPasswordDialog*>() != nullptr; }, 20000));
    auto* adminDialog = window.findChild<ui::AdminPasswordDialog*>();
    auto* field = adminDialog->findChild<QLineEdit*>(QStringLiteral("adminPasswordField"));
    QTest::keyClicks(field, QStringLiteral("falsch"));
    QTest::keyClick(field, Qt::Key_Return);
    // A non-empty error text is the sign that the wrong password has been checked.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !adminDialog->errorText().isEmpty(); }, 20000));
    // Typed but not sent, so the picture shows the error together with a filled field.
    QTest::keyClicks(field, QStringLiteral("admin"));
    QTest::qWait(50);
    ASSERT_TRUE(adminDialog->grab().save(shotsDir() + QStringLiteral("/21-admin-password.png")));
    // Removes the five letters typed for the picture; otherwise the right password would be added
    // to them.
    field->clear();
    QTest::keyClicks(field, QStringLiteral("admin-passwort"));
    QTest::keyClick(field, Qt::Key_Return);
    // The settings dialog appears only after the password has been accepted, so finding it also
    // proves that step.
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.findChild<ui::DeveloperSettingsDialog*>() != nullptr; }, 20000));
    auto* developer = window.findChild<ui::DeveloperSettingsDialog*>();
    developer->checkForUpdates();
    ASSERT_TRUE(QTest::qWaitFor([&] { return developer->lastResult().has_value(); }, 20000));
    QTest::qWait(50);
    ASSERT_TRUE(developer->grab().save(shotsDir() + QStringLiteral("/22-developer-settings.png")));
    developer->reject();
    ASSERT_TRUE(QTest::qWaitFor([&] { return opening.isReady(); }, 20000));
    // The window is about to be destroyed together with the button; tasks still running for the
    // button must end before that.
    QCoro::waitFor(button->tasksEnded());
}

namespace {

// Opens the database browser against files in a home folder of the test's own.
class DatabaseScreenshots : public orvane::testing::IsolatedHomeTest {
protected:
    void SetUp() override {
        IsolatedHomeTest::SetUp();
        // Comes after the base class has set up the home folder, because the settings are read
        // from there.
        QCoro::waitFor(SettingsManager::instance().init());
    }
    // Opens the browser on `initial`, sized like the app's window, and saves it.
    void shoot(const QString& initial, const QString& name, const std::function<void(ui::DatabaseManagerScreen&)>& before = {}) {
        ui::DatabaseManagerScreen::Options options;
        // A fixed day, so that the calendar looks the same whenever the pictures are taken.
        options.today = [] { return ui::test::kToday; };
        // Completes at once: no catalogue is prepared for a picture that does not need it.
        options.icdInit = []() -> QCoro::Task<> { co_return; };
        options.icdCatalogFile = QString::fromStdString((home() / "icd_catalog.db").string());
        // A top-level window without a parent. It is expected to delete itself when closed, and
        // the wait at the end checks that it did.
        auto* screen = new ui::DatabaseManagerScreen(initial, nullptr, options);
        OrvaneApp::applyAppearance(*screen);
        screen->resize(1100, 760);
        screen->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(screen));
        // Lets the first load finish, so that the optional step before the picture finds rows or
        // cards to work on.
        QCoro::waitFor(screen->idle());
        if (before) before(*screen);
        QTest::qWait(100);
        const QString path = shotsDir() + QLatin1Char('/') + name;
        EXPECT_TRUE(screen->grab().save(path)) << path.toStdString();
        // Set before close(), since the raw pointer may not be used once the window has deleted
        // itself.
        QPointer<ui::DatabaseManagerScreen> guard(screen);
        screen->close();
        EXPECT_TRUE(QTest::qWaitFor([&] { return guard.isNull(); }, 5000));
    }
};

}  // namespace

TEST_F(DatabaseScreenshots, RegistryListAndAppointmentCalendar) {
    auto& settings = SettingsManager::instance().settings();
    settings["db_ordner"] = (home() / "db" / "analysierte_dateien.db").string();
    settings["dexmora_appointment_db"] = "";
    // Both files are written before the browser opens, so its first load already finds them.
    ui::test::seedRegistryFile(home() / "db" / "analysierte_dateien.db");
    ui::test::seedAppointmentFile(home() / "Documents" / "Orvane" / "Datenbanken" / "termine.db");
    shoot({}, QStringLiteral("06-database-registry.png"));
    shoot(ui::kAppointmentsName, QStringLiteral("07-database-calendar.png"), [](ui::DatabaseManagerScreen& screen) {
        screen.setPeriod(QStringLiteral("Alle"));
        // A change of the period loads again; the cards must be those of the new period before one
        // is clicked.
        QCoro::waitFor(screen.idle());
        for (QWidget* card : screen.findChildren<QWidget*>(QStringLiteral("appointmentCard"))) {
            // The search also returns cards that are not shown. The first visible one is clicked,
            // and the loop stops there so that a single appointment is opened.
            if (card->isVisibleTo(&screen)) {
                QTest::mouseClick(card, Qt::LeftButton);
                break;
            }
        }
    });
}
