#pragma once
// The whisper engine: one whisper server for one set of VAD settings, started
// on demand and reported by the status routes.
//
// Every caller that needs transcription calls ensure_engine_ready() or
// begin_request() first; they return once the internal server answers on
// internal_whisper_base_url() (whisper_process.h), whose POST /inference
// takes the multipart request.
//
// Starts and restarts are the engine's own thread's, one at a time. A caller
// asks for settings; the next start takes the settings last asked for as
// they stand when it begins, so asks that come while one start waits or
// runs share it. A restart of a server that answers, for other settings,
// begins no sooner than WHISPER_RESTART_INTERVAL_S after the previous start
// ended; a server that is not there or does not answer is started at once.
// A restart lets the requests in flight finish on the old server first;
// requests that come during a start wait for the new one. The VAD settings
// never reach the server, so a request for other settings is served by the
// running server at once, and the restart for them follows in its time.
#include "speech_server/config.h"
#include "speech_server/download.h"
#include "speech_server/json_body.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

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

    // Normalises `vad_config`; returns at once when the running server answers
    // and was started for the same signature, else asks for a start with
    // these settings and waits for it: port lease, program and model
    // downloads, supervisor launch, readiness wait. Returns the normalised
    // settings once that start has ended well (a later ask may have changed
    // the settings it took). A failed start stores its message as the status
    // error, stops everything it began, logs "Failed to start whisper.cpp
    // server", and its failure is thrown to every caller that waited for it.
    Json ensure_engine_ready(const Json& vad_config = nullptr);
    // ensure_engine_ready() with the default settings; never throws.
    void preload_engine();

    // Returns as soon as a whisper server answers: at once when one runs and
    // no start is under way, whatever settings it was started for (a
    // restart for `vad_config` is then asked for and follows in its time);
    // else once the start under way, or one begun at once, has ended. For a
    // client that changes its settings: it holds no thread while restarts
    // wait for their time. Throws what that start failed with.
    void ensure_engine_answers(const Json& vad_config);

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
    // Admits the request that follows to the running server when it answers
    // and no start is under way, whatever settings it was started for (a
    // restart for `vad_config` is then asked for, see above); else waits for
    // the start under way, or asks for one at once, and is admitted to the
    // new server. Throws what a start it waited for failed with.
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
    // with an error), then stops the server. Later starts fail at once, and
    // so do the callers still waiting for one.
    void shutdown();

    // Written by the engine start; read without the start lock.
    void set_process(std::shared_ptr<WhisperProcess> process, std::optional<std::string> signature);
    void set_loading(bool loading);
    void set_ready(bool ready);
    void set_error(std::optional<std::string> error);
    std::optional<std::string> signature();

private:
    using Clock = std::chrono::steady_clock;
    struct Admission {
        std::unique_ptr<RequestUse> use;  // set when admitted to the running server
        bool same_settings = false;       // that server was started for the signature asked
        bool starting = false;            // a start is under way: nothing is admitted
    };
    Admission admit(const std::string& signature);
    // Under state_mutex_: asks for a start with `settings` (at once, or in
    // the restart's time) and returns the count of finished starts to wait for.
    std::uint64_t ask_for_start_locked(const Json& settings, const std::string& signature, bool at_once);
    // Under state_mutex_: waits until `count` starts have finished; throws
    // the failure of the last one, or when the engine shuts down.
    void wait_for_starts_locked(std::unique_lock<std::mutex>& lock, std::uint64_t count);
    void run_starts();
    void start_with(const Json& settings);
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
    bool restart_pending_ = false;  // a start is under way: no request is admitted
    std::optional<std::string> starting_signature_;  // of the start under way
    std::optional<Json> wanted_;    // the settings the next start takes
    bool start_at_once_ = false;    // no server answers: the next start is due now
    std::uint64_t starts_finished_ = 0;
    std::exception_ptr last_start_failure_;  // of the last finished start
    Clock::time_point next_restart_at_{};
    bool stopping_ = false;         // the start thread ends
    // Requests ending, starts asked for and finished, shut-down.
    std::condition_variable changed_;
    std::thread starter_;           // last: it ends before the rest goes
};

}  // namespace orvane::speech_server
