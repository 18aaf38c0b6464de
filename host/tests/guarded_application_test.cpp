#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QTimer>

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <thread>

#include "core/shell/guarded_zone.h"
#include "core/shell/log_console.h"

using orvane::app::GuardedApplication;
using orvane::app::logNotifier;

namespace {

// Each test case runs in its own process, so each may make the one
// application object itself.
std::unique_ptr<GuardedApplication> makeApplication() {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "orvane-test";
    static char* argv[] = {name, nullptr};
    return std::make_unique<GuardedApplication>(argc, argv);
}

class Throwing : public QObject {
public:
    bool event(QEvent* e) override {
        if (e->type() == QEvent::User) throw std::runtime_error("Ereignis schlug fehl");
        return QObject::event(e);
    }
};

QStringList texts() {
    QStringList out;
    for (const QString& line : logNotifier().lines()) out << line.mid(22);
    return out;
}

TEST(GuardedApplication, ErrorsEscapingEventHandlersAndSlotsAreLoggedAndTheLoopGoesOn) {
    auto application = makeApplication();
    Throwing target;
    QCoreApplication::postEvent(&target, new QEvent(QEvent::User));
    QTimer::singleShot(0, &target, [] { throw std::logic_error("Slot schlug fehl"); });
    QTimer::singleShot(0, &target, [] { throw 3; });
    bool reachedTheEnd = false;
    QTimer::singleShot(30, &target, [&] {
        reachedTheEnd = true;
        QCoreApplication::exit(0);
    });
    EXPECT_EQ(QCoreApplication::exec(), 0);

    EXPECT_TRUE(reachedTheEnd);
    const QStringList lines = texts();
    EXPECT_EQ(lines.count(QStringLiteral("UNCAUGHT ERROR: Ereignis schlug fehl")), 1);
    EXPECT_EQ(lines.count(QStringLiteral("UNCAUGHT ERROR: Slot schlug fehl")), 1);
    EXPECT_EQ(lines.count(QStringLiteral("UNCAUGHT ERROR: Unbekannter Fehler")), 1);
}

TEST(GuardedZoneDeathTest, ErrorEscapingAThreadIsReportedBeforeTheProcessEnds) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_DEATH(
        {
            ::dup2(STDERR_FILENO, STDOUT_FILENO);  // the console echo, where the check reads
            orvane::app::installGuardedZone();
            std::thread([] { throw std::runtime_error("Thread-Fehler"); }).join();
        },
        "UNCAUGHT ERROR: Thread-Fehler");
}

}  // namespace
