#pragma once
// Starting programs without a shell. A child sees exactly the descriptors it
// is given: standard input, output and error, plus the ones named in
// `keep_fds` under their own numbers; everything else is closed in the child
// even when the parent opened it without close-on-exec.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace orvane::bootstrap {

struct SpawnRequest {
    // argv[0] is the program; a name without a slash is looked up on PATH.
    std::vector<std::string> argv;
    // Descriptors (3 and above) the child inherits under the same numbers.
    std::vector<int> keep_fds;
    // The child leads a new session and a process group of its own.
    bool new_session = false;
    // When set, placed on descriptor 0, 1 or 2 of the child.
    int stdin_fd = -1;
    int stdout_fd = -1;
    int stderr_fd = -1;
    // "NAME=value" entries; the parent's environment when unset.
    std::optional<std::vector<std::string>> environment;
};

// Starts the program and returns its process id. Signal dispositions and the
// signal mask are reset to the defaults in the child. A program that cannot
// be started is an OSError naming it.
pid_t spawn_process(const SpawnRequest& request);

// The exit code of a wait status: the code itself, or 128 + the signal for a
// child that a signal ended (143 after SIGTERM, 137 after SIGKILL).
int exit_code_of(int wait_status);

// The running program's own executable (for starting another copy of it).
std::string current_program_path();

}  // namespace orvane::bootstrap
