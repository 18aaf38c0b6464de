#pragma once
// The stop signal of one run of the bot: a manual-reset event. Every start
// makes a fresh one and the threads of that run keep theirs, so a later
// start can never clear the stop of a run that is still winding down.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace orvane::voicebot {

class RunSignal {
public:
    using Clock = std::chrono::steady_clock;

    void set();
    bool is_set() const;
    // Waits until the signal is set, `*also` turns true (when given) or
    // `deadline` passes. True when the signal is set.
    bool wait_until(Clock::time_point deadline, const std::atomic<bool>* also = nullptr) const;
    bool wait_for(std::chrono::duration<double> timeout, const std::atomic<bool>* also = nullptr) const {
        return wait_until(Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout), also);
    }
    // Wakes every waiter without setting the signal, so that one whose own
    // `also` flag was just raised sees it at once.
    void wake() const;
    // Requested once the signal is set: a blocking step of the run (a
    // request to another server) registers a std::stop_callback on it that
    // ends the step at once.
    std::stop_token token() const { return source_.get_token(); }

private:
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::atomic<bool> set_{false};
    std::stop_source source_;
};

}  // namespace orvane::voicebot
