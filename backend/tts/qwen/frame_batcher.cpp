/*
 * Merges the frame requests of several threads into shared steps run by one background thread.
 * run() queues a pointer and sleeps until its request is marked delivered; serve() gathers the
 * queue, calls step_ without the lock, then delivers finished requests and carries the others into
 * the next step. mutex_ guards the queue and flags, arrived_ wakes the stepping thread and
 * finished_ wakes the callers. When serve() ends, by stop or by error, loop() fails whatever is
 * still queued.
 */
#include "tts/qwen/frame_batcher.h"

#include <pthread.h>

#include <algorithm>
#include <stdexcept>

#include <spdlog/spdlog.h>

namespace orvane::tts::qwen {

using Clock = std::chrono::steady_clock;

FrameBatcher::FrameBatcher(Step step, StepObserver observer)
    : step_(std::move(step)), observer_(std::move(observer)) {}

FrameBatcher::~FrameBatcher() {
    {
        const std::lock_guard lock(mutex_);
        stop_ = true;
    }
    arrived_.notify_all();
    // Joined after the lock is released, since loop() needs mutex_ to finish. Without any run()
    // call there is no thread to join.
    if (thread_.joinable()) thread_.join();
}

void FrameBatcher::run(FrameRequest& request) {
    request.delivered = false;
    std::unique_lock lock(mutex_);
    if (stop_ || ended_) throw std::runtime_error("MLX-TTS: Schritt-Thread beendet.");
    if (!thread_.joinable()) {
        thread_ = std::thread([this] { loop(); });
        ::pthread_setname_np(thread_.native_handle(), "tts-step");
    }
    // Only the address is queued; the wait below keeps the caller's object alive until the batcher
    // is done with it.
    waiting_.push_back(&request);
    arrived_.notify_all();
    finished_.wait(lock, [&] { return request.delivered; });
}

int FrameBatcher::waiting() const {
    const std::lock_guard lock(mutex_);
    return static_cast<int>(waiting_.size());
}

void FrameBatcher::loop() {
    try {
        serve();
    } catch (const std::exception& e) {
        spdlog::error("MLX-TTS: Schritt-Thread beendet: {}", e.what());
    } catch (...) {
        spdlog::error("MLX-TTS: Schritt-Thread durch unbekannten Fehler beendet.");
    }
    // Whoever waits for a frame must not wait for ever.
    const std::lock_guard lock(mutex_);
    // Set under the same lock as the clearing below, so a later run() throws instead of queueing a
    // request that nobody would serve.
    ended_ = true;
    for (std::vector<FrameRequest*>* list : {&waiting_, &carried_}) {
        for (FrameRequest* r : *list) {
            r->error = std::make_exception_ptr(std::runtime_error("MLX-TTS: Schritt-Thread beendet."));
            r->delivered = true;
        }
        list->clear();
    }
    finished_.notify_all();
}

void FrameBatcher::serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
        arrived_.wait(lock, [&] { return stop_ || !waiting_.empty() || !carried_.empty(); });
        if (stop_) return;
        const Clock::time_point gather_start = Clock::now();
        // The utterances of the last step usually ask again within a fraction
        // of a millisecond; one that does not come within the grace (waiting
        // for text, for its first chunk, or ended) is left for the next step.
        const auto grace = std::clamp<Clock::duration>(last_step_ / 8, kGatherMin, kGatherMax);
        // A last step of 40 ms gives 5 ms of grace; 8 ms gives 1, raised to 2; 200 ms gives 25,
        // cut to 10.
        const Clock::time_point deadline = gather_start + grace;
        // An empty expected_ counts as all here, so the very first step starts without a grace
        // wait.
        const auto all_here = [&] {
            return std::all_of(expected_.begin(), expected_.end(), [&](const void* cache) {
                return std::any_of(waiting_.begin(), waiting_.end(),
                                   [&](const FrameRequest* r) { return r->cache == cache; });
            });
        };
        while (!stop_ && !all_here() && Clock::now() < deadline) arrived_.wait_until(lock, deadline);
        if (stop_) return;
        std::vector<FrameRequest*> batch = std::move(carried_);
        carried_.clear();
        batch.insert(batch.end(), waiting_.begin(), waiting_.end());
        waiting_.clear();
        expected_.clear();
        // Released for the step, so that other threads can queue requests while it runs.
        lock.unlock();

        const Clock::time_point started = Clock::now();
        try {
            step_(batch);
        } catch (...) {
            for (FrameRequest* r : batch) {
                // Requests that finished before the throw keep their frame or their own error.
                if (!r->finished()) r->error = std::current_exception();
            }
        }
        const Clock::time_point ended = Clock::now();
        last_step_ = ended - started;
        const int utterances = static_cast<int>(batch.size());

        lock.lock();
        for (FrameRequest* r : batch) {
            if (r->finished()) {
                r->delivered = true;
                // Carried requests are not expected to ask again: they are already in the next
                // batch.
                expected_.insert(r->cache);
            } else {
                carried_.push_back(r);
            }
        }
        finished_.notify_all();
        if (observer_) {
            // The observer runs unlocked, so it can call waiting() without a deadlock.
            lock.unlock();
            try {
                observer_(utterances, std::chrono::duration<double>(ended - gather_start).count());
            } catch (const std::exception& e) {
                spdlog::warn("MLX-TTS: Schrittmessung fehlgeschlagen: {}", e.what());
            }
            lock.lock();
        }
    }
}

}  // namespace orvane::tts::qwen
