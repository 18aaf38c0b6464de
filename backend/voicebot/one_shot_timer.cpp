/*
 * One thread waits on a condition variable for the delay or a cancel and runs the body if the
 * delay wins. The flags that settle this race change only under lock_, so a timer is either
 * cancelled or fired, not both.
 */
#include "voicebot/one_shot_timer.h"

#include "voicebot/stderr_logger.h"

#include <chrono>
#include <exception>

namespace orvane::voicebot {

OneShotTimer::~OneShotTimer() {
    // Cancelling first ends a pending wait at once; join alone would sit out the whole delay.
    cancel();
    join();
}

void OneShotTimer::start(double delay_seconds, std::function<void()> body) {
    std::lock_guard guard(lock_);
    if (started_) return;
    started_ = true;
    const auto delay = std::chrono::duration<double>(delay_seconds);
    thread_ = std::thread([this, delay, body = std::move(body)] {
        try {
            {
                std::unique_lock wait(lock_);
                // The predicate is tested before waiting, so a cancel made before start also stops
                // the body.
                if (changed_.wait_for(wait, delay, [this] { return cancelled_; })) return;
                fired_ = true;
            }
            // lock_ is released by now, so the body can call fired() or cancel() without deadlock.
            body();
        } catch (const std::exception& e) {
            logger()->error("Zeitgeber-Aufgabe fehlgeschlagen: {}", e.what());
        } catch (...) {
            logger()->error("Zeitgeber-Aufgabe fehlgeschlagen.");
        }
    });
}

void OneShotTimer::cancel() {
    {
        std::lock_guard guard(lock_);
        if (fired_) return;
        cancelled_ = true;
    }
    changed_.notify_all();
}

void OneShotTimer::join() {
    std::lock_guard guard(join_lock_);
    if (thread_.joinable()) thread_.join();
}

bool OneShotTimer::fired() const {
    std::lock_guard guard(lock_);
    return fired_;
}

}  // namespace orvane::voicebot
