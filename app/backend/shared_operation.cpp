#include "backend/shared_operation.h"

#include <QCoreApplication>
#include <QTimer>

namespace orvane::app::backend {

QCoro::Task<> SharedOperation::drive(QCoro::Task<> work, std::shared_ptr<State> state) {
    try {
        co_await work;
    } catch (...) {
        state->error = std::current_exception();
    }
    state->done = true;
    // Waiters resume from the event loop, never inside the finishing run.
    std::vector<std::coroutine_handle<>> waiters;
    waiters.swap(state->waiters);
    for (auto h : waiters) QTimer::singleShot(0, QCoreApplication::instance(), [h] { h.resume(); });
}

QCoro::Task<> SharedOperation::wait(std::shared_ptr<State> state, bool rethrow) {
    if (!state) co_return;
    // A named awaiter: GCC 12 mishandles a braced temporary inside co_await.
    Awaiter awaiter{state};
    co_await awaiter;
    if (rethrow && state->error) std::rethrow_exception(state->error);
}

}  // namespace orvane::app::backend
