#include "core/runtime/async_mutex.h"

#include <QTimer>

namespace orvane::app {

// Suspends until release() wakes it; the woken task then looks at the lock again.
struct Mutex::Waiter {
    Mutex& m;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) { m.waiters_.push_back(h); }
    void await_resume() const noexcept {}
};

QCoro::Task<> Mutex::acquire() {
    while (locked_) {
        co_await Waiter{*this};
    }
    locked_ = true;
}

void Mutex::release() {
    if (!locked_) return;
    locked_ = false;
    wake();
}

void Mutex::wake() {
    // Every waiter wakes; the first to run takes the lock and the others wait
    // again. They resume from the event loop, never inside release(), so the
    // releasing task finishes its own step first.
    auto woken = std::move(waiters_);
    waiters_.clear();
    for (auto h : woken) {
        QTimer::singleShot(0, [h] { h.resume(); });
    }
}

}  // namespace orvane::app
