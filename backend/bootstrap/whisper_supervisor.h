#pragma once
// The whisper child supervisor: a second copy of the backend program, started
// by the speech server as `basion --whisper-child <backend pid> <lease fd>
// <whisper-server command...>`, detached as the leader of its own process
// group and holding an inherited copy of the port lease. It runs the whisper
// server in its group and ends it when the backend is gone or when it is
// asked to stop, so the server never outlives the backend even when the
// backend is killed outright.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace orvane::bootstrap {

struct SupervisorTimings {
    // How often the backend and the stop request are checked.
    std::chrono::milliseconds poll{100};
    // How long the whisper server may take to end after SIGTERM before the
    // whole group is killed.
    std::chrono::milliseconds term_grace{5000};
};

// Runs the whisper server `command` (program and arguments, no shell) and
// waits. Returns 0 when the backend went away or SIGTERM/SIGINT arrived, else
// the server's own exit code (128 + signal when a signal ended it). The
// server inherits only standard input, output and error. Refusals, before
// anything is started: RuntimeError "The backend process has already exited"
// (parent is not `parent_pid`, or `parent_pid` <= 1), RuntimeError "Whisper
// supervisor must own its process group", OSError for a lease descriptor that
// is not open or a program that cannot be started. If the server still runs
// at the end, the group gets SIGTERM, and SIGKILL after `term_grace` — which
// ends the supervisor too. The lease descriptor is closed last.
int run_whisper_child(std::int64_t parent_pid, std::int64_t lease_fd, const std::vector<std::string>& command,
                      SupervisorTimings timings = {});

// The supervisor's command line for a whisper server started by `backend_pid`
// holding the lease descriptor `lease_fd`: `basion_program`, "--whisper-child",
// the pid, the descriptor, then the whisper server's command line. Start it
// with spawn_process(), `new_session` set and `lease_fd` in `keep_fds`.
std::vector<std::string> whisper_supervisor_command(const std::filesystem::path& basion_program, pid_t backend_pid,
                                                    int lease_fd, const std::vector<std::string>& whisper_command);

}  // namespace orvane::bootstrap
