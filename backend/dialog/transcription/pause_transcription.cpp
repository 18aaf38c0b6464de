#include "dialog/transcription/pause_transcription.h"

#include "dialog/transcription/one_shot_event.h"
#include "dialog/transcription/stderr_logger.h"
#include "dialog/threads/background_threads.h"

#include <cstdint>
#include <exception>
#include <mutex>
#include <utility>

namespace orvane::dialog::transcription {
namespace {

struct Job {
    std::uint64_t generation = 0;
    std::string audio;
    OneShotEvent done;
    // Written by the worker before `done` is set; read only after it.
    std::optional<std::string> text;
    std::exception_ptr error;
};

}  // namespace

struct PauseTranscription::State {
    TranscribeFn transcribe;
    ReportErrorFn report_error;
    std::chrono::milliseconds result_timeout{0};
    dialog::threads::BackgroundThreads* threads = nullptr;
    // Guards the four fields below and is held only for that bookkeeping.
    std::mutex lock;
    std::uint64_t generation = 0;
    std::shared_ptr<Job> job;      // the newest job; the one `result` answers for
    bool running = false;          // a worker runs or is being started
    std::shared_ptr<Job> pending;  // the job the worker takes up next
};

namespace {

using State = PauseTranscription::State;

void log_failure(const std::exception_ptr& error) {
    logger()->error("Vorabtranskription fehlgeschlagen\n{}", describe_error(error));
}

// The job's error goes to `report_error`, or without one to the log.
void report(const State& s, const std::exception_ptr& error) {
    if (!s.report_error) {
        log_failure(error);
        return;
    }
    try {
        s.report_error(error);
    } catch (...) {
        // The worker goes on: a waiting job still runs and the next pause
        // still finds no worker marked as running.
        logger()->error("Fehlerbericht der Vorabtranskription fehlgeschlagen: {}",
                        describe_error(std::current_exception()));
    }
}

void fail(Job& job, const std::exception_ptr& error) {
    job.error = error;
    job.done.set();
}

// Never throws; "done" is set on every way out.
void run_job(const State& s, Job& job) noexcept {
    try {
        job.text = s.transcribe(job.audio);
    } catch (...) {
        job.text.reset();
        job.error = std::current_exception();
        try {
            report(s, job.error);
        } catch (...) {
            // Logging itself failed; the job still ends.
        }
    }
    job.done.set();
}

// Takes the waiting job; without one, the worker stops counting as running.
std::shared_ptr<Job> take_next(State& s) {
    std::lock_guard guard(s.lock);
    std::shared_ptr<Job> next = std::move(s.pending);
    s.pending.reset();
    if (!next) s.running = false;
    return next;
}

void start_worker(const std::shared_ptr<State>& state, std::shared_ptr<Job> first) {
    try {
        state->threads->start(kPauseThreadName, [state, first] {
            for (std::shared_ptr<Job> current = first; current; current = take_next(*state)) {
                run_job(*state, *current);
            }
        });
    } catch (...) {
        // No worker will run these jobs: they count as failed, and the next
        // pause starts a worker again.
        const std::exception_ptr error = std::current_exception();
        for (std::shared_ptr<Job> job = std::move(first); job; job = take_next(*state)) fail(*job, error);
        throw;
    }
}

}  // namespace

PauseTranscription::PauseTranscription(TranscribeFn transcribe, ReportErrorFn report_error,
                                       PauseTranscriptionOptions options)
    : state_(std::make_shared<State>()) {
    state_->transcribe = std::move(transcribe);
    state_->report_error = std::move(report_error);
    state_->result_timeout = options.result_timeout;
    state_->threads = options.threads ? options.threads : &dialog::threads::dialog_threads();
}

PauseTranscription::~PauseTranscription() = default;

void PauseTranscription::pause(std::string_view audio) {
    // The copy comes first: when it fails, nothing has changed.
    auto job = std::make_shared<Job>();
    job->audio.assign(audio);
    {
        std::lock_guard guard(state_->lock);
        job->generation = state_->generation;
        state_->job = job;
        if (state_->running) {
            state_->pending = job;  // an older waiting job is dropped and never runs
            return;
        }
        state_->running = true;
    }
    start_worker(state_, std::move(job));
}

void PauseTranscription::speech() {
    std::lock_guard guard(state_->lock);
    ++state_->generation;
    state_->job.reset();
    state_->pending.reset();
}

std::optional<std::string> PauseTranscription::result() {
    std::shared_ptr<Job> job;
    {
        std::lock_guard guard(state_->lock);
        if (state_->job && state_->job->generation == state_->generation) job = state_->job;
    }
    if (!job) return std::nullopt;
    if (!job->done.wait_for(state_->result_timeout)) {
        logger()->warn("Vorabtranskription nach {} ms nicht fertig; die Äußerung wird neu transkribiert",
                       state_->result_timeout.count());
        return std::nullopt;
    }
    if (job->error) return std::nullopt;
    return job->text;
}

}  // namespace orvane::dialog::transcription
