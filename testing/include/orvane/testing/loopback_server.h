#pragma once
// A server program started by a test on a free loopback port and ended by its
// process id when the object goes away.
#include "orvane/testing/loopback_port.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace orvane::testing {

class LoopbackServer {
public:
    // Starts `argv` (see spawn_logged), its output going to `log_file`, and
    // waits until 127.0.0.1:`port` accepts a
    // connection. Throws std::runtime_error with the log's tail when the
    // program exits first or `startup` passes.
    LoopbackServer(std::vector<std::string> argv, std::uint16_t port, const std::filesystem::path& log_file,
                   std::chrono::milliseconds startup = std::chrono::seconds(20));
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::uint16_t port() const { return port_; }
    int pid() const { return pid_; }
    // SIGTERM to the process, SIGKILL after `grace`; waits for it.
    void stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

private:
    int pid_ = -1;
    std::uint16_t port_;
};

}  // namespace orvane::testing
