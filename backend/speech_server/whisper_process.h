#pragma once
// The whisper server as a process: its command line, the readiness probe,
// and the launched supervisor with the readers of its output.
#include "speech_server/config.h"
#include "speech_server/engine.h"

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvane::speech_server {

// program --model <model> --host <host> --port <port> --language <lang|auto>
// [--threads <n>]. The engine's VAD settings never reach the command line.
std::vector<std::string> build_whisper_server_args(const ServerConfig& config);

// The internal whisper server's address, "http://127.0.0.1:<port>"; its
// transcription route is POST <base>/inference.
std::string internal_whisper_base_url(const ServerConfig& config);

// GET / on WHISPER_SERVER_HOST:WHISPER_SERVER_PORT, whole reply read and
// dropped: true exactly for status 200. Any failure, also the time limit, is
// false; nothing is logged.
bool check_internal_whisper_server(const ServerConfig& config,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(2));

struct StopTimings {
    std::chrono::milliseconds terminate_wait{std::chrono::seconds(10)};  // after SIGTERM
    std::chrono::milliseconds kill_wait{std::chrono::seconds(5)};        // after SIGKILL to the group
};

// A process started without a shell as leader of its own process group, with
// standard output and error on pipes whose lines go to the server log as
// "<prefix>: <line>". Both pipes are read to their end, so the process never
// blocks on a full pipe.
class SupervisedWhisperProcess : public WhisperProcess {
public:
    // Starts `argv`; `keep_fd` (>= 3, or -1) is the one descriptor passed on.
    SupervisedWhisperProcess(const std::vector<std::string>& argv, int keep_fd, StopTimings timings = {});
    ~SupervisedWhisperProcess() override;
    SupervisedWhisperProcess(const SupervisedWhisperProcess&) = delete;
    SupervisedWhisperProcess& operator=(const SupervisedWhisperProcess&) = delete;

    bool has_exited() override;
    // SIGTERM, up to terminate_wait; then SIGKILL to its group, up to
    // kill_wait more. Throws when it still has not ended.
    void stop() override;

    pid_t pid() const { return pid_; }
    // The exit code, or minus the signal that ended it; nullopt while running.
    std::optional<int> exit_status() override;

private:
    bool wait_exit_until(std::chrono::steady_clock::time_point deadline);
    void stop_readers();

    pid_t pid_ = -1;
    StopTimings timings_;
    std::mutex mutex_;
    std::optional<int> status_;
    std::jthread stdout_reader_;
    std::jthread stderr_reader_;
};

}  // namespace orvane::speech_server
