#pragma once
// A flag that one thread sets once and others wait for, with a bound. Setting
// it orders the setter's earlier writes before a waiter's later reads.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace orvane::dialog::transcription {

class OneShotEvent {
public:
    void set() {
        {
            std::lock_guard guard(mutex_);
            set_ = true;
        }
        changed_.notify_all();
    }

    // True when the event was set within `limit`.
    bool wait_for(std::chrono::milliseconds limit) const {
        std::unique_lock guard(mutex_);
        return changed_.wait_for(guard, limit, [this] { return set_; });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool set_ = false;
};

}  // namespace orvane::dialog::transcription
