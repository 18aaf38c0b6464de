/*
 * Keeps one whisper-server process running and lets requests use it while changed settings call
 * for a restart. begin_request admits a request to the running server and counts it, or waits for
 * a start; starts and restarts are made by a single thread in run_starts, which takes the settings
 * last asked for and reports back by raising starts_finished_ and notifying changed_. This shared
 * state is guarded by state_mutex_, which is released during probes, downloads and the stopping of
 * a process. A restart of a server that still answers first waits until the counted requests have
 * ended.
 */
#include "speech_server/engine.h"

#include "speech_server/logging.h"
#include "speech_server/models.h"
#include "speech_server/vad.h"
#include "speech_server/whisper_process.h"
#include "speech_server/whisper_release.h"

#include "port_lease.h"
#include "process_spawn.h"
#include "whisper_supervisor.h"

#include <unistd.h>

#include <exception>
#include <stdexcept>
#include <thread>

namespace orvane::speech_server {
namespace {

// Written as a JSON array, so that an argument containing blanks stays recognisable as one
// argument in the log.
std::string joined(const std::vector<std::string>& args) {
    Json list = Json::array();
    for (const auto& a : args) list.push_back(a);
    return list.dump();
}

}  // namespace

// An engine built this way has no configuration and no start thread: it can report on a process
// given to set_process, but asking it for a start throws std::logic_error.
WhisperEngine::WhisperEngine(std::function<bool()> probe) : probe_(std::move(probe)) {}

WhisperEngine::WhisperEngine(ServerConfig config, EngineOptions options)
    : config_(std::move(config)), options_(std::move(options)) {
    probe_ = [this] { return check_internal_whisper_server(*config_, options_.probe_timeout); };
    // Started last, because run_starts reads config_ and probe_ straight away. The thread and the
    // probe both hold this object's address, so the engine must stay where it was built.
    starter_ = std::thread([this] { run_starts(); });
}

// The thread is joined before the server is stopped; in the other order a start under way could
// still launch a server after the stop.
WhisperEngine::~WhisperEngine() {
    {
        std::lock_guard lock(state_mutex_);
        stopping_ = true;
        shutting_down_ = true;  // a start under way gives up
    }
    changed_.notify_all();
    if (starter_.joinable()) starter_.join();
    stop_whisper_server();
}

// The shared pointer is copied under the lock and used after it, so the process object survives a
// stop meanwhile, and a slow probe does not hold up other callers.
bool WhisperEngine::readiness() {
    std::shared_ptr<WhisperProcess> process;
    {
        std::lock_guard lock(state_mutex_);
        process = whisper_process_;
    }
    if (!process || process->has_exited()) return false;
    return probe_ && probe_();
}

EngineStatus WhisperEngine::status() {
    EngineStatus s;
    // readiness() locks state_mutex_ itself, and that mutex is not recursive, so it has to run
    // before the lock here. The other two fields may therefore be slightly newer than the ready
    // flag.
    s.ready = readiness();
    std::lock_guard lock(state_mutex_);
    s.loading = engine_loading_;
    s.error = engine_error_;
    return s;
}

// With no live process the server cannot be ready, so the stored fields are the whole answer. With
// one, a probe alone could tell, and nullopt says so.
std::optional<EngineStatus> WhisperEngine::status_without_probe() {
    std::lock_guard lock(state_mutex_);
    if (whisper_process_ && !whisper_process_->has_exited()) return std::nullopt;
    EngineStatus s;
    s.loading = engine_loading_;
    s.error = engine_error_;
    return s;
}

// The process is taken out under the lock and stopped outside it, so a second caller finds nothing
// to stop and status calls are not blocked. The stored error stays, which lets start_with record
// its message before calling this.
void WhisperEngine::stop_whisper_server() {
    std::shared_ptr<WhisperProcess> process;
    std::unique_ptr<bootstrap::PortLease> lease;
    {
        std::lock_guard lock(state_mutex_);
        process = std::move(whisper_process_);
        whisper_process_.reset();
        engine_ready_ = false;
        engine_signature_.reset();
    }
    if (process) {
        try {
            process->stop();
        } catch (const std::exception& e) {
            logger()->error("Failed stopping whisper-server: {}", e.what());
        }
    }
    // The lease goes last: the port is free only once the server has ended.
    std::lock_guard lock(state_mutex_);
    // The local lease was declared before this lock, so it is destroyed after the unlock and the
    // port is given back with the mutex free.
    lease = std::move(whisper_port_lease_);
}

// The flag is set before the stop, so a start under way meets it at its next check and gives up.
// Nothing in the engine clears it again: later starts fail. The start thread is left for the
// destructor to join.
void WhisperEngine::shutdown() {
    {
        std::lock_guard lock(state_mutex_);
        shutting_down_ = true;
    }
    changed_.notify_all();
    stop_whisper_server();
}

// Locks state_mutex_, so a RequestUse must not be destroyed by a thread that holds that mutex; it
// would deadlock. The notification wakes a restart waiting for the count to reach zero.
WhisperEngine::RequestUse::~RequestUse() {
    {
        std::lock_guard lock(engine_->state_mutex_);
        --engine_->requests_in_flight_;
    }
    engine_->changed_.notify_all();
}

// The running server admits a request without waiting for anything but its
// probe, so that concurrent requests probe it side by side; a start under
// way admits none.
WhisperEngine::Admission WhisperEngine::admit(const std::string& signature) {
    Admission a;
    std::shared_ptr<WhisperProcess> running;
    {
        std::lock_guard state(state_mutex_);
        if (restart_pending_) {
            a.starting = true;
            return a;
        }
        if (!whisper_process_) return a;
        running = whisper_process_;
        a.same_settings = engine_signature_ == signature;
        // Counted before the probe, so that a restart beginning meanwhile waits for this request
        // instead of stopping the server under it. If the probe fails, the reset below takes the
        // count back.
        ++requests_in_flight_;
        a.use = std::make_unique<RequestUse>(this);
    }
    if (!running->has_exited() && probe_()) {
        std::lock_guard state(state_mutex_);
        engine_ready_ = true;
        engine_loading_ = false;
        engine_error_.reset();
        return a;
    }
    a.use.reset();
    a.same_settings = false;
    return a;
}

// Returns the value starts_finished_ must reach for this ask to be served. With 3 starts finished
// and none under way that is 4; with one under way for other settings it is 5, since start 4
// already took its settings. A newer ask overwrites wanted_, so the last settings win.
std::uint64_t WhisperEngine::ask_for_start_locked(const Json& settings, const std::string& signature, bool at_once) {
    // The start under way was begun for these very settings.
    if (restart_pending_ && starting_signature_ == signature) return starts_finished_ + 1;
    wanted_ = settings;
    start_at_once_ = start_at_once_ || at_once;
    changed_.notify_all();
    // A start under way took its settings before this ask: the next one is this ask's.
    return starts_finished_ + (restart_pending_ ? 2 : 1);
}

void WhisperEngine::wait_for_starts_locked(std::unique_lock<std::mutex>& lock, std::uint64_t count) {
    changed_.wait(lock, [&] { return starts_finished_ >= count || shutting_down_; });
    // Shut-down ends the wait too, so a count not reached means that no start served this caller.
    // If it was reached, the outcome of the latest start counts, and its failure is thrown again
    // in the caller's thread.
    if (starts_finished_ < count) check_not_shutting_down();
    if (last_start_failure_) std::rethrow_exception(last_start_failure_);
}

// Returns once a server runs with these settings or throws why it does not, unlike begin_request,
// which accepts a server with other settings. The settings returned are the normalized ones.
Json WhisperEngine::ensure_engine_ready(const Json& vad_config) {
    if (!config_) throw std::logic_error("this whisper engine has no configuration to start a server with");
    const Json settings = normalize_engine_vad_config(*config_, vad_config);
    const std::string signature = engine_signature_for(*config_, settings);
    Admission running = admit(signature);
    if (running.use && running.same_settings) return settings;
    // No request follows: the restart must not wait for this one.
    const bool answers = running.use != nullptr;
    running.use.reset();
    std::unique_lock lock(state_mutex_);
    check_not_shutting_down();
    // A server that answers is restarted in the restart's time; none, at once.
    wait_for_starts_locked(lock, ask_for_start_locked(settings, signature, !answers && !running.starting));
    return settings;
}

std::unique_ptr<WhisperEngine::RequestUse> WhisperEngine::begin_request(const Json& vad_config) {
    if (!config_) throw std::logic_error("this whisper engine has no configuration to start a server with");
    const Json settings = normalize_engine_vad_config(*config_, vad_config);
    const std::string signature = engine_signature_for(*config_, settings);
    // Goes round again when the state changed between two locks: a start that admit saw has ended,
    // or another one began before this request could be counted.
    for (;;) {
        Admission running = admit(signature);
        std::unique_lock lock(state_mutex_);
        if (running.use) {
            // The settings do not reach the server: it serves this request now.
            if (!running.same_settings) ask_for_start_locked(settings, signature, false);
            return std::move(running.use);
        }
        check_not_shutting_down();
        std::uint64_t count = 0;
        if (restart_pending_) {
            count = starts_finished_ + 1;  // the new server of the start under way
        } else if (running.starting) {
            continue;  // that start ended meanwhile
        } else {
            count = ask_for_start_locked(settings, signature, true);
        }
        wait_for_starts_locked(lock, count);
        // Admitted to the server that start left, before another can begin.
        if (!restart_pending_ && whisper_process_) {
            // Counted under the same lock that the start's end was seen with, so run_starts cannot
            // begin the next start in between. No new probe is made here.
            ++requests_in_flight_;
            return std::make_unique<RequestUse>(this);
        }
    }
}

int WhisperEngine::requests_in_flight() {
    std::lock_guard lock(state_mutex_);
    return requests_in_flight_;
}

// Called during a restart, when no request is admitted; each one in flight
// ends within its own time limit.
void WhisperEngine::wait_for_requests_in_flight() {
    std::unique_lock lock(state_mutex_);
    if (requests_in_flight_ == 0) return;
    logger()->info("Waiting for {} whisper requests in flight before the restart with other VAD settings", requests_in_flight_);
    // The count can only fall here: admit and begin_request both refuse to add a request while
    // restart_pending_ is set. Shut-down ends the wait early.
    changed_.wait(lock, [this] { return requests_in_flight_ == 0 || shutting_down_; });
}

// The engine's thread: every start and restart, one at a time, each with the
// settings asked for last, as they stand when it begins.
void WhisperEngine::run_starts() {
    const auto interval = std::chrono::seconds(config_->WHISPER_RESTART_INTERVAL_S);
    for (;;) {
        try {
            Json settings;
            {
                std::unique_lock lock(state_mutex_);
                for (;;) {
                    if (stopping_) return;
                    if (wanted_) {
                        const bool answers_now = whisper_process_ && !whisper_process_->has_exited() && engine_ready_;
                        const bool unchanged = engine_signature_ == engine_signature_for(*config_, *wanted_);
                        // A restart waits for its time just when a server answers with other
                        // settings and nobody asked for haste. With an interval of 5 s and the
                        // last start ended at second 100, an ask at 102 begins at 105. Unchanged
                        // settings need no delay, since start_whisper_server then keeps a server
                        // that answers.
                        if (start_at_once_ || !answers_now || unchanged || shutting_down_ || Clock::now() >= next_restart_at_) break;
                        // A notification also ends this wait, and the conditions are judged
                        // afresh, so a newer ask or an urgent one takes effect at once.
                        changed_.wait_until(lock, next_restart_at_);
                    } else {
                        changed_.wait(lock);
                    }
                }
                settings = std::move(*wanted_);
                // Moving the value out leaves the optional engaged, so without the reset the loop
                // would see another ask and start again.
                wanted_.reset();
                start_at_once_ = false;
                restart_pending_ = true;
                starting_signature_ = engine_signature_for(*config_, settings);
            }
            std::exception_ptr failure;
            try {
                start_with(settings);
            } catch (...) {
                failure = std::current_exception();
            }
            {
                // The flag, the counter, the failure and the next time change under one lock, so a
                // woken waiter sees them together. The interval runs from the end of a start,
                // failed ones included.
                std::lock_guard lock(state_mutex_);
                restart_pending_ = false;
                starting_signature_.reset();
                ++starts_finished_;
                last_start_failure_ = failure;
                next_restart_at_ = Clock::now() + interval;
            }
            changed_.notify_all();
        } catch (const std::exception& e) {
            // An exception leaving the thread's function would end the whole process, so it is
            // logged and the loop goes on.
            logger()->error("Whisper start thread caught an error: {}", e.what());
        } catch (...) {
            logger()->error("Whisper start thread caught an unknown error");
        }
    }
}

// The flag is atomic, as its use as a download's cancel flag shows, so this may be called with or
// without state_mutex_.
void WhisperEngine::check_not_shutting_down() const {
    if (shutting_down_) throw std::runtime_error("Der Sprachserver wird beendet; whisper-server wird nicht gestartet.");
}

DownloadContext WhisperEngine::download_context() const {
    DownloadContext context;
    context.operation_timeout = options_.download_timeout;
    context.release_lookup_timeout = options_.release_lookup_timeout;
    // Points at the engine's own flag, so shut-down can also interrupt a download; the context
    // must not outlive the engine.
    context.cancel = &shutting_down_;
    return context;
}

void WhisperEngine::start_whisper_server(const Json& settings) {
    const ServerConfig& config = *config_;
    const std::string desired = engine_signature_for(config, settings);

    std::shared_ptr<WhisperProcess> running;
    {
        std::lock_guard lock(state_mutex_);
        running = whisper_process_;
    }
    const bool alive = running && !running->has_exited();
    // signature() takes state_mutex_ itself, so it is called with the mutex free.
    const bool same = signature() == desired;
    const bool answers = alive && probe_();
    if (answers && same) {
        std::lock_guard lock(state_mutex_);
        engine_ready_ = true;
        engine_loading_ = false;
        engine_error_.reset();
        return;
    }
    // A server that answers is restarted only for other settings: what it
    // is transcribing still gets its answer. One that died or hangs cannot
    // give one, so its requests are not waited for.
    if (answers) wait_for_requests_in_flight();

    // The old server has to end and its port lease be returned before acquire_whisper_port below
    // asks for a port again.
    stop_whisper_server();
    {
        std::lock_guard lock(state_mutex_);
        engine_loading_ = true;
        engine_ready_ = false;
        engine_error_.reset();
    }
    try {
        check_not_shutting_down();
        // Held here until the launched process is recorded beside it, so that a
        // stop from the shut-down hook never closes a descriptor that is
        // about to be handed to the supervisor.
        auto lease = std::make_unique<bootstrap::PortLease>(bootstrap::acquire_whisper_port(static_cast<int>(config.WHISPER_SERVER_PORT)));
        // Read now because the lease is moved into the engine further down, while the descriptor
        // number is still needed for the command and the process.
        const int lease_fd = lease->fd();
        const DownloadContext context = download_context();
        ensure_whisper_server_binary(config, context);
        ensure_model_file(config, context);
        // The downloads can take long; a shut-down during them must not be followed by a launch.
        check_not_shutting_down();

        const std::vector<std::string> args = build_whisper_server_args(config);
        logger()->info("Starting whisper.cpp server commandArgs={}", joined(args));
        const std::filesystem::path program =
            options_.supervisor_program.empty() ? std::filesystem::path(bootstrap::current_program_path()) : options_.supervisor_program;
        const auto command = bootstrap::whisper_supervisor_command(program, ::getpid(), lease_fd, args);
        auto process = std::make_shared<SupervisedWhisperProcess>(
            command, lease_fd, StopTimings{options_.terminate_wait, options_.kill_wait});
        {
            std::lock_guard lock(state_mutex_);
            // Process, signature and lease are stored together, so a stop from another thread
            // finds either all three or none.
            whisper_process_ = process;
            engine_signature_ = desired;
            whisper_port_lease_ = std::move(lease);
        }

        // The time limit starts after the launch, so downloads do not use it up.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(config.WHISPER_SERVER_STARTUP_TIMEOUT_S);
        while (std::chrono::steady_clock::now() < deadline) {
            check_not_shutting_down();
            // Looked at before each probe, so a server that dies while loading is reported with
            // its exit code at once instead of after the full time limit.
            if (process->has_exited()) {
                throw std::runtime_error("whisper-server exited during startup with code " +
                                         std::to_string(process->exit_status().value_or(-1)));
            }
            if (probe_()) {
                {
                    std::lock_guard lock(state_mutex_);
                    engine_ready_ = true;
                    engine_loading_ = false;
                }
                logger()->info("whisper.cpp server ready model={}", config.MODEL_NAME);
                return;
            }
            std::this_thread::sleep_for(options_.probe_interval);
        }
        throw std::runtime_error("whisper-server did not become ready in time");
    } catch (const std::exception&) {
        stop_whisper_server();
        throw;
    }
}

void WhisperEngine::start_with(const Json& settings) {
    try {
        start_whisper_server(settings);
    } catch (const std::exception& e) {
        {
            std::lock_guard state(state_mutex_);
            engine_loading_ = false;
            // Stored for the status calls; the exception goes on to run_starts, which passes it to
            // the waiting callers.
            engine_error_ = e.what();
        }
        stop_whisper_server();
        logger()->error("Failed to start whisper.cpp server: {}", e.what());
        throw;
    }
    set_error(std::nullopt);
}

// Content with a server that answers under other settings: their restart is then asked for but not
// waited for. It blocks just when no server can take a request.
void WhisperEngine::ensure_engine_answers(const Json& vad_config) {
    // Admitted and let go: no request follows.
    begin_request(vad_config).reset();
}

void WhisperEngine::preload_engine() {
    try {
        // Without a configuration a null is passed, and ensure_engine_ready throws before reading
        // it; the handler below swallows that as well.
        ensure_engine_ready(config_ ? config_->DEFAULT_ENGINE_VAD_CONFIG : Json(nullptr));
    } catch (const std::exception&) {
        // Already logged and stored for the status routes.
    }
}

// Replaces the record alone: the former process gets no stop() call here, and the ready flag and
// the port lease stay as they were.
void WhisperEngine::set_process(std::shared_ptr<WhisperProcess> process, std::optional<std::string> signature) {
    std::lock_guard lock(state_mutex_);
    whisper_process_ = std::move(process);
    engine_signature_ = std::move(signature);
}

void WhisperEngine::set_loading(bool loading) {
    std::lock_guard lock(state_mutex_);
    engine_loading_ = loading;
}

void WhisperEngine::set_ready(bool ready) {
    std::lock_guard lock(state_mutex_);
    engine_ready_ = ready;
}

void WhisperEngine::set_error(std::optional<std::string> error) {
    std::lock_guard lock(state_mutex_);
    engine_error_ = std::move(error);
}

std::optional<std::string> WhisperEngine::signature() {
    std::lock_guard lock(state_mutex_);
    return engine_signature_;
}

}  // namespace orvane::speech_server
