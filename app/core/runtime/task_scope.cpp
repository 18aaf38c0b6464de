#include "core/runtime/task_scope.h"

#include <QTimer>

#include <exception>

#include "core/shell/guarded_zone.h"
#include "core/shell/log_console.h"

namespace orvane::app {

struct TaskScope::Idle {
    std::shared_ptr<State> state;
    bool await_ready() const noexcept { return state->gone || state->active == 0; }
    void await_suspend(std::coroutine_handle<> waiter) { state->waiters.push_back(waiter); }
    void await_resume() const noexcept {}
};

void TaskScope::State::wake() {
    std::vector<std::coroutine_handle<>> ready;
    ready.swap(waiters);
    for (std::coroutine_handle<> waiter : ready) QTimer::singleShot(0, [waiter] { waiter.resume(); });
}

TaskScope::TaskScope() = default;

TaskScope::~TaskScope() {
    if (state_->active > 0) {
        customPrint(QStringLiteral("[WARNUNG] %1 Hintergrundaufgabe(n) liefen beim Beenden noch.").arg(state_->active));
    }
    state_->gone = true;
    state_->wake();
}

int TaskScope::active() const { return state_->active; }

void TaskScope::spawn(QCoro::Task<> task) {
    ++state_->active;
    // The tracker starts at once and frees itself when it ends; the count keeps it in view.
    (void)track(std::move(task), state_);
}

QCoro::Task<> TaskScope::track(QCoro::Task<> task, std::shared_ptr<State> state) {
    std::exception_ptr failure;
    try {
        co_await task;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) reportUncaughtError(failure);
    if (--state->active == 0) state->wake();
}

QCoro::Task<> TaskScope::join() {
    const std::shared_ptr<State> state = state_;
    while (!state->gone && state->active > 0) {
        Idle idle{state};
        co_await idle;
    }
}

}  // namespace orvane::app
