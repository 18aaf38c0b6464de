// The desktop-process watch: once the desktop app is gone, the backend and
// its whole process group are killed within one 0.2 s poll (checked with a
// generous tolerance); a child that leads a group of its own survives.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "backend_main.h"
#include "desktop_watch.h"
#include "process_helpers.h"
#include "process_spawn.h"

namespace orvane::bootstrap::test {
namespace {

using Clock = std::chrono::steady_clock;

class DesktopWatch : public ProcessTest {};

// The test forks a desktop app, which forks the backend; the backend sets up
// the watch, then starts one child in its group and one in a group of its own.
TEST_F(DesktopWatch, DesktopGoneKillsTheBackendsWholeGroup) {
    Pipe pids;
    ProcessGuard desktop(fork_child([&]() -> int {
        fork_child([&]() -> int {
            bootstrap::watch_desktop_process(::getppid());
            bootstrap::SpawnRequest member;
            member.argv = {fake_whisper_server(), "--port", "0"};
            const pid_t in_group = bootstrap::spawn_process(member);
            member.new_session = true;
            const pid_t own_group = bootstrap::spawn_process(member);
            write_pid(pids.write_end, ::getpid());
            write_pid(pids.write_end, in_group);
            write_pid(pids.write_end, own_group);
            for (;;) ::pause();
        });
        for (;;) ::pause();
    }));
    const auto started = read_pids(pids.read_end, 3, 10s);
    ASSERT_EQ(started.size(), 3u);
    const pid_t backend = started[0];
    ProcessGuard backend_guard(backend);
    ProcessGuard own_group(started[2]);
    EXPECT_EQ(::getpgid(backend), backend);
    EXPECT_EQ(::getsid(backend), backend);
    EXPECT_EQ(::getpgid(started[1]), backend);

    const auto killed = Clock::now();
    ::kill(desktop.pid(), SIGKILL);
    ASSERT_TRUE(desktop.wait_for(5s));
    const bool gone = wait_until([&] { return group_members(backend).empty(); }, 5s);
    const auto took = Clock::now() - killed;
    ASSERT_TRUE(gone);
    EXPECT_LT(took, 1s) << "bound 0.2 s";
    std::printf("backend group gone %lld ms after the desktop app\n",
                millis(took));

    const auto status = backend_guard.wait_for(5s);
    EXPECT_TRUE(ended_by(status, SIGKILL));
    EXPECT_TRUE(alive(own_group.pid())) << "a child with a group of its own is not hit";
}

// The real binary in server mode, started by a desktop app that is then killed.
TEST_F(DesktopWatch, ServingBackendIsKilledWhenTheDesktopAppGoes) {
    const int port = free_port();
    orvane::testing::TempDir dir;
    Pipe pids;
    ProcessGuard desktop(fork_child([&]() -> int {
        const std::string self = std::to_string(::getpid());
        ::setenv(bootstrap::kDesktopPidVariable, self.c_str(), 1);
        ::setenv("WHISPER_CPP_BIN_DIR", (dir / "bin").c_str(), 1);
        ::setenv("MODEL_CACHE_DIR", (dir / "models").c_str(), 1);
        ::setenv("WHISPER_SERVER_PORT", std::to_string(free_port()).c_str(), 1);
        // The engine preload must not reach a public service.
        ::setenv("WHISPER_RELEASE_API_URL", "http://127.0.0.1:9", 1);
        ::setenv("HF_ENDPOINT", "http://127.0.0.1:9", 1);
        bootstrap::SpawnRequest request;
        request.argv = {orvane::testing::built_program("basion").string(), "hubrin:app", "--host", "127.0.0.1",
                        "--port", std::to_string(port), "--app-dir", orvane::testing::built_program("").string()};
        write_pid(pids.write_end, bootstrap::spawn_process(request));
        for (;;) ::pause();
    }));
    const auto started = read_pids(pids.read_end, 1, 10s);
    ASSERT_EQ(started.size(), 1u);
    const pid_t backend = started[0];
    ProcessGuard backend_guard(backend);
    ASSERT_TRUE(wait_until([&] { return ::getpgid(backend) == backend; }, 10s)) << "the backend leads its group";
    ASSERT_TRUE(alive(backend));

    const auto killed = Clock::now();
    ::kill(desktop.pid(), SIGKILL);
    ASSERT_TRUE(desktop.wait_for(5s));
    ASSERT_TRUE(wait_until([&] { return group_members(backend).empty(); }, 5s));
    EXPECT_LT(Clock::now() - killed, 1s) << "bound 0.2 s";
    const auto status = backend_guard.wait_for(5s);
    EXPECT_TRUE(ended_by(status, SIGKILL));
}

}  // namespace
}  // namespace orvane::bootstrap::test
