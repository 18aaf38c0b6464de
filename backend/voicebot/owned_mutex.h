#pragma once
// A plain, non-reentrant mutex that knows which thread holds it. Taking it
// again on the thread that already holds it throws std::logic_error at once
// instead of waiting forever: a callback that runs inside a synthesis (an
// `emit`, a cancellation test, an engine hook) and starts another synthesis
// of the same manager would otherwise hang the call for good.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace orvane::voicebot {

class OwnedMutex {
public:
    // `name` goes into the error text: which lock was taken twice.
    explicit OwnedMutex(std::string name) : name_(std::move(name)) {}
    OwnedMutex(const OwnedMutex&) = delete;
    OwnedMutex& operator=(const OwnedMutex&) = delete;

    // Lockable, so std::lock_guard and std::unique_lock work with it.
    void lock();
    bool try_lock();
    void unlock();

    // Whether the calling thread holds the lock.
    bool held_by_this_thread() const { return owner_.load(std::memory_order_acquire) == std::this_thread::get_id(); }

private:
    void refuse_reentry() const;

    const std::string name_;
    std::mutex mutex_;
    // Only the holder writes its own id here, so reading our own id back
    // means we hold the lock; any other value means we do not.
    std::atomic<std::thread::id> owner_{};
};

}  // namespace orvane::voicebot
