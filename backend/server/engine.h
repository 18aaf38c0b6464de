#pragma once
// State of the whisper engine as the status routes see it. Launching and
// readiness waits build on this class; until a process has been launched the
// engine is simply idle: not ready, not loading, no error.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace hubrin {

// A launched whisper process (on Linux its supervisor).
class WhisperProcess {
public:
    virtual ~WhisperProcess() = default;
    // Non-blocking: whether the process has ended.
    virtual bool has_exited() = 0;
    // Asks it to end and waits for it, forcing it when it does not; may throw.
    virtual void stop() = 0;
};

struct EngineStatus {
    bool ready = false;
    bool loading = false;
    std::optional<std::string> error;
};

class WhisperEngine {
public:
    // `probe` answers whether the internal whisper server responds; it is only
    // asked while a launched process is still running.
    explicit WhisperEngine(std::function<bool()> probe = {});

    // Ready: a process was launched, it has not exited, and the probe answers.
    bool readiness();
    EngineStatus status();
    // The status when it is known without asking the probe (no process, or
    // it has exited), so that a caller that must not block can answer;
    // nullopt when only the probe can tell.
    std::optional<EngineStatus> status_without_probe();

    // Ends the launched process, if any, and forgets its signature. Failures
    // of the termination are logged, never thrown.
    void stop_whisper_server();

    // Written by the engine start; read without the start lock.
    void set_process(std::shared_ptr<WhisperProcess> process, std::optional<std::string> signature);
    void set_loading(bool loading);
    void set_ready(bool ready);
    void set_error(std::optional<std::string> error);
    std::optional<std::string> signature();

    // Serialises engine starts; not re-entrant.
    std::mutex engine_lock;

private:
    std::function<bool()> probe_;
    std::mutex state_mutex_;
    std::shared_ptr<WhisperProcess> whisper_process_;
    bool engine_ready_ = false;
    bool engine_loading_ = false;
    std::optional<std::string> engine_error_;
    std::optional<std::string> engine_signature_;
};

}  // namespace hubrin
