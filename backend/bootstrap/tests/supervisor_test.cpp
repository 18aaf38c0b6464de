// The whisper child supervisor run as the real binary: what it passes on to
// the whisper server, the lease it keeps, and how it ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "port_lease.h"
#include "process_spawn.h"
#include "stand_in_backend.h"
#include "whisper_supervisor.h"

namespace fs = std::filesystem;

namespace orvane::bootstrap::test {
namespace {

bool lease_granted(int port) {
    try {
        bootstrap::acquire_whisper_port(port);
        return true;
    } catch (const bootstrap::PortLeaseError&) {
        return false;
    }
}

bool is_socket(const std::string& target) { return target.rfind("socket:", 0) == 0; }

class Supervisor : public ProcessTest {};

TEST_F(Supervisor, HoldsTheLeaseAloneAndGivesTheServerOnlyItsStandardStreams) {
    const int port = free_port();
    StandInBackend backend(port, {});
    const pid_t server = backend.wait_for_server();
    ASSERT_GT(server, 0);

    EXPECT_EQ(::getpgid(backend.supervisor()), backend.supervisor()) << "the supervisor leads its own group";
    EXPECT_EQ(::getpgid(server), backend.supervisor()) << "the server runs in the supervisor's group";

    // Supervisor: the lease under the same number and the two ends of its
    // own stop pipe, nothing else (the backend's stray descriptor is gone).
    // The server can exec and write its record before the supervisor has
    // read the end of its start-report pipe and closed it, so wait for that
    // pipe to go before counting.
    const auto descriptors_beyond_lease = [&] {
        const auto fds = open_fds(backend.supervisor());
        return std::count_if(fds.begin(), fds.end(),
                             [&](const auto& entry) { return entry.first >= 3 && entry.first != backend.lease_fd(); });
    };
    wait_until([&] { return descriptors_beyond_lease() <= 2; }, 5s);
    const auto supervisor_fds = open_fds(backend.supervisor());
    ASSERT_TRUE(supervisor_fds.count(backend.lease_fd()));
    EXPECT_EQ(fs::path(supervisor_fds.at(backend.lease_fd())), backend.lock_file());
    int pipes = 0;
    for (const auto& [fd, target] : supervisor_fds) {
        if (fd < 3 || fd == backend.lease_fd()) continue;
        EXPECT_EQ(target.rfind("pipe:", 0), 0u) << fd << " -> " << target;
        ++pipes;
    }
    EXPECT_EQ(pipes, 2);

    // Server: standard streams, its listening socket and what its own record opened.
    for (const auto& [fd, target] : read_fd_record(backend.fd_record())) {
        if (fd < 3) continue;
        const bool own = is_socket(target) || target.find("/proc/") == 0 || target.find(backend.fd_record().string()) == 0;
        EXPECT_TRUE(own) << fd << " -> " << target;
    }

    EXPECT_FALSE(lease_granted(port)) << "a second backend on the same port is refused";

    EXPECT_EQ(backend.stop(), 0);
    EXPECT_FALSE(alive(server));
    EXPECT_TRUE(group_members(backend.supervisor()).empty());
    EXPECT_TRUE(lease_granted(port)) << "free once supervisor and backend have closed it";
}

// SIGKILL gives the supervisor no chance to stop its server: the server's
// parent-death signal ends it, even one that ignores SIGTERM, so that the
// port is free for the next start.
TEST_F(Supervisor, SupervisorKilledOutrightTakesItsServerWithIt) {
    const int port = free_port();
    StandInBackend backend(port, {"--ignore-sigterm"});
    const pid_t server = backend.wait_for_server();
    ASSERT_GT(server, 0);
    ASSERT_EQ(::kill(backend.supervisor(), SIGKILL), 0);
    EXPECT_TRUE(wait_until([&] { return !alive(server); }, 10s));
}

// The test process is the backend here, so it can reap the supervisor.
TEST_F(Supervisor, ExitCodeFollowsWhatEndedTheWait) {
    struct Case {
        const char* name;
        bool to_server;  // else to the supervisor
        int signal;
        int exit_code;
    };
    const Case cases[] = {
        {"SIGTERM to the supervisor", false, SIGTERM, 0},
        {"SIGINT to the supervisor", false, SIGINT, 0},
        {"server killed by SIGKILL", true, SIGKILL, 137},
        {"server ended by SIGTERM", true, SIGTERM, 143},
    };
    const bootstrap::PortLease lease = bootstrap::acquire_whisper_port(free_port());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        orvane::testing::TempDir dir;
        bootstrap::SpawnRequest request;
        request.argv = bootstrap::whisper_supervisor_command(
            orvane::testing::built_program("basion"), ::getpid(), lease.fd(),
            {fake_whisper_server(), "--port", "0", "--record-fds", (dir / "fds").string()});
        request.keep_fds = {lease.fd()};
        request.new_session = true;
        ProcessGuard supervisor(bootstrap::spawn_process(request));
        ASSERT_TRUE(wait_until([&] { return fs::exists(dir / "fds"); }, 10s));
        const auto members = group_members(supervisor.pid());
        ASSERT_EQ(members.size(), 2u);
        const pid_t server = members[0] == supervisor.pid() ? members[1] : members[0];

        ::kill(c.to_server ? server : supervisor.pid(), c.signal);
        const auto status = supervisor.wait_for(10s);
        ASSERT_TRUE(status);
        ASSERT_TRUE(WIFEXITED(*status)) << "status " << *status;
        EXPECT_EQ(WEXITSTATUS(*status), c.exit_code);
        EXPECT_TRUE(group_members(supervisor.pid()).empty());
    }
}

}  // namespace
}  // namespace orvane::bootstrap::test
