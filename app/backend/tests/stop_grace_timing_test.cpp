// How long the stop of a backend that ignores SIGTERM takes (label timing).
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "backend/tests/backend_test_support.h"

namespace orvane::app::backend::test {
namespace {

class ScriptedBackend : public ServiceTest {};

TEST_F(ScriptedBackend, BackendIgnoringTermIsKilledAfterTheGraceWithItsGroup) {
    backendScript("trap '' TERM\nwhile :; do sleep 0.05; done");
    configurePorts();
    SonvaleServerService& s = service();
    runTask(s.startServer());
    const qint64 pid = s.processId();
    ASSERT_GT(pid, 0);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(runTask(s.stopServerForUpdate()));
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GE(took, 1400ms);
    EXPECT_LT(took, 3500ms + 2000ms);
    EXPECT_TRUE(s.logs().join('\n').contains(
        QStringLiteral("Backend reagiert nicht auf Stopp; beende nur die eigene Prozessgruppe.")));
    EXPECT_FALSE(s.isRunning());
    EXPECT_EQ(s.status(), ServerStatus::Stopped);
    EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), -1);
}

// A backend program that cannot be executed fails the start when the system
// says so, not when the 10-second start limit runs out.
TEST_F(ScriptedBackend, AProgramThatCannotRunFailsTheStartWithoutWaitingForTheLimit) {
    std::ofstream(backendDir_ / "basion") << "#!/nonexistent/interpreter\n";
    fs::permissions(backendDir_ / "basion", fs::perms::owner_all);
    configurePorts();
    SonvaleServerService& s = service();
    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(runTask(s.startServer()));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 6s);
    EXPECT_EQ(s.status(), ServerStatus::Error);
    EXPECT_TRUE(s.logs().join('\n').contains(QStringLiteral("Start fehlgeschlagen: "))) << s.logs().join('\n').toStdString();
}

// With the app's own health interval the status leaves "Startet..." within
// about two seconds of the backend giving up.
TEST_F(ScriptedBackend, AStartTheBackendGaveUpIsAnErrorWithinTwoSeconds) {
    LoopbackResponder health(R"({"ok": false, "ready": false, "loading": true, "error": null})");
    backendScript("exec sleep 30");
    SonvaleServerOptions options = shortOptions();
    options.healthInterval = SonvaleServerOptions{}.healthInterval;
    configurePorts(health.serverPort());
    SonvaleServerService& s = service(options);
    runTask(s.startServer());
    ASSERT_GT(s.processId(), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return health.paths.count(QStringLiteral("/health")) >= 2; }, 10000));
    EXPECT_EQ(s.status(), ServerStatus::Starting);
    health.setHealth(R"({"ok": false, "ready": false, "loading": false, "error": "Whisper-Server fehlt"})");
    const auto gaveUp = std::chrono::steady_clock::now();
    ASSERT_TRUE(QTest::qWaitFor([&] { return s.status() == ServerStatus::Error; }, 10000));
    // The bound plus a generous allowance for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - gaveUp, 2000ms + 1500ms);
    EXPECT_EQ(s.lastError(), QStringLiteral("Whisper-Server fehlt"));
}

}  // namespace
}  // namespace orvane::app::backend::test
