// The real grace period of the supervisor binary: a whisper server that
// ignores SIGTERM after the backend died holds the lease for 5 s, then the
// whole group, supervisor included, is killed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "port_lease.h"
#include "stand_in_backend.h"

namespace orvane::bootstrap::test {
namespace {

using Clock = std::chrono::steady_clock;

bool lease_refused(int port) {
    try {
        bootstrap::acquire_whisper_port(port);
        return false;
    } catch (const bootstrap::PortLeaseError& e) {
        return e.refusal() == bootstrap::LeaseRefusal::lease_taken;
    }
}

class SupervisorGrace : public ProcessTest {};

TEST_F(SupervisorGrace, StubbornServerIsKilledFiveSecondsAfterTheBackendDied) {
    const int port = free_port();
    StandInBackend backend(port, {"--ignore-sigterm"});
    const pid_t server = backend.wait_for_server();
    ASSERT_GT(server, 0);

    const auto killed = Clock::now();
    backend.kill_backend();
    ASSERT_TRUE(wait_until([&] { return Clock::now() - killed > 1s; }, 2s));
    EXPECT_TRUE(alive(server));
    EXPECT_TRUE(lease_refused(port)) << "the supervisor still holds the lease while it waits";

    const auto status = backend.wait_for_supervisor(15s);
    const auto took = Clock::now() - killed;
    EXPECT_TRUE(ended_by(status, SIGKILL));
    EXPECT_GE(took, 4900ms);
    EXPECT_LT(took, 8s);
    std::printf("supervisor killed %lld ms after the backend\n",
                millis(took));
    EXPECT_TRUE(wait_until([&] { return !alive(server); }, 2s));
    EXPECT_FALSE(lease_refused(port));
}

}  // namespace
}  // namespace orvane::bootstrap::test
