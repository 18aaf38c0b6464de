#pragma once
// A backend as the speech server runs one: a forked child of the test that
// takes the port lease and starts the real supervisor (`basion
// --whisper-child`) with fake-whisper-server, detached into its own group and
// with only the lease descriptor passed on. It also holds a stray descriptor
// opened without close-on-exec, which no child may inherit.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "process_helpers.h"

namespace orvane::bootstrap::test {

class StandInBackend {
public:
    StandInBackend(int port, const std::vector<std::string>& extra_server_args);
    ~StandInBackend();

    pid_t backend() const { return backend_.pid(); }
    pid_t supervisor() const { return supervisor_.pid(); }
    int lease_fd() const { return lease_fd_; }
    int stray_fd() const { return stray_fd_; }
    const std::filesystem::path& fd_record() const { return record_; }
    std::filesystem::path lock_file() const;
    // The whisper server once it listens (it has written its descriptors).
    pid_t wait_for_server();

    // The ordinary stop: the backend sends SIGTERM to the supervisor, waits
    // for it, then closes its lease. Returns the supervisor's exit code.
    int stop();
    // The backend dies without a word.
    void kill_backend();
    // The supervisor's wait status once it has been handed to the test.
    std::optional<int> wait_for_supervisor(std::chrono::milliseconds timeout) { return supervisor_.wait_for(timeout); }

private:
    orvane::testing::TempDir dir_;
    std::filesystem::path record_;
    int port_;
    Pipe report_;
    Pipe command_;
    ProcessGuard backend_;
    ProcessGuard supervisor_;
    int lease_fd_ = -1;
    int stray_fd_ = -1;
};

}  // namespace orvane::bootstrap::test
