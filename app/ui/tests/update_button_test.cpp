// The update button and its dialog against a scripted check and installer.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTcpServer>
#include <QTest>

#include <nlohmann/json.hpp>

#include "core/settings/settings_manager.h"
#include "core/update/update_service.h"
#include "orvane/testing/isolated_home.h"
#include "ui/mac_update_button.h"
#include "update_test_hooks.h"

using namespace orvane::app;
using namespace orvane::app::testsupport;
using orvane::app::ui::MacUpdateButton;

namespace {

constexpr int kLimit = 20000;  // generous: the machine may be loaded

// Each test sets up the scripted check and installer in updates and the pipeline state in runner,
// then calls show() and watches the counters and the button. Settings and script have to be in
// place before show(), because the first check starts by itself and may install at once.
class UpdateButton : public orvane::testing::IsolatedHomeTest {
protected:
    std::shared_ptr<ScriptedUpdates> updates = std::make_shared<ScriptedUpdates>();
    std::shared_ptr<SwitchableRunner> runner = std::make_shared<SwitchableRunner>();
    std::unique_ptr<QWidget> window;
    // Owned by window through Qt's parent link, so it dangles as soon as window is reset. A test
    // that drops the window early must set it to null or show a new button before TearDown looks
    // at it.
    MacUpdateButton* button = nullptr;

    void SetUp() override {
        IsolatedHomeTest::SetUp();
        QCoro::waitFor(SettingsManager::instance().init());
    }
    void TearDown() override {
        // Running tasks may still use the button, so they end before the window deletes it.
        if (button) QCoro::waitFor(button->tasksEnded());
        window.reset();
        IsolatedHomeTest::TearDown();
    }
    // Takes any JSON value, so a test can store the string "true" as well as the boolean. It
    // changes only the settings in memory and saves nothing.
    void setSetting(nlohmann::ordered_json value) { SettingsManager::instance().settings()["macos_auto_update"] = value; }

    // Shows the button; its first check runs after the first frame.
    void show(std::chrono::milliseconds period = std::chrono::milliseconds(60000)) {
        // The default period of 60 s is longer than kLimit, 20 s. With it, an installation seen
        // within a wait cannot come from the periodic tick.
        ui::UpdateButtonHooks hooks = scriptedHooks(updates);
        hooks.autoInstallPeriod = period;
        window = std::make_unique<QWidget>();
        button = new MacUpdateButton(runner, hooks, window.get());
        window->resize(200, 60);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        // A result is present once the first check has ended, whether it found an update, found
        // none or failed.
        ASSERT_TRUE(QTest::qWaitFor([this] { return button->lastResult().has_value(); }, kLimit));
        EXPECT_EQ(updates->checks, 1);
    }
    ui::UpdatesDialog* openDialog() {
        QTest::mouseClick(button, Qt::LeftButton);
        EXPECT_TRUE(QTest::qWaitFor([this] { return button->updatesDialog() && button->updatesDialog()->isVisible(); }, kLimit));
        return button->updatesDialog();
    }
    template <typename W>
    W* in(ui::UpdatesDialog* dialog, const char* name) {
        return dialog->findChild<W*>(QString::fromLatin1(name));
    }
};

}  // namespace

TEST_F(UpdateButton, ChecksOnceAfterTheFirstFrameAndShowsTheOutcome) {
    struct Case {
        UpdateCheckResult result;
        QString message;
        bool badge;
    };
    UpdateCheckResult silentFailure;  // a failure without its own message
    // The list is built before the loop body runs, so updates->next here is still the untouched
    // default result, which stands for "up to date".
    for (const Case& c : {Case{verifiedOffer(), QStringLiteral("Version 1.17.0 verfuegbar."), true},
                          Case{updates->next, QStringLiteral("Orvane ist aktuell."), false},
                          Case{failedSignature(), *failedSignature().message, false},
                          Case{silentFailure, QStringLiteral("Updatepruefung fehlgeschlagen."), false}}) {
        // A fresh script per case starts its counters at zero; show() expects exactly one check
        // and would fail in the second round with the old one.
        updates = std::make_shared<ScriptedUpdates>();
        updates->next = c.result;
        show();
        EXPECT_EQ(button->message(), c.message);
        EXPECT_EQ(button->offersUpdate(), c.badge);
        EXPECT_EQ(button->toolTip(), c.badge ? QStringLiteral("Update verfuegbar") : QStringLiteral("Updates"));
        ui::UpdatesDialog* dialog = openDialog();
        EXPECT_EQ(in<QLabel>(dialog, "updatesMessage")->text(), c.message);
        EXPECT_EQ(in<QPushButton>(dialog, "updatesInstall")->isVisible(), c.badge);
        EXPECT_EQ(in<QPushButton>(dialog, "updatesDirectDownload")->isVisible(), c.badge);
        EXPECT_EQ(updates->installs, 0);
        QTest::mouseClick(in<QPushButton>(dialog, "updatesClose"), Qt::LeftButton);
        EXPECT_TRUE(QTest::qWaitFor([this] { return !button->updatesDialog(); }, kLimit));
        QCoro::waitFor(button->tasksEnded());
        window.reset();
        // The button went with the window. Left set, TearDown would call tasksEnded() on a deleted
        // object if this was the last case.
        button = nullptr;
    }
}

TEST_F(UpdateButton, InstallsAutomaticallyOnlyWhenTheSettingIsTheBooleanTrue) {
    updates->next = verifiedOffer();
    setSetting("true");
    show(std::chrono::milliseconds(20));
    // 200 ms at a period of 20 ms is time for about ten ticks, none of which may take the string
    // "true" for consent.
    QTest::qWait(200);  // several ticks
    EXPECT_EQ(updates->installs, 0);
    EXPECT_FALSE(button->automatic());

    QCoro::waitFor(button->tasksEnded());
    window.reset();
    updates = std::make_shared<ScriptedUpdates>();
    updates->next = verifiedOffer();
    setSetting(true);
    // Shown with the long default period on purpose: the installation must follow the finished
    // check directly, not wait for a tick.
    show();
    EXPECT_TRUE(QTest::qWaitFor([this] { return updates->installs == 1; }, kLimit));
}

TEST_F(UpdateButton, AVerifiedUpdateWaitsForIdlePipelinesAndTheNextTickInstallsIt) {
    updates->next = verifiedOffer();
    setSetting(true);
    // Set before show(), so the check already ends while files are being processed and the offer
    // has to wait.
    runner->active = true;
    show(std::chrono::milliseconds(50));
    // Room for about six ticks of 50 ms that all find the pipelines busy.
    QTest::qWait(300);
    EXPECT_EQ(updates->installs, 0);
    EXPECT_EQ(updates->checks, 1);  // the ticks never check again
    runner->active = false;
    EXPECT_TRUE(QTest::qWaitFor([this] { return updates->installs == 1; }, kLimit));
    EXPECT_EQ(updates->checks, 1);
}

TEST_F(UpdateButton, AfterAFailedInstallOnlyTheUserStartsTheNextOne) {
    updates->next = verifiedOffer();
    updates->installFailure = QStringLiteral("Download meldet HTTP 500.");
    setSetting(true);
    show(std::chrono::milliseconds(20));
    // The counter rises when the installer is called, the failure is known only after it returns,
    // so both are awaited.
    ASSERT_TRUE(QTest::qWaitFor([this] { return updates->installs == 1 && button->hasFailed(); }, kLimit));
    EXPECT_EQ(button->message(), QStringLiteral("Update nicht installiert: Download meldet HTTP 500."));
    EXPECT_FALSE(button->isBusy());
    // About fifteen ticks pass with the setting still on. The recorded failure holds them back,
    // otherwise a broken download would be repeated without end.
    QTest::qWait(300);
    EXPECT_EQ(updates->installs, 1);

    ui::UpdatesDialog* dialog = openDialog();
    QTest::mouseClick(in<QPushButton>(dialog, "updatesInstall"), Qt::LeftButton);
    // The scripted failure is still set, so the user's attempt fails too, and the ticks after it
    // must stay quiet again.
    EXPECT_TRUE(QTest::qWaitFor([this] { return updates->installs == 2 && !button->isBusy(); }, kLimit));
    QTest::qWait(200);
    EXPECT_EQ(updates->installs, 2);

    // A new check clears the failure: the automatic installation follows it.
    updates->installFailure.reset();
    QTest::mouseClick(in<QPushButton>(dialog, "updatesCheck"), Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([this] { return updates->checks == 2 && updates->installs == 3; }, kLimit));
}

TEST_F(UpdateButton, InstallWhileDocumentsAreProcessedOnlySaysItWaits) {
    updates->next = verifiedOffer();
    runner->active = true;
    show();
    ui::UpdatesDialog* dialog = openDialog();
    QTest::mouseClick(in<QPushButton>(dialog, "updatesInstall"), Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([&] {
        return in<QLabel>(dialog, "updatesMessage")->text() ==
               QStringLiteral("Update wartet auf das Ende der Dateiverarbeitung.");
    }, kLimit));
    EXPECT_EQ(updates->installs, 0);
    // The refused click leaves the button free, so the user can try again once the files are done.
    EXPECT_FALSE(button->isBusy());
}

TEST_F(UpdateButton, WhileInstallingTheDialogStaysOpenAndShowsProgress) {
    updates->next = verifiedOffer();
    // The closed gate holds the installer in the middle of its work, which keeps the busy state
    // stable while the dialog is examined.
    updates->installGate.isOpen = false;
    show();
    ui::UpdatesDialog* dialog = openDialog();
    QTest::mouseClick(in<QPushButton>(dialog, "updatesInstall"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([this] { return updates->installs == 1; }, kLimit));
    EXPECT_TRUE(button->isBusy());
    EXPECT_EQ(in<QLabel>(dialog, "updatesMessage")->text(), QStringLiteral("Update wird heruntergeladen..."));
    for (const char* name : {"updatesInstall", "updatesDirectDownload", "updatesCheck", "updatesClose", "updatesAutomatic"}) {
        EXPECT_FALSE(in<QWidget>(dialog, name)->isEnabled()) << name;
    }
    // Escape and close() are separate ways out of a dialog, and both have to be refused while the
    // installation runs.
    QTest::keyClick(dialog, Qt::Key_Escape);
    dialog->close();
    QTest::qWait(50);
    EXPECT_TRUE(dialog->isVisible());
    // Set while the gate is still closed, so that the released installation ends as a failure and
    // the dialog becomes usable again.
    updates->installFailure = QStringLiteral("SHA-256 stimmt nicht überein. Installation abgebrochen.");
    updates->installGate.open();
    EXPECT_TRUE(QTest::qWaitFor([this] { return !button->isBusy(); }, kLimit));
    EXPECT_TRUE(in<QWidget>(dialog, "updatesClose")->isEnabled());
}

TEST_F(UpdateButton, TheSwitchStoresABooleanSavesAndInstallsAWaitingUpdate) {
    updates->next = verifiedOffer();
    show();
    ui::UpdatesDialog* dialog = openDialog();
    QTest::mouseClick(in<QPushButton>(dialog, "updatesDirectDownload"), Qt::LeftButton);
    ASSERT_EQ(updates->opened.size(), 1u);
    EXPECT_EQ(updates->opened[0].toString(), *verifiedOffer().downloadUrl);

    auto* automatic = in<QCheckBox>(dialog, "updatesAutomatic");
    EXPECT_FALSE(automatic->isChecked());
    QTest::mouseClick(automatic, Qt::LeftButton);
    // No tick is due within this wait, so it is the switch itself that starts the waiting
    // installation.
    EXPECT_TRUE(QTest::qWaitFor([this] { return updates->installs == 1; }, kLimit));
    EXPECT_TRUE(automatic->isChecked());
    // Read from disk instead of from the manager, since a value changed only in memory would be
    // lost at the next start.
    QFile file(SettingsManager::instance().settingsFilePath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const auto stored = nlohmann::json::parse(file.readAll().toStdString());
    ASSERT_TRUE(stored.contains("macos_auto_update"));
    // The type matters as much as the value: automatic installation accepts the boolean alone, so
    // a stored string would switch it off again.
    EXPECT_TRUE(stored["macos_auto_update"].is_boolean());
    EXPECT_TRUE(stored["macos_auto_update"].get<bool>());
}

// The real check against a closed loopback port: the failure reaches the dialog.
TEST_F(UpdateButton, ANonAnsweringUpdateServerSaysSo) {
    UpdateSettings settings;
    settings.host = QStringLiteral("127.0.0.1");
    settings.port = [] {
        QTcpServer probe;  // a port that was free a moment ago and is closed again
        // Port 0 lets the system choose a free one. The probe closes when the lambda returns, so
        // connecting there is refused quickly instead of running into a timeout.
        probe.listen(QHostAddress::LocalHost, 0);
        return int(probe.serverPort());
    }();
    settings.publicKey = QStringLiteral("gFB49EgTc3MCc9Xma/kETSQHoNyLyDMWszwD2J6AcYo=");
    auto service = std::make_shared<UpdateService>(settings);
    ui::UpdateButtonHooks hooks = scriptedHooks(updates);
    // Only the check is replaced; the other hooks stay scripted. The lambda holds its own
    // reference to the service, which keeps it alive for as long as the button may call it.
    hooks.check = [service] { return service->checkForUpdates(); };
    window = std::make_unique<QWidget>();
    // Built by hand because show() expects the scripted check counter to reach 1, and the real
    // check never touches it.
    button = new MacUpdateButton(runner, hooks, window.get());
    window->show();
    ASSERT_TRUE(QTest::qWaitFor([this] { return button->lastResult().has_value(); }, kLimit));
    EXPECT_EQ(button->message(), QStringLiteral("Keine Verbindung zum Update-Server."));
    EXPECT_FALSE(button->offersUpdate());
}

TEST_F(UpdateButton, OnceTheScreenGoesAwayNoTickInstallsAnything) {
    updates->next = verifiedOffer();
    setSetting(true);
    runner->active = true;
    show(std::chrono::milliseconds(20));
    // Must come before the pipelines go idle. The other way round, a tick between the two lines
    // could rightly install the update.
    button->windDown();
    runner->active = false;
    QTest::qWait(300);
    EXPECT_EQ(updates->installs, 0);
}
