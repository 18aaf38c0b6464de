#include "whisper_supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <thread>

#include "errors.h"
#include "process_spawn.h"

namespace orvane::bootstrap {
namespace {

// Self-pipe of the stop request: the handler may only write one byte, the
// wait loop sleeps on the read end with its poll interval as the time-out.
int g_stop_pipe[2] = {-1, -1};

void on_stop_signal(int) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_stop_pipe[1], &byte, 1);
    errno = saved;
}

void install_stop_handlers() {
    if (g_stop_pipe[0] < 0 && ::pipe2(g_stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) throw_os_error("pipe2");
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (::sigaction(SIGTERM, &sa, nullptr) != 0 || ::sigaction(SIGINT, &sa, nullptr) != 0) throw_os_error("sigaction");
}

// True once a stop request arrived; waits at most `timeout` for one.
bool wait_for_stop(std::chrono::milliseconds timeout) {
    pollfd p{g_stop_pipe[0], POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (rc < 0 && errno != EINTR) throw_os_error("poll");
    return rc > 0 && (p.revents & POLLIN);
}

// The child's wait status once it has exited, without blocking.
std::optional<int> poll_child(pid_t child) {
    int status = 0;
    const pid_t r = ::waitpid(child, &status, WNOHANG);
    if (r < 0) throw_os_error("waitpid");
    if (r == 0) return std::nullopt;
    return status;
}

std::optional<int> wait_child_until(pid_t child, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        if (auto status = poll_child(child)) return status;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Starts the whisper server as this supervisor's child with a parent-death
// signal: killed outright, the supervisor takes its server with it, which
// would otherwise live on holding the internal port that the next engine
// start needs. The supervisor has one thread, so forking is safe; the child
// sees the standard descriptors only, default signal handling and an empty
// mask, as spawn_process gives them.
pid_t spawn_server(const std::vector<std::string>& command) {
    std::vector<char*> argv;
    for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) throw_os_error("pipe2");
    const pid_t supervisor = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) {
        const int error = errno;
        ::close(report[0]);
        ::close(report[1]);
        throw_os_error(error, "fork");
    }
    if (child == 0) {
        int error = 0;
        // Set before the check: a supervisor that died just before it was
        // set leaves the server re-parented, which the check then sees.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) error = errno;
        if (error == 0 && ::getppid() != supervisor) error = ESRCH;
        if (error == 0) {
            for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {  // kernels before 5.11
                const long open_max = ::sysconf(_SC_OPEN_MAX);
                for (int fd = 3; fd < (open_max > 0 ? open_max : 1024); ++fd) {
                    if (fd != report[1]) ::close(fd);
                }
            }
            ::execvp(argv[0], argv.data());
            error = errno;
        }
        [[maybe_unused]] const ssize_t n = ::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    ::close(report[1]);
    int error = 0;
    ssize_t n;
    while ((n = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof error)) {
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
        throw_os_error(error, "cannot start '" + command.front() + "'");
    }
    return child;
}

}  // namespace

int run_whisper_child(std::int64_t parent_pid, std::int64_t lease_fd, const std::vector<std::string>& command,
                      SupervisorTimings timings) {
    if (parent_pid <= 1 || ::getppid() != parent_pid) throw std::runtime_error("The backend process has already exited");
    if (::getpgrp() != ::getpid()) throw std::runtime_error("Whisper supervisor must own its process group");
    struct stat st {};
    if (lease_fd < 0 || lease_fd > INT32_MAX || ::fstat(static_cast<int>(lease_fd), &st) != 0) {
        throw_os_error(lease_fd < 0 || lease_fd > INT32_MAX ? EBADF : errno,
                       "lease descriptor " + std::to_string(lease_fd));
    }
    if (command.empty()) throw ValueError("no whisper server command");
    const int lease = static_cast<int>(lease_fd);

    install_stop_handlers();
    const pid_t child = spawn_server(command);

    std::optional<int> exited;
    // Ends a server that is still running. The group signal reaches the
    // supervisor too; its handler only writes to the stop pipe, which nobody
    // reads any more. SIGKILL ends the supervisor itself before it returns.
    const auto end_server = [&] {
        if (exited) return;
        ::killpg(::getpgrp(), SIGTERM);
        if (!wait_child_until(child, std::chrono::steady_clock::now() + timings.term_grace)) {
            ::killpg(::getpgrp(), SIGKILL);
        }
    };
    int result = 0;
    try {
        while (!(exited = poll_child(child))) {
            if (::getppid() != parent_pid) break;  // re-parented: the backend died
            if (wait_for_stop(timings.poll)) break;
        }
        result = exited ? exit_code_of(*exited) : 0;
    } catch (...) {
        end_server();
        ::close(lease);
        throw;
    }
    end_server();
    ::close(lease);
    return result;
}

std::vector<std::string> whisper_supervisor_command(const std::filesystem::path& basion_program, pid_t backend_pid,
                                                    int lease_fd, const std::vector<std::string>& whisper_command) {
    std::vector<std::string> argv{basion_program.string(), "--whisper-child", std::to_string(backend_pid),
                                  std::to_string(lease_fd)};
    argv.insert(argv.end(), whisper_command.begin(), whisper_command.end());
    return argv;
}

}  // namespace orvane::bootstrap
