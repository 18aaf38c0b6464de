// Time bounds of the supervisor, with generous tolerances: it notices the
// backend's death within one 0.1 s poll, and it kills a whisper server that
// ignores SIGTERM once the grace period is over.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "port_lease.h"
#include "stand_in_backend.h"
#include "whisper_supervisor.h"

namespace fs = std::filesystem;

namespace orvane::bootstrap::test {
namespace {

using Clock = std::chrono::steady_clock;

class SupervisorTiming : public ProcessTest {};

TEST_F(SupervisorTiming, BackendKilledEndsTheServerAndFreesTheLease) {
    const int port = free_port();
    StandInBackend backend(port, {});
    const pid_t server = backend.wait_for_server();
    ASSERT_GT(server, 0);

    const auto killed = Clock::now();
    backend.kill_backend();
    const auto status = backend.wait_for_supervisor(5s);
    const auto took = Clock::now() - killed;
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
    EXPECT_FALSE(alive(server));
    EXPECT_LT(took, 1s) << "bound 0.1 s plus the server's own exit";
    std::printf("supervisor ended %lld ms after the backend was killed\n",
                millis(took));
    EXPECT_NO_THROW(bootstrap::acquire_whisper_port(port));
}

// The grace period is shortened here; the real 5 s is checked in the slow suite.
TEST_F(SupervisorTiming, ServerIgnoringSigtermIsKilledWithTheGroupAfterTheGrace) {
    const bootstrap::PortLease lease = bootstrap::acquire_whisper_port(free_port());
    orvane::testing::TempDir dir;
    const pid_t test_pid = ::getpid();
    const int lease_fd = lease.fd();
    const std::vector<std::string> command{fake_whisper_server(), "--port", "0", "--ignore-sigterm", "--record-fds",
                                           (dir / "fds").string()};
    ProcessGuard supervisor(fork_child([&] {
        ::setsid();
        return bootstrap::run_whisper_child(test_pid, lease_fd, command, {std::chrono::milliseconds(100), 300ms});
    }));
    ASSERT_TRUE(wait_until([&] { return fs::exists(dir / "fds"); }, 10s));
    ASSERT_EQ(group_members(supervisor.pid()).size(), 2u);

    const auto asked = Clock::now();
    ::kill(supervisor.pid(), SIGTERM);
    const auto status = supervisor.wait_for(10s);
    const auto took = Clock::now() - asked;
    EXPECT_TRUE(ended_by(status, SIGKILL));
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 2s);
    EXPECT_TRUE(group_members(supervisor.pid()).empty());
}

}  // namespace
}  // namespace orvane::bootstrap::test
