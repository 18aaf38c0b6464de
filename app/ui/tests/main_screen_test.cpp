/*
 * Drives the signed-in screen through a real AppRootWidget that is wired to fake services, and
 * checks it by mouse clicks, visible text and the order of names in the fakes' shared event
 * journal. A test builds a Screen, whose constructor returns once the window is shown and the
 * authentication controller is initialised, and then calls signIn(), which the helpers that look
 * into the main screen rely on. The services are started by tasks that run in the event loop, so a
 * test first waits for an event and then compares the journal, whole or from a remembered index.
 * The switches in the fakes (the start gate, the number of readiness checks, a bot status) are set
 * before the root exists and decide which course the start-up takes.
 */
#include <gtest/gtest.h>

#include <QPointer>

#include <algorithm>

#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QVBoxLayout>

#include "core/shell/app_lifecycle.h"
#include "core/shell/log_console.h"
#include "core/test_support/account_test_support.h"
#include "update_test_hooks.h"
#include "ui/app_root.h"
#include "ui/main_screen.h"

using namespace orvane::app;
using namespace orvane::app::testsupport;
using orvane::app::ui::AppRootWidget;
using orvane::app::ui::MainScreen;
using Events = std::vector<std::string>;

namespace {

// Both the stored account and signIn() use this, so the two agree by construction; a differing
// copy would make the sign-in assertion fail.
const QString kPassword = QStringLiteral("sicheres-passwort");

// Readiness waits as a test sees them: recorded, and over in a millisecond.
struct WaitLog {
    // In the order requested. The size tells how often the code paused, and the values are the
    // durations it asked for, not the time that really passed.
    std::vector<std::chrono::milliseconds> waits;
};

// The log comes in by value, so the coroutine frame shares ownership and the vector is still there
// if the wait resumes after the Screen's own pointer has gone. The duration is noted before the
// first suspension, which makes a wait countable as soon as it begins.
QCoro::Task<> recordedWait(std::shared_ptr<WaitLog> log, std::chrono::milliseconds d) {
    log->waits.push_back(d);
    // It still suspends, so a polling loop gives the event loop a turn between checks. Fifteen
    // requested waits of 2000 ms pass in some fifteen milliseconds instead of 30 s.
    co_await QCoro::sleepFor(std::chrono::milliseconds(1));
}

// Owns the fakes and the widget tree that uses them. The fakes are declared before root, so even
// plain member destruction would take root first. The log and the tab counter are shared pointers
// because the option lambdas hold on to them as well.
struct Screen {
    FakeServices fakes;
    std::shared_ptr<WaitLog> waitLog = std::make_shared<WaitLog>();
    std::shared_ptr<int> voiceBotTabsMade = std::make_shared<int>(0);
    std::unique_ptr<AppRootWidget> root;

    // The prepare function runs before the store, the controller and the root are made, so a
    // switch it sets is in place for the very first call. The account exists afterwards, but
    // nobody is signed in yet.
    explicit Screen(std::function<void(FakeServices&)> prepare = {}) {
        // The default argument is an empty function, and calling an empty std::function throws.
        if (prepare) prepare(fakes);
        auto store = storeWithAccount(QStringLiteral("anna"), kPassword);
        auto controller = std::make_shared<AuthenticationController>(store, quickHasher());
        ui::MainScreenOptions options;
        options.wait = [log = waitLog](std::chrono::milliseconds d) { return recordedWait(log, d); };
        options.update = offlineUpdateHooks();
        // A marked stand-in for the voice-bot tab with one text field, counted as it is made.
        options.makeVoiceBotTab = [made = voiceBotTabsMade](TaskScope&, QWidget* parent) -> QWidget* {
            // Counts through the shared pointer, so the test sees the number whichever copy of
            // this lambda does the work.
            ++*made;
            auto* tab = new QWidget(parent);
            auto* layout = new QVBoxLayout(tab);
            layout->addWidget(new QLabel(QStringLiteral("Voice-Bot-Inhalt"), tab));
            auto* field = new QLineEdit(tab);
            // The name is the handle by which a test finds this field again inside the tab.
            field->setObjectName(QStringLiteral("voiceBotStandInField"));
            layout->addWidget(field);
            return tab;
        };
        root = std::make_unique<AppRootWidget>(controller, fakes.services(), options);
        root->resize(1000, 700);
        root->show();
        // EXPECT rather than ASSERT, because GoogleTest's fatal assertions return from the
        // function and cannot be used in a constructor or destructor.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(root.get()));
        EXPECT_TRUE(QTest::qWaitFor([this] { return root->controller().isInitialized(); }, 5000));
    }
    // A signed-out screen stays until the tasks it started have ended, and
    // those use the fakes: it goes before they do.
    ~Screen() {
        // A start that a test left behind the closed gate would keep its task, and with it the
        // screen, waiting until the time limit below.
        if (!fakes.backend->startGate.isOpen) fakes.backend->startGate.open();
        // Takes back a "never ready" value, so that a readiness poll still under way can come to
        // an end.
        fakes.backend->readyAfterChecks = 1;
        root.reset();
        // Searches all widgets of the application, not the children of root, which is already
        // gone: a screen that outlives its root can be found only this way. Waiting here also
        // keeps a leftover screen from running on into the next test.
        EXPECT_TRUE(QTest::qWaitFor(
            [] {
                const QWidgetList widgets = QApplication::allWidgets();
                return std::none_of(widgets.begin(), widgets.end(),
                                    [](QWidget* w) { return dynamic_cast<MainScreen*>(w) != nullptr; });
            },
            5000))
            << "a signed-out screen's tasks did not end";
    }
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    // Returns void because ASSERT needs it. Can be called again after a sign-out, and then waits
    // for the new screen.
    void signIn() {
        ASSERT_TRUE(QCoro::waitFor(root->controller().signIn(QStringLiteral("anna"), kPassword)));
        // The finished sign-in is not enough: later clicks need a screen that exists and is
        // visible.
        ASSERT_TRUE(QTest::qWaitFor([this] { return screen() && screen()->isVisible(); }, 5000));
    }
    MainScreen* screen() const { return root->mainScreen(); }
    const Events& events() const { return fakes.journal->events; }
    // Counts from the creation of the Screen, not from the call. After one clean-up has already
    // written "voiceBot.stopBot", waiting for the next one therefore takes times = 2.
    bool waitFor(const std::string& event, int times = 1) {
        return QTest::qWaitFor([&] { return fakes.journal->count(event) >= times; }, 5000);
    }
    // Take the index from events().size() before the action. With six events noted and four more
    // written, since(6) returns just those four; an index beyond the end is not allowed.
    Events since(size_t from) const { return Events(events().begin() + long(from), events().end()); }
    // Dereferences the found label directly, so it needs a signed-in screen.
    QString status() const { return screen()->findChild<QLabel*>(QStringLiteral("pipelineStatus"))->text(); }
    QAbstractButton* button(const QString& text) const { return buttonNamed(screen(), text); }
    // Only clicks. The screen goes later, from the event loop, so a test that depends on its
    // absence waits for screen() to become null.
    void signOutByButton() { QTest::mouseClick(button(QStringLiteral("Abmelden")), Qt::LeftButton); }
};

}  // namespace

// Compares the complete journal, which also proves that no service was started twice.
TEST(MainScreenAutoStart, StartsTheFourServicesInOrder) {
    Screen s;
    s.signIn();
    // The bot's start is the last of the expected events, so once it is there the others can be
    // compared without further waits.
    ASSERT_TRUE(s.waitFor("voiceBot.startBot"));
    EXPECT_EQ(s.events(), (Events{"runner.start", "backend.init", "backend.startServer", "folderApi.start",
                                  "voiceBotConfig.init", "voiceBot.startBot"}));
    EXPECT_EQ(s.status(), QStringLiteral("Status: Aktiv"));
}

// The first case holds the backend and looks at who goes on without it; the second finds a backend
// that runs already.
TEST(MainScreenAutoStart, TasksDoNotWaitForEachOtherAndARunningBackendIsKept) {
    {
        // A slow backend start holds up neither the folder API nor the bot's set-up.
        Screen s([](FakeServices& f) {
            // With the gate closed, "backend.startServer" is written to the journal but the call
            // does not complete.
            f.backend->startGate.isOpen = false;
            // Never ready, so the bot gets as far as its configuration and then keeps polling; its
            // start must be absent from the list below.
            f.backend->readyAfterChecks = 0;
        });
        s.signIn();
        ASSERT_TRUE(s.waitFor("voiceBotConfig.init"));
        EXPECT_EQ(s.events(), (Events{"runner.start", "backend.init", "backend.startServer", "folderApi.start",
                                      "voiceBotConfig.init"}));
        // Lets the held start finish while the test is still in charge; the destructor leaves an
        // open gate alone.
        s.fakes.backend->startGate.open();
    }
    {
        Screen s([](FakeServices& f) { f.backend->running = true; });
        s.signIn();
        ASSERT_TRUE(s.waitFor("voiceBot.startBot"));
        // A running backend is still initialised once, but not started a second time.
        EXPECT_EQ(s.fakes.journal->count("backend.startServer"), 0);
        EXPECT_EQ(s.fakes.journal->count("backend.init"), 1);
    }
}

// Separates two moments: the root lets go of the screen soon after the click, while the object
// itself is deleted only when its last task has ended.
TEST(MainScreenSignOut, TheScreenGoesOnlyOnceTheTasksItStartedHaveEnded) {
    Screen s([](FakeServices& f) { f.backend->startGate.isOpen = false; });
    s.signIn();
    ASSERT_TRUE(s.waitFor("backend.startServer"));
    // A QPointer turns null when the object is destroyed, which a raw pointer could not show.
    QPointer<MainScreen> screen = s.screen();
    s.signOutByButton();
    ASSERT_TRUE(QTest::qWaitFor([&] { return s.root->mainScreen() == nullptr; }, 5000));
    // Gives a deletion that comes too early the time to happen; without this pause the next check
    // could pass merely because nothing had run yet.
    QTest::qWait(100);
    EXPECT_FALSE(screen.isNull());  // the backend start it owns is still under way

    s.fakes.backend->startGate.open();
    ASSERT_TRUE(QTest::qWaitFor([&] { return screen.isNull(); }, 5000));
    // The start ended after the sign-out: the screen's task undid it before the screen went.
    EXPECT_GE(s.fakes.journal->count("backend.stopServer"), 1);
}

// The backend is checked once at the start and once after each wait, so 15 waits allow 16 checks.
// A backend that is ready at check 11 costs 10 waits, 20 s in real use; one that would be ready at
// check 17 is given up after 30 s.
TEST(MainScreenAutoStart, VoiceBotWaitsForTheBackendAtMostFifteenTimes) {
    using S = VoiceBotStatus;
    struct Case {
        const char* what;
        int readyAfterChecks;  // 0 = never
        // What the bot reports when its turn comes. In the rows below only Stopped leads to a
        // start; a bot in error, starting or running is left as it is.
        VoiceBotStatus status;
        bool starts;
        size_t waits;
        int checks;
    };
    // The rows with 16 and 17 stand on either side of the limit: check 16 is the last one made, so
    // readiness at 17 is not seen.
    const Case cases[] = {
        {"ready at once", 1, S::Stopped, true, 0, 1},
        {"ready after 20 s", 11, S::Stopped, true, 10, 11},
        {"ready at the last check", 16, S::Stopped, true, 15, 16},
        {"not ready after 30 s", 17, S::Stopped, false, 15, 16},
        {"never ready", 0, S::Stopped, false, 15, 16},
        {"bot in error", 1, S::Error, false, 0, 1},
        {"bot already starting", 1, S::Starting, false, 0, 1},
        {"bot already running", 1, S::Running, false, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Screen s([&](FakeServices& f) {
            f.backend->readyAfterChecks = c.readyAfterChecks;
            f.bot->current = c.status;
        });
        s.signIn();
        // Waits for the expected number of checks first; the exact comparison follows after a
        // pause, so that too many checks are noticed as well as too few.
        ASSERT_TRUE(QTest::qWaitFor([&] { return s.fakes.backend->checks >= c.checks; }, 5000));
        // A recorded wait lasts about a millisecond, so a loop that ran past its limit would make
        // several more checks in this time.
        QTest::qWait(30);
        EXPECT_EQ(s.fakes.journal->count("voiceBot.startBot"), c.starts ? 1 : 0);
        EXPECT_EQ(s.fakes.backend->checks, c.checks);
        ASSERT_EQ(s.waitLog->waits.size(), c.waits);
        // The requested pause, not the shortened one: 15 times 2000 ms make up the 30 s.
        for (auto w : s.waitLog->waits) EXPECT_EQ(w, std::chrono::milliseconds(2000));
    }
}

// Covers the two places where a sign-out can meet the start-up: between two readiness checks, and
// inside a backend start that cannot be interrupted.
TEST(MainScreenAutoStart, SignOutDuringStartUpUndoesWhatStillCompletes) {
    // Sign-out while the bot waits for the backend: the wait loop ends.
    {
        Screen s([](FakeServices& f) { f.backend->readyAfterChecks = 0; });
        s.signIn();
        // Three waits show that the loop is really turning before the sign-out comes.
        ASSERT_TRUE(QTest::qWaitFor([&] { return s.waitLog->waits.size() >= 3; }, 5000));
        s.signOutByButton();
        // Read after the click, so a wait that began before it is already included.
        const size_t waitsAtSignOut = s.waitLog->waits.size();
        // Makes the backend ready on purpose: a loop that was still polling would now start the
        // bot, and the checks below would show it.
        s.fakes.backend->readyAfterChecks = 1;
        QTest::qWait(50);
        EXPECT_LE(s.waitLog->waits.size(), waitsAtSignOut);
        EXPECT_EQ(s.fakes.journal->count("voiceBot.startBot"), 0);
    }
    // Sign-out while the backend is still starting: it is stopped once the start completes.
    {
        Screen s([](FakeServices& f) { f.backend->startGate.isOpen = false; });
        s.signIn();
        ASSERT_TRUE(s.waitFor("backend.startServer"));
        s.signOutByButton();
        ASSERT_TRUE(QTest::qWaitFor([&] { return s.screen() == nullptr; }, 5000));
        // Taken after the screen has been let go, so the regular clean-up events lie before this
        // index and only what the late start causes is compared.
        const size_t from = s.events().size();
        s.fakes.backend->startGate.open();
        QTest::qWait(20);
        EXPECT_EQ(s.since(from), (Events{"backend.stopServer"}));
    }
}

// Runs the same clean-up by two routes and then a second start, with an index into the journal
// taken before each step.
TEST(MainScreenCleanUp, SignOutStopsTheServicesInOrderAndDetachingToo) {
    Screen s;
    s.signIn();
    ASSERT_TRUE(s.waitFor("voiceBot.startBot"));

    // The window shell's "detached": the same clean-up while the screen stays.
    size_t from = s.events().size();
    // Goes through the process-wide lifecycle object, as the shell's notice does, and does not
    // touch the screen directly.
    AppLifecycle::instance().reportDetached();
    ASSERT_TRUE(s.waitFor("voiceBot.stopBot"));
    // The bot is stopped last, which is why the wait above it is enough for the whole list.
    EXPECT_EQ(s.since(from), (Events{"runner.stop", "backend.stopServer", "folderApi.stop", "voiceBot.stopBot"}));

    // The screen going away afterwards runs it again; the runner is stopped once.
    from = s.events().size();
    s.signOutByButton();
    // The journal already holds one stop from the detaching, so the second one is the one to wait
    // for.
    ASSERT_TRUE(s.waitFor("voiceBot.stopBot", 2));
    // No "runner.stop" this time: the runner was stopped by the detaching, while the other three
    // are told to stop again.
    EXPECT_EQ(s.since(from), (Events{"backend.stopServer", "folderApi.stop", "voiceBot.stopBot"}));

    // Signing in again starts everything anew with a fresh screen.
    from = s.events().size();
    s.signIn();
    ASSERT_TRUE(s.waitFor("voiceBot.startBot", 2));
    // Looks at the first new event alone. The wait before it guarantees that the list is not
    // empty, which front() requires.
    EXPECT_EQ(s.since(from).front(), "runner.start");
}

TEST(MainScreenPipeline, ButtonsFollowTheRunnerState) {
    Screen s;
    s.signIn();
    ASSERT_TRUE(s.waitFor("runner.start"));
    // Both buttons are fetched once and reused, since starting and stopping changes their state
    // but not the widgets.
    QAbstractButton* start = s.button(QStringLiteral("Pipeline Starten"));
    QAbstractButton* stop = s.button(QStringLiteral("Pipeline Stoppen"));
    EXPECT_EQ(s.status(), QStringLiteral("Status: Aktiv"));
    EXPECT_FALSE(start->isEnabled());
    EXPECT_TRUE(stop->isEnabled());

    // No wait follows: stopping takes effect within the click, so status and buttons are checked
    // at once.
    QTest::mouseClick(stop, Qt::LeftButton);
    EXPECT_EQ(s.status(), QStringLiteral("Status: Gestoppt"));
    EXPECT_TRUE(start->isEnabled());
    EXPECT_FALSE(stop->isEnabled());
    EXPECT_EQ(s.fakes.journal->count("runner.stop"), 1);
    // The button is disabled by now and ignores the click, so the count stays at one.
    QTest::mouseClick(stop, Qt::LeftButton);
    EXPECT_EQ(s.fakes.journal->count("runner.stop"), 1);

    QTest::mouseClick(start, Qt::LeftButton);
    // The first click has started the runner and disabled the button. The direct call after it
    // goes round the button, so startPipeline() itself has to refuse a second start.
    QTest::mouseClick(start, Qt::LeftButton);
    s.screen()->startPipeline();
    QTest::qWait(10);
    // One start from the sign-in and one from the three attempts above.
    EXPECT_EQ(s.fakes.journal->count("runner.start"), 2);
    EXPECT_EQ(s.status(), QStringLiteral("Status: Aktiv"));
    // None of the clicks above shows the state in between, so its colour is read from the mapping
    // itself.
    EXPECT_EQ(MainScreen::statusColour(MainScreen::PipelineStatus::Stopping), QColor(0xff, 0x98, 0x00));
}

// A runner that throws must not take the other services with it, and the user must be able to try
// again.
TEST(MainScreenPipeline, AFailingRunnerStartShowsStoppedWithTheErrorInTheLogAndStartEnabled) {
    // The console is shared by the whole process; lines from an earlier test would spoil the
    // count.
    LogConsole::instance().clear();
    Screen s([](FakeServices& f) { f.runner->throwOnStart = true; });
    s.signIn();
    // The bot's start is reached although the runner failed, so the failure stayed within its own
    // task.
    ASSERT_TRUE(s.waitFor("voiceBot.startBot"));
    // The filter matches part of a line, so whatever stands before the first bracket may differ.
    // Exactly one hit means that the error was reported once.
    EXPECT_EQ(LogConsole::instance()
                  .lines()
                  .filter(QStringLiteral("] [FEHLER] Pipeline konnte nicht gestartet werden: Datenbank nicht erreichbar"))
                  .size(),
              1);
    EXPECT_EQ(s.status(), QStringLiteral("Status: Gestoppt"));
    EXPECT_TRUE(s.button(QStringLiteral("Pipeline Starten"))->isEnabled());
    EXPECT_FALSE(s.button(QStringLiteral("Pipeline Stoppen"))->isEnabled());
    EXPECT_FALSE(s.screen()->isPipelineRunning());

    // The start is offered again and works once the cause is gone.
    s.fakes.runner->throwOnStart = false;
    QTest::mouseClick(s.button(QStringLiteral("Pipeline Starten")), Qt::LeftButton);
    EXPECT_EQ(s.status(), QStringLiteral("Status: Aktiv"));
}

TEST(MainScreenLog, ShowsTheConsoleAndCopiesIt) {
    LogConsole::instance().clear();
    Screen s;
    s.signIn();
    auto* view = s.screen()->findChild<QPlainTextEdit*>(QStringLiteral("logView"));
    ASSERT_NE(view, nullptr);
    QAbstractButton* copy = s.button(QStringLiteral("Kopieren"));
    ASSERT_NE(copy, nullptr);

    // Copying an empty log is allowed: the clipboard ends up empty and the notice appears all the
    // same.
    QTest::mouseClick(copy, Qt::LeftButton);
    EXPECT_EQ(QApplication::clipboard()->text(), QString());
    EXPECT_TRUE(showsText(s.screen(), QStringLiteral("Protokoll in die Zwischenablage kopiert.")));

    customPrint(QStringLiteral("Zeile eins"));
    // One entry with a line break in it, to see that view and clipboard both keep the break.
    customPrint(QStringLiteral("zwei\nZeilen"));
    // The view follows the console through the event loop, so the text is waited for before it is
    // copied.
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->toPlainText().endsWith(QStringLiteral("zwei\nZeilen")); }, 5000));
    QTest::mouseClick(copy, Qt::LeftButton);
    EXPECT_EQ(QApplication::clipboard()->text(), LogConsole::instance().lines().join(QLatin1Char('\n')));

    // The console outlives the screen: signing out and in again shows the same lines.
    s.signOutByButton();
    ASSERT_TRUE(QTest::qWaitFor([&] { return s.screen() == nullptr; }, 5000));
    s.signIn();
    // Looked up again because the earlier pointer belonged to the screen that has been signed out.
    view = s.screen()->findChild<QPlainTextEdit*>(QStringLiteral("logView"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->toPlainText().contains(QStringLiteral("Zeile eins")); }, 5000));
}

// Goes through the tabs in an order that allows both kinds of check: first that a lazily made tab
// is absent, then that showing it creates it.
TEST(MainScreenLayout, TabsAppBarAndPlaceholdersAreWhatTheUserSees) {
    Screen s;
    s.signIn();
    auto* tabs = s.screen()->findChild<QTabWidget*>();
    ASSERT_EQ(tabs->count(), 4);
    const QStringList titles{QStringLiteral("Steuerung & Status"), QStringLiteral("Einstellungen"),
                             QStringLiteral("Sonvale Server"), QStringLiteral("Voice-Bot")};
    for (int i = 0; i < 4; ++i) {
        // Qt reads a single ampersand in a tab label as the mark of a shortcut, so a visible one
        // is stored doubled and has to be undone before comparing.
        EXPECT_EQ(QString(tabs->tabText(i)).replace(QStringLiteral("&&"), QStringLiteral("&")), titles[i]);
        EXPECT_FALSE(tabs->tabIcon(i).isNull());
    }
    // The badge is a widget set beside the tab's label, not part of its text, which is why the
    // title above compares as plain "Voice-Bot".
    auto* badge = qobject_cast<QLabel*>(tabs->tabBar()->tabButton(3, QTabBar::RightSide));
    ASSERT_NE(badge, nullptr);
    EXPECT_EQ(badge->text(), QStringLiteral("Beta"));
    // The settings tab is made when first shown, not at sign-in.
    EXPECT_EQ(tabs->widget(1)->findChild<QWidget*>(QStringLiteral("settingsTab")), nullptr);
    tabs->setCurrentIndex(1);
    EXPECT_TRUE(showsText(tabs->widget(1), QStringLiteral("Version: v1.16.0")));
    EXPECT_EQ(badge->objectName(), QStringLiteral("voicebot-beta-badge"));
    // The voice-bot tab is made when first shown, not at sign-in.
    EXPECT_EQ(*s.voiceBotTabsMade, 0);
    tabs->setCurrentIndex(3);
    EXPECT_EQ(*s.voiceBotTabsMade, 1);
    EXPECT_TRUE(showsText(tabs->widget(3), QStringLiteral("Voice-Bot-Inhalt")));
    tabs->setCurrentIndex(2);
    EXPECT_TRUE(showsText(tabs->widget(2), QStringLiteral("Server-Steuerung")));
    EXPECT_TRUE(showsText(s.screen(), QStringLiteral("Orvane")));
    tabs->setCurrentIndex(0);
    EXPECT_TRUE(showsText(s.screen(), QStringLiteral("Verarbeitungs-Protokoll:")));
    EXPECT_NE(s.button(QStringLiteral("Abmelden")), nullptr);
    auto* update = s.screen()->findChild<QAbstractButton*>(QStringLiteral("macUpdateButton"));
    ASSERT_NE(update, nullptr);
    // Compares the beginning only, which leaves room for a changing remainder.
    EXPECT_TRUE(update->toolTip().startsWith(QStringLiteral("Updates")));
}

// Holds on to one field of the tab and checks that the same object survives every change of tabs,
// not just that an equal text is shown.
TEST(MainScreenLayout, TheVoiceBotTabKeepsWhatWasTypedWhileAnotherTabIsOpen) {
    Screen s;
    s.signIn();
    auto* tabs = s.screen()->findChild<QTabWidget*>();
    QTabBar* bar = tabs->tabBar();
    // A real click in the middle of the tab, so focus moves as it does for a user;
    // setCurrentIndex() would skip the mouse handling.
    const auto clickTab = [&](int index) { QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(index).center()); };
    clickTab(3);
    ASSERT_EQ(tabs->currentIndex(), 3);
    // Turns null if the tab is rebuilt, so the ASSERT inside the loop tells a new field from the
    // old one.
    QPointer<QLineEdit> field = tabs->widget(3)->findChild<QLineEdit*>(QStringLiteral("voiceBotStandInField"));
    ASSERT_TRUE(field);
    QTest::mouseClick(field, Qt::LeftButton);
    QTest::keyClicks(field, QStringLiteral("sip.praxis.lan"));
    // Over the settings and the speech-server tab and back: the same tab, the same text.
    for (int other : {1, 2, 0}) {
        clickTab(other);
        ASSERT_EQ(tabs->currentIndex(), other);
        clickTab(3);
        ASSERT_TRUE(field);
        // A page behind another tab is not visible, so this proves that the tab really came back
        // to the front.
        EXPECT_TRUE(field->isVisible());
        EXPECT_EQ(field->text(), QStringLiteral("sip.praxis.lan"));
    }
    // Shown four times by now, once at first and three times in the loop, but made once.
    EXPECT_EQ(*s.voiceBotTabsMade, 1);
    // Signing out ends it; the next sign-in makes a new one.
    s.signOutByButton();
    ASSERT_TRUE(QTest::qWaitFor([&] { return s.screen() == nullptr; }, 5000));
    // The root forgets the screen before the screen is deleted, so the field's end needs a wait of
    // its own.
    EXPECT_TRUE(QTest::qWaitFor([&] { return field.isNull(); }, 5000));
    s.signIn();
    s.screen()->findChild<QTabWidget*>()->setCurrentIndex(3);
    // The second screen makes its own tab, again when it is first shown.
    EXPECT_EQ(*s.voiceBotTabsMade, 2);
}
