#pragma once
// A one-shot timer on a thread of its own that can be cancelled before it
// fires. The owner joins it: the destructor cancels and joins, so the body
// never runs after its owner has gone. An exception of the body is logged
// and ends only that run.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace orvane::voicebot {

class OneShotTimer {
public:
    OneShotTimer() = default;
    ~OneShotTimer();
    OneShotTimer(const OneShotTimer&) = delete;
    OneShotTimer& operator=(const OneShotTimer&) = delete;

    // Runs `body` once `delay_seconds` have passed unless cancelled before.
    // Only the first start counts.
    void start(double delay_seconds, std::function<void()> body);
    // No effect once the body has begun or after an earlier cancel.
    void cancel();
    // Waits until the timer thread has ended (at once when never started).
    void join();
    // The body has begun.
    bool fired() const;

private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    bool started_ = false;
    bool cancelled_ = false;
    bool fired_ = false;
    std::mutex join_lock_;
    std::thread thread_;
};

}  // namespace orvane::voicebot
