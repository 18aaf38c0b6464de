#pragma once
// Programs a test starts: stand-ins, real clients and tools. Each is started
// without a shell and ended by its own process id.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvane::testing {

using EnvList = std::vector<std::pair<std::string, std::string>>;

enum class LogFile { append, truncate };

// Starts `argv` without a shell (argv[0] looked up on PATH when it has no
// '/'): standard input from /dev/null, standard output and error into
// `log_file`, `extra_env` added to this process's environment (a later
// entry wins). Throws std::runtime_error when it cannot start.
pid_t spawn_logged(const std::vector<std::string>& argv, const std::filesystem::path& log_file,
                   const EnvList& extra_env = {}, LogFile mode = LogFile::append);

// Waits up to `timeout` for `pid` to exit and reaps it: its wait status, or
// nullopt while it still runs. A subreaper's orphan that has not come back
// to it yet (ECHILD) is waited for too.
std::optional<int> wait_status(pid_t pid, std::chrono::milliseconds timeout);
// A wait status as an exit code: the program's own, or 128 + the signal.
int exit_code(int wait_status);
// Waits until a stand-in started as `pid` has written its port to
// `port_file` (atomically, as the stand-ins do): the port, or nullopt when
// the program ended first or `limit` passed. Reaps nothing.
std::optional<std::uint16_t> wait_for_port_file(const std::filesystem::path& port_file, pid_t pid,
                                                std::chrono::milliseconds limit);

// SIGTERM, SIGKILL once `grace` has passed, and the reap: its exit code
// (-1 when `pid` is not a child of this process).
int end_process(pid_t pid, std::chrono::milliseconds grace);

class ChildProcess {
public:
    // Starts argv[0] (looked up on PATH when it has no '/'). Its standard
    // output is a pipe the test reads; standard error goes to `error_file`
    // (empty: the test's own). Throws std::runtime_error when it cannot start.
    explicit ChildProcess(std::vector<std::string> argv, std::filesystem::path error_file = {});
    ~ChildProcess();  // SIGKILL and reap, when still running
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // The next line of standard output without its newline; nullopt at its
    // end or when none came within `timeout`.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout);
    // All remaining output, until the program closes it or `timeout` passes.
    std::string read_all(std::chrono::milliseconds timeout);
    // Waits for the exit; the exit status, or nullopt when it still runs.
    std::optional<int> wait_for(std::chrono::milliseconds timeout);
    void kill();

private:
    bool fill(std::chrono::steady_clock::time_point deadline);
    pid_t pid_ = -1;
    int out_fd_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    std::string pending_;
};

// Whether an executable `name` is found on PATH.
bool program_on_path(const std::string& name);

// Runs a program to its end (killed after `timeout`); its exit status and output.
struct ProgramResult {
    int status = -1;
    std::string output;
};
ProgramResult run_program(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Runs `body` in a forked copy of this process, for a load that must fail
// without exhausting memory: what it threw and its peak resident size. The
// copy's address space is capped at `address_limit` bytes so that a fault
// cannot take the machine with it (not under the sanitizers, which reserve
// far more address space than they use). Killed after `timeout`.
struct ForkedOutcome {
    bool threw = false;
    std::string message;  // what() of the exception
    std::size_t peak_resident_bytes = 0;
    int exit_code = -1;  // 128 + the signal when it was killed
};
ForkedOutcome run_forked(const std::function<void()>& body, std::size_t address_limit,
                         std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace orvane::testing
