/*
 * Plays a backend in a forked child that takes the port lease, starts the supervisor with the
 * server command and then waits for orders. The child reports through one pipe and receives the
 * stop command through another. A test either calls stop() for an orderly end with an exit code,
 * or kill_backend() to see what the supervisor does when its backend dies.
 */
#include "stand_in_backend.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "port_lease.h"
#include "process_spawn.h"
#include "whisper_supervisor.h"

namespace orvane::bootstrap::test {

StandInBackend::StandInBackend(int port, const std::vector<std::string>& extra_server_args)
    : record_(dir_ / "fds"), port_(port) {
    std::vector<std::string> server{fake_whisper_server(), "--port", std::to_string(port), "--record-fds",
                                    record_.string()};
    server.insert(server.end(), extra_server_args.begin(), extra_server_args.end());
    backend_.reset(fork_child([&] {
        bootstrap::PortLease lease = bootstrap::acquire_whisper_port(port_);
        // Opened without close-on-exec, so exec alone would not keep it from the supervisor. Its
        // number is reported so that a test can look for it there.
        const int stray = ::open("/dev/null", O_RDONLY);
        bootstrap::SpawnRequest request;
        request.argv = bootstrap::whisper_supervisor_command(orvane::testing::built_program("basion"), ::getpid(),
                                                          lease.fd(), server);
        request.keep_fds = {lease.fd()};
        request.new_session = true;
        const pid_t supervisor = bootstrap::spawn_process(request);
        // The order of these three lines is fixed: the constructor reads them back by position as
        // supervisor, lease and stray.
        write_pid(report_.write_end, supervisor);
        write_pid(report_.write_end, lease.fd());
        write_pid(report_.write_end, stray);
        // Wait for the stop command (or death).
        char c = 0;
        // Without a command byte the child stays in pause() until a signal ends it.
        if (::read(command_.read_end, &c, 1) != 1) ::pause();
        ::kill(supervisor, SIGTERM);
        int status = 0;
        ::waitpid(supervisor, &status, 0);
        lease.close();
        // The code is sent only after the supervisor is reaped and the lease closed, so a caller
        // that has it may take the port again.
        write_pid(report_.write_end, bootstrap::exit_code_of(status));
        return 0;
    }));
    const auto pids = read_pids(report_.read_end, 3, 10s);
    if (pids.size() != 3) throw std::runtime_error("the stand-in backend did not start its supervisor");
    supervisor_.reset(pids[0]);
    lease_fd_ = pids[1];
    stray_fd_ = pids[2];
}

StandInBackend::~StandInBackend() = default;

std::filesystem::path StandInBackend::lock_file() const {
    return std::filesystem::path(std::getenv("XDG_RUNTIME_DIR")) / "Orvane-whisper" / (std::to_string(port_) + ".lock");
}

pid_t StandInBackend::wait_for_server() {
    if (!wait_until([&] { return std::filesystem::exists(record_); }, 10s)) return -1;
    // The supervisor leads its own session, so its pid is also the group id, and the first other
    // member is taken as the server.
    for (pid_t pid : group_members(supervisor())) {
        if (pid != supervisor()) return pid;
    }
    return -1;
}

int StandInBackend::stop() {
    const char c = 's';
    if (::write(command_.write_end, &c, 1) != 1) return -1;
    const auto code = read_pids(report_.read_end, 1, 15s);
    return code.empty() ? -1 : code[0];
}

void StandInBackend::kill_backend() {
    ::kill(backend(), SIGKILL);
    // Reaping here makes sure the backend is gone before the test looks at what it left behind.
    backend_.wait_for(5s);
}

}  // namespace orvane::bootstrap::test
