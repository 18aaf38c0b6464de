#pragma once
// Process plumbing for the backend's tests. Every test that starts processes
// derives from ProcessTest: the test process becomes a subreaper, so orphans
// (a backend whose desktop app was killed, a supervisor whose backend died)
// come back to it, and TearDown kills and reaps every child that is left.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "orvane/testing/isolated_home.h"

namespace orvane::bootstrap::test {

using namespace std::chrono_literals;

class ProcessTest : public orvane::testing::IsolatedHomeTest {
protected:
    void SetUp() override;
    void TearDown() override;
};

// SIGKILLs the process (and its group when it leads one) and reaps it when
// the guard goes away.
class ProcessGuard {
public:
    explicit ProcessGuard(pid_t pid = -1) : pid_(pid) {}
    ~ProcessGuard();
    ProcessGuard(const ProcessGuard&) = delete;
    ProcessGuard& operator=(const ProcessGuard&) = delete;
    pid_t pid() const { return pid_; }
    void reset(pid_t pid);
    // The wait status once the process has exited (reaped), or nothing.
    std::optional<int> wait_for(std::chrono::milliseconds timeout);

private:
    pid_t pid_;
    std::optional<int> status_;
};

// Alive and not a zombie.
bool alive(pid_t pid);
// Live members of a process group.
std::vector<pid_t> group_members(pid_t pgid);
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

int free_port();

// The wait status says the process was ended by `signal`.
bool ended_by(const std::optional<int>& status, int signal);
long long millis(std::chrono::steady_clock::duration d);

// Runs `body` in a forked child that ends with its return value (1 when it
// throws).
pid_t fork_child(const std::function<int()>& body);

// Reads one decimal number per line from a pipe, waiting up to `timeout`.
std::vector<pid_t> read_pids(int fd, std::size_t count, std::chrono::milliseconds timeout);
void write_pid(int fd, pid_t pid);

// Open descriptors of a process: number -> link target.
std::map<int, std::string> open_fds(pid_t pid);
// The "<fd> <target>" lines written by fake-whisper-server --record-fds.
std::map<int, std::string> read_fd_record(const std::filesystem::path& file);

std::string fake_whisper_server();

struct Pipe {
    Pipe();
    ~Pipe();
    int read_end = -1;
    int write_end = -1;
    void close_write();
};

}  // namespace orvane::bootstrap::test
