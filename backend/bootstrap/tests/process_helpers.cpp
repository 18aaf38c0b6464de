/*
 * Starts, watches and cleans up child processes for the tests, and passes small numbers between
 * them through pipes. Process state is read from /proc, so a process may vanish between being
 * listed and being examined, and the readers treat that as absence. Cleanup has two layers: a
 * ProcessGuard ends the one child it owns, and ProcessTest sweeps up remaining children, including
 * orphans, before the isolated home is torn down. Forked children report with write_pid, one
 * number per line, and the test collects the lines with read_pids under a deadline.
 */
#include "process_helpers.h"

#include "orvane/testing/child_process.h"
#include "orvane/testing/loopback_port.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace orvane::bootstrap::test {
namespace {

struct Stat {
    char state = '?';
    pid_t ppid = 0;
    pid_t pgrp = 0;
};

std::optional<Stat> read_stat(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(in, text)) return std::nullopt;
    // The command name is in parentheses and may hold blanks.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // The search runs from the right because the name may itself contain a parenthesis. In "42 (a)
    // b) S 1 42" the last one is at index 8, so the fields start at index 10 with the state S.
    std::istringstream rest(text.substr(close + 2));
    Stat s;
    rest >> s.state >> s.ppid >> s.pgrp;
    return s;
}

std::vector<pid_t> all_pids() {
    std::vector<pid_t> out;
    std::error_code ec;
    // With the error code, a folder that cannot be opened gives an empty loop instead of an
    // exception.
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) out.push_back(std::stoi(name));
    }
    return out;
}

}  // namespace

void ProcessTest::SetUp() {
    IsolatedHomeTest::SetUp();
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
}

void ProcessTest::TearDown() {
    // Kill and reap whatever is left; orphans keep coming back to us until
    // none is left.
    for (int round = 0; round < 50; ++round) {
        bool any = false;
        for (pid_t pid : all_pids()) {
            const auto s = read_stat(pid);
            // Only direct children are touched, as waitpid cannot reap others and unrelated
            // processes must not be killed.
            if (!s || s->ppid != ::getpid()) continue;
            any = true;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (!any) break;
    }
    IsolatedHomeTest::TearDown();
}

ProcessGuard::~ProcessGuard() { reset(-1); }

void ProcessGuard::reset(pid_t pid) {
    // A stored status means the process was already reaped and its pid may belong to someone else
    // by now. The check for a positive pid matters too, as kill with -1 signals every process it
    // may reach.
    if (pid_ > 0 && !status_) {
        // The group is killed only when the child leads it; a child still in the test's own group
        // is killed alone.
        if (::getpgid(pid_) == pid_) ::killpg(pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_ = pid;
    status_.reset();
}

std::optional<int> ProcessGuard::wait_for(std::chrono::milliseconds timeout) {
    // A process can be reaped only once, so the status is kept for later calls. After a timeout
    // nothing is stored and the caller may wait again.
    if (!status_) status_ = orvane::testing::wait_status(pid_, timeout);
    return status_;
}

bool alive(pid_t pid) {
    const auto s = read_stat(pid);
    return s && s->state != 'Z' && s->state != 'X';
}

std::vector<pid_t> group_members(pid_t pgid) {
    std::vector<pid_t> out;
    for (pid_t pid : all_pids()) {
        const auto s = read_stat(pid);
        if (s && s->pgrp == pgid && s->state != 'Z' && s->state != 'X') out.push_back(pid);
    }
    return out;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the clock, so one that already holds succeeds even with a
    // zero timeout.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

bool ended_by(const std::optional<int>& status, int signal) {
    // A normal exit with code 137 does not count as SIGKILL; the process must really have died
    // from the signal.
    return status && WIFSIGNALED(*status) && WTERMSIG(*status) == signal;
}

long long millis(std::chrono::steady_clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

int free_port() { return orvane::testing::free_loopback_port(); }

pid_t fork_child(const std::function<int()>& body) {
    // Buffered output would otherwise be copied into the child and printed twice.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    int rc = 1;
    try {
        rc = body();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "child failed: %s\n", e.what());
    } catch (...) {
    }
    // _exit skips the stdio flush, so it is done by hand. It also skips exit handlers and the
    // destructors of the objects copied from the test, which would clean up things the parent
    // still uses.
    std::fflush(nullptr);
    ::_exit(rc);
}

std::vector<pid_t> read_pids(int fd, std::size_t count, std::chrono::milliseconds timeout) {
    std::vector<pid_t> out;
    std::string buffer;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Timeout, end of stream or an error ends the loop early, so callers must check the size. One
    // read may also bring more lines than asked for, and these are returned too.
    while (out.size() < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char c[64];
        const ssize_t n = ::read(fd, c, sizeof c);
        if (n <= 0) break;
        buffer.append(c, static_cast<std::size_t>(n));
        // A read can stop in the middle of a number: "12\n3" followed by "4\n" gives 12 and then
        // 34, because the rest stays in the buffer.
        for (auto nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n')) {
            out.push_back(std::stoi(buffer.substr(0, nl)));
            buffer.erase(0, nl + 1);
        }
    }
    return out;
}

void write_pid(int fd, pid_t pid) {
    // Number and newline go out in one write, which a pipe keeps whole at this size, so lines of
    // several writers do not mix.
    const std::string line = std::to_string(pid) + "\n";
    [[maybe_unused]] const ssize_t n = ::write(fd, line.data(), line.size());
}

std::map<int, std::string> open_fds(pid_t pid) {
    std::map<int, std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code link_ec;
        out[std::stoi(e.path().filename().string())] = fs::read_symlink(e.path(), link_ec).string();
    }
    return out;
}

std::map<int, std::string> read_fd_record(const fs::path& file) {
    std::map<int, std::string> out;
    std::ifstream in(file);
    int fd = 0;
    std::string target;
    while (in >> fd >> target) out[fd] = target;
    return out;
}

std::string fake_whisper_server() { return orvane::testing::built_program("fake-whisper-server").string(); }

Pipe::Pipe() {
    int fds[2];
    // Forked children inherit both ends, but programs they execute do not, unless an end is passed
    // on explicitly.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    read_end = fds[0];
    write_end = fds[1];
}

Pipe::~Pipe() {
    if (read_end >= 0) ::close(read_end);
    close_write();
}

void Pipe::close_write() {
    if (write_end >= 0) ::close(write_end);
    // The reset makes a second call harmless and stops the destructor from closing a number that
    // may have been reused.
    write_end = -1;
}

}  // namespace orvane::bootstrap::test
