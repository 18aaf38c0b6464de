#pragma once
// The whisper engine: one whisper server for one set of VAD settings, started
// on demand under the engine lock and reported by the status routes.
//
// Every caller that needs transcription calls ensure_engine_ready() first; it
// returns once the internal server answers on internal_whisper_base_url()
// (whisper_process.h), whose POST /inference takes the multipart request.
#include "speech_server/config.h"
#include "speech_server/download.h"
#include "speech_server/json_body.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace orvane::bootstrap {
class PortLease;
}

namespace orvane::speech_server {

// A launched whisper process (on Linux its supervisor).
class WhisperProcess {
public:
    virtual ~WhisperProcess() = default;
    // Non-blocking: whether the process has ended.
    virtual bool has_exited() = 0;
    // Asks it to end and waits for it, forcing it when it does not; may throw.
    virtual void stop() = 0;
    // The exit code (minus the signal for a signal) once it has ended.
    virtual std::optional<int> exit_status() { return std::nullopt; }
};

struct EngineStatus {
    bool ready = false;
    bool loading = false;
    std::optional<std::string> error;
};

// What the engine start may be told besides the configuration; the defaults
// are production's.
struct EngineOptions {
    // The program run as `<program> --whisper-child <pid> <fd> <command...>`;
    // empty: this very program (basion).
    std::filesystem::path supervisor_program;
    std::chrono::milliseconds probe_interval{100};
    std::chrono::milliseconds probe_timeout{std::chrono::seconds(2)};
    std::chrono::milliseconds terminate_wait{std::chrono::seconds(10)};
    std::chrono::milliseconds kill_wait{std::chrono::seconds(5)};
    std::chrono::milliseconds download_timeout{std::chrono::seconds(120)};
    std::chrono::milliseconds release_lookup_timeout{std::chrono::seconds(30)};
};

class WhisperEngine {
public:
    // An engine that can only report: `probe` answers whether the internal
    // whisper server responds (asked only while a launched process runs);
    // ensure_engine_ready() throws.
    explicit WhisperEngine(std::function<bool()> probe = {});
    // An engine that starts the whisper server of `config`.
    WhisperEngine(ServerConfig config, EngineOptions options);
    ~WhisperEngine();
    WhisperEngine(const WhisperEngine&) = delete;
    WhisperEngine& operator=(const WhisperEngine&) = delete;

    // Under the engine lock: normalises `vad_config`, keeps the running server
    // when it still runs, answers and was started for the same signature, else
    // (re)starts it: port lease, program and model downloads, supervisor
    // launch, readiness wait. Returns the normalised settings. A failed start
    // stores its message as the status error, stops everything it began, logs
    // "Failed to start whisper.cpp server" and rethrows.
    Json ensure_engine_ready(const Json& vad_config = nullptr);
    // ensure_engine_ready() with the default settings; never throws.
    void preload_engine();

    // A request to the running whisper server, counted from the engine check
    // that admitted it until it is destroyed: a restart for other settings
    // waits for it instead of cutting it off.
    class RequestUse {
    public:
        explicit RequestUse(WhisperEngine* engine) : engine_(engine) {}
        ~RequestUse();
        RequestUse(const RequestUse&) = delete;
        RequestUse& operator=(const RequestUse&) = delete;

    private:
        WhisperEngine* engine_;
    };
    // ensure_engine_ready(vad_config), counting the request that follows
    // before the engine lock is let go, so that no restart comes in between.
    // A running server with the same settings that answers the probe admits
    // it without taking the engine lock.
    std::unique_ptr<RequestUse> begin_request(const Json& vad_config);
    int requests_in_flight();

    // Ready: a process was launched, it has not exited, and the probe answers.
    bool readiness();
    EngineStatus status();
    // The status when it is known without asking the probe (no process, or
    // it has exited), so that a caller that must not block can answer;
    // nullopt when only the probe can tell.
    std::optional<EngineStatus> status_without_probe();

    // Ends the launched process, if any, forgets its signature and releases
    // the port lease. Failures of the termination are logged, never thrown.
    // Takes no engine lock (the shut-down hook calls it during a start).
    void stop_whisper_server();
    // Makes a start under way give up (downloads and the readiness wait end
    // with an error), then stops the server. Later starts fail at once.
    void shutdown();

    // Written by the engine start; read without the start lock.
    void set_process(std::shared_ptr<WhisperProcess> process, std::optional<std::string> signature);
    void set_loading(bool loading);
    void set_ready(bool ready);
    void set_error(std::optional<std::string> error);
    std::optional<std::string> signature();

    // Serialises engine starts; not re-entrant.
    std::mutex engine_lock;

private:
    Json ensure_engine_ready_locked(const Json& vad_config);
    void start_whisper_server(const Json& settings);
    void wait_for_requests_in_flight();
    void check_not_shutting_down() const;
    DownloadContext download_context() const;

    std::optional<ServerConfig> config_;
    EngineOptions options_;
    std::function<bool()> probe_;
    std::atomic<bool> shutting_down_{false};
    std::mutex state_mutex_;
    std::shared_ptr<WhisperProcess> whisper_process_;
    std::unique_ptr<bootstrap::PortLease> whisper_port_lease_;
    bool engine_ready_ = false;
    bool engine_loading_ = false;
    std::optional<std::string> engine_error_;
    std::optional<std::string> engine_signature_;
    int requests_in_flight_ = 0;
    bool restart_pending_ = false;  // a (re)start under the engine lock is under way
    std::condition_variable requests_done_;
};

}  // namespace orvane::speech_server
