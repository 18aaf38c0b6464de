#include <gtest/gtest.h>

#include <QDialogButtonBox>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QTest>
#include <QTimer>

#include <QCoro/QCoroTimer>

#include <stdexcept>

#include "core/shell/app_startup.h"
#include "core/shell/guarded_zone.h"
#include "core/shell/host_channels.h"
#include "core/shell/log_console.h"
#include "core/shell/log_console_view.h"
#include "core/shell/orvane_app.h"
#include "core/test_support/log_view_test_support.h"

using namespace orvane::app;

namespace {

int uncaughtLines() {
    int n = 0;
    for (const QString& line : logNotifier().lines()) {
        if (line.mid(22).startsWith(QLatin1String("UNCAUGHT ERROR: "))) ++n;
    }
    return n;
}

QCoro::Task<> later() {
    QTimer timer;
    timer.start(5);
    co_await timer;  // every step really suspends, as the real services do
}

// Steps that record their order; `fail` names the step that throws.
struct Recorder {
    QStringList calls;
    int exitCode = -1;
    bool newerCopy = false;
    bool handOverThrows = false;
    bool anotherCopyRuns = false;
    QString fail;

    StartupSteps steps() {
        StartupSteps s;
        s.openNewerInstalledCopy = [this]() -> QCoro::Task<bool> {
            calls << QStringLiteral("handover");
            co_await later();
            if (handOverThrows) throw std::runtime_error("plutil fehlt");
            co_return newerCopy;
        };
        s.claimSingleInstance = [this](QMainWindow*) -> QCoro::Task<bool> {
            calls << QStringLiteral("claim");
            co_await later();
            co_return !anotherCopyRuns;
        };
        s.reportAlreadyRunning = [this](QMainWindow*) -> QCoro::Task<> {
            calls << QStringLiteral("already running");
            co_await later();
        };
        s.clearTemporaryCopies = [this]() -> QCoro::Task<> {
            calls << QStringLiteral("clear");
            co_await later();
        };
        s.initSettings = [this]() -> QCoro::Task<> {
            calls << QStringLiteral("settings");
            co_await later();
            if (fail == QLatin1String("settings")) throw std::runtime_error("settings.json ist kaputt");
        };
        s.ensureFolders = [this]() -> QCoro::Task<> {
            calls << QStringLiteral("folders");
            co_await later();
            if (fail == QLatin1String("folders")) throw std::runtime_error("kein Zugriff");
        };
        s.exitProcess = [this](int code) {
            calls << QStringLiteral("exit");
            exitCode = code;
        };
        s.firstScreen = [](QWidget* parent) {
            auto* screen = new QWidget(parent);
            screen->setObjectName(QStringLiteral("firstScreen"));
            return screen;
        };
        return s;
    }
};

// Runs the start-up as startApp does, guarded, and waits until it is through
// (returned or thrown).
void runGuarded(QMainWindow& window, Recorder& recorder) {
    bool done = false;
    // Coroutine parameters, unlike lambda captures, live in the coroutine frame.
    spawnGuarded([](QMainWindow& w, StartupSteps steps, bool& finished) -> QCoro::Task<> {
        struct Mark {
            bool& finished;
            ~Mark() { finished = true; }
        } mark{finished};
        co_await runStartup(w, std::move(steps));
    }(window, recorder.steps(), done));
    ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 2000));
}

class StartupTest : public ::testing::Test {
protected:
    void SetUp() override { logNotifier().clear(); }
};

TEST_F(StartupTest, RunsTheStepsInOrderAndShowsTheFirstScreen) {
    Recorder recorder;
    QMainWindow window;
    runGuarded(window, recorder);

    EXPECT_EQ(recorder.calls, (QStringList{"handover", "claim", "clear", "settings", "folders"}));
    auto* root = qobject_cast<OrvaneApp*>(window.centralWidget());
    ASSERT_NE(root, nullptr);
    ASSERT_NE(root->firstScreen(), nullptr);
    EXPECT_EQ(root->firstScreen()->objectName(), QStringLiteral("firstScreen"));
    EXPECT_EQ(root->firstScreen()->parent(), root);
    EXPECT_EQ(uncaughtLines(), 0);
}

TEST_F(StartupTest, PlacingTheRootKeepsTheWindowsFrameAlsoWhenItsContentGrows) {
    // A first screen that wants more room than the window has.
    Recorder recorder;
    StartupSteps steps = recorder.steps();
    QWidget* screen = nullptr;
    steps.firstScreen = [&screen](QWidget* parent) {
        screen = new QWidget(parent);
        screen->setMinimumSize(1500, 1100);
        return screen;
    };
    QMainWindow window;
    window.setGeometry(120, 90, 640, 480);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const QRect frame = window.geometry();

    bool done = false;
    spawnGuarded([](QMainWindow& w, StartupSteps s, bool& finished) -> QCoro::Task<> {
        co_await runStartup(w, std::move(s));
        finished = true;
    }(window, std::move(steps), done));
    ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 2000));
    ASSERT_NE(screen, nullptr);
    QTest::qWait(50);  // the layout's own request is handled
    EXPECT_EQ(window.geometry(), frame);

    // The content changing later (sign-in card, then main screen) keeps it too.
    screen->setMinimumSize(1800, 1300);
    QTest::qWait(50);
    EXPECT_EQ(window.geometry(), frame);
}

TEST_F(StartupTest, NewerInstalledCopyEndsWithExitCodeZeroBeforeTheSettings) {
    Recorder recorder;
    recorder.newerCopy = true;
    QMainWindow window;
    runGuarded(window, recorder);

    EXPECT_EQ(recorder.calls, (QStringList{"handover", "exit"}));
    EXPECT_EQ(recorder.exitCode, 0);
    EXPECT_EQ(window.centralWidget(), nullptr);
}

TEST_F(StartupTest, ASecondCopyIsToldAndEndsBeforeItReadsOrClearsAnything) {
    Recorder recorder;
    recorder.anotherCopyRuns = true;
    QMainWindow window;
    runGuarded(window, recorder);
    // Nothing of the running copy's is touched: no settings, no folders, none of its temporary copies.
    EXPECT_EQ(recorder.calls, (QStringList{"handover", "claim", "already running", "exit"}));
    EXPECT_EQ(recorder.exitCode, 0);
    EXPECT_EQ(window.findChild<QWidget*>(QStringLiteral("firstScreen")), nullptr);
}

TEST_F(StartupTest, FailingHandOverCheckCountsAsNoNewerCopy) {
    Recorder recorder;
    recorder.handOverThrows = true;
    QMainWindow window;
    runGuarded(window, recorder);

    EXPECT_EQ(recorder.calls, (QStringList{"handover", "claim", "clear", "settings", "folders"}));
    EXPECT_NE(window.centralWidget(), nullptr);
    EXPECT_EQ(uncaughtLines(), 0);
}

TEST_F(StartupTest, FailureInSettingsOrFoldersGivesOneUncaughtErrorAndNoRoot) {
    struct Case {
        const char* fail;
        QStringList calls;
        const char* line;
    };
    for (const Case& c : {Case{"settings", {"handover", "claim", "clear", "settings"}, "UNCAUGHT ERROR: settings.json ist kaputt"},
                          Case{"folders", {"handover", "claim", "clear", "settings", "folders"}, "UNCAUGHT ERROR: kein Zugriff"}}) {
        logNotifier().clear();
        Recorder recorder;
        recorder.fail = QString::fromLatin1(c.fail);
        QMainWindow window;
        runGuarded(window, recorder);

        EXPECT_EQ(recorder.calls, c.calls) << c.fail;
        EXPECT_EQ(window.centralWidget(), nullptr) << c.fail;
        ASSERT_EQ(uncaughtLines(), 1) << c.fail;
        EXPECT_EQ(logNotifier().lines().last().mid(22), QString::fromLatin1(c.line));
    }
}

TEST(ToolkitTranslations, QtsOwnButtonsSpeakGerman) {
    ASSERT_TRUE(installToolkitTranslations());
    QDialogButtonBox box(QDialogButtonBox::Cancel | QDialogButtonBox::Open);
    EXPECT_EQ(box.button(QDialogButtonBox::Cancel)->text().remove(QLatin1Char('&')), QStringLiteral("Abbrechen"));
    EXPECT_EQ(box.button(QDialogButtonBox::Open)->text().remove(QLatin1Char('&')), QStringLiteral("Öffnen"));
}

TEST_F(StartupTest, StartAppWaitsForTheEventLoopAndSetsTheTitle) {
    Recorder recorder;
    QMainWindow window;
    startApp(window, HostChannels::instance(), recorder.steps());
    EXPECT_TRUE(recorder.calls.isEmpty());  // nothing before the event loop turns
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Orvane"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.centralWidget() != nullptr; }, 2000));
    EXPECT_EQ(recorder.calls, (QStringList{"handover", "claim", "clear", "settings", "folders"}));
}

TEST_F(StartupTest, GuardedZoneReportsQtMessagesAndErrorsOfUnawaitedCoroutines) {
    installGuardedZone();
    qWarning("Warnung von Qt");
    spawnGuarded([]() -> QCoro::Task<> {
        co_await later();
        throw std::logic_error("spät geworfen");
    }());
    spawnGuarded([]() -> QCoro::Task<> {
        co_await later();
        throw 42;  // not a standard exception
    }());
    ASSERT_TRUE(QTest::qWaitFor([] { return uncaughtLines() == 2; }, 2000));

    QStringList texts;
    for (const QString& line : logNotifier().lines()) texts << line.mid(22);
    EXPECT_TRUE(texts.contains(QStringLiteral("Warnung von Qt")));
    EXPECT_TRUE(texts.contains(QStringLiteral("UNCAUGHT ERROR: spät geworfen")));
    EXPECT_TRUE(texts.contains(QStringLiteral("UNCAUGHT ERROR: Unbekannter Fehler")));
}

TEST_F(StartupTest, LogViewFollowsTheConsoleAndCopiesAllLines) {
    LogConsoleView view;
    customPrint(QStringLiteral("erste"));
    customPrint(QStringLiteral("zweite\nmit Umbruch"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.shownText().contains(QLatin1String("mit Umbruch")); }, 2000));
    EXPECT_EQ(view.shownText(), logNotifier().lines().join(QLatin1Char('\n')));
    EXPECT_TRUE(view.textView()->isReadOnly());

    view.copyButton()->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), logNotifier().lines().join(QLatin1Char('\n')));
    EXPECT_FALSE(view.notice()->isHidden());
    EXPECT_EQ(view.notice()->text(), QStringLiteral("Protokoll in die Zwischenablage kopiert."));

    // An empty log copies an empty text and still confirms.
    logNotifier().clear();
    QGuiApplication::clipboard()->setText(QStringLiteral("alt"));
    view.copyButton()->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QString());
}

TEST_F(StartupTest, ALongLogLineWrapsAtTheViewsEdgeInsteadOfBeingCut) {
    LogConsoleView view;
    view.resize(420, 300);
    view.show();
    // A long sentence and a path without one space: both must stay readable.
    const QString path = QStringLiteral("/Volumes/Freigabe/Orvane/Doku_Personal/") + QString(60, QLatin1Char('x')) +
                         QStringLiteral("/Befund.pdf");
    customPrint(QStringLiteral("[FEHLER] Datei konnte nicht verschoben werden, Ziel nicht erreichbar: ") + path);
    QPlainTextEdit* text = view.textView();
    ASSERT_TRUE(QTest::qWaitFor([&] { return text->toPlainText().contains(path); }, 2000));
    QCoreApplication::processEvents();
    EXPECT_TRUE(test::lastLineWraps(text, path, 3));
}

}  // namespace
