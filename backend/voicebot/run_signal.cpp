#include "voicebot/run_signal.h"

namespace orvane::voicebot {

void RunSignal::set() {
    {
        std::lock_guard guard(lock_);
        set_.store(true);
    }
    changed_.notify_all();
    // Runs the registered callbacks here, outside the lock.
    source_.request_stop();
}

bool RunSignal::is_set() const { return set_.load(); }

bool RunSignal::wait_until(Clock::time_point deadline, const std::atomic<bool>* also) const {
    std::unique_lock guard(lock_);
    changed_.wait_until(guard, deadline, [&] { return set_.load() || (also != nullptr && also->load()); });
    return set_.load();
}

void RunSignal::wake() const {
    // Taking the lock orders the waker's flag before a waiter's predicate
    // check, so the wake-up cannot be lost.
    { std::lock_guard guard(lock_); }
    changed_.notify_all();
}

}  // namespace orvane::voicebot
