#pragma once
// An asynchronous lock for tasks that interleave on one thread (the UI
// thread): a task that waits for it suspends instead of blocking the event
// loop. Not re-entrant and without an owner check, so any task may release.
#include <QCoro/QCoroTask>

#include <coroutine>
#include <deque>

namespace orvane::app {

class Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    // Completes once the caller holds the lock.
    QCoro::Task<> acquire();
    // Gives the lock up; on a free lock it does nothing.
    void release();

    bool isLocked() const { return locked_; }

    // Releases on scope exit, so a failing write never leaves the lock held:
    //   co_await lock.acquire(); Mutex::Guard guard(lock);
    class Guard {
    public:
        explicit Guard(Mutex& m) : m_(&m) {}
        ~Guard() {
            if (m_) m_->release();
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        Mutex* m_;
    };

private:
    struct Waiter;
    friend struct Waiter;
    void wake();

    bool locked_ = false;
    std::deque<std::coroutine_handle<>> waiters_;
};

}  // namespace orvane::app
