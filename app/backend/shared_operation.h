#pragma once
// A single-flight operation: the first caller starts the work, later callers
// that come while it runs wait for the same run and see its error.
#include <QCoro/QCoroTask>

#include <coroutine>
#include <exception>
#include <memory>
#include <vector>

namespace orvane::app::backend {

class SharedOperation {
public:
    // True while a run has not ended.
    bool running() const { return state_ && !state_->done; }
    // Starts `work` unless a run is in progress (then `work` is dropped
    // unstarted: the caller builds it lazily through `make`). The returned
    // task ends with the run; `runner` receives the task that drives it.
    template <typename Make, typename Spawn>
    QCoro::Task<> join(Make make, Spawn spawn) {
        if (!running()) {
            state_ = std::make_shared<State>();
            spawn(drive(make(), state_));
        }
        return wait(state_, true);
    }
    // Ends once the current run (if any) has ended; its error is not passed on.
    QCoro::Task<> settle() { return wait(state_, false); }

private:
    struct State {
        bool done = false;
        std::exception_ptr error;
        std::vector<std::coroutine_handle<>> waiters;
    };
    struct Awaiter {
        std::shared_ptr<State> state;
        bool await_ready() const noexcept { return state->done; }
        void await_suspend(std::coroutine_handle<> h) { state->waiters.push_back(h); }
        void await_resume() const noexcept {}
    };
    static QCoro::Task<> drive(QCoro::Task<> work, std::shared_ptr<State> state);
    static QCoro::Task<> wait(std::shared_ptr<State> state, bool rethrow);

    std::shared_ptr<State> state_;
};

}  // namespace orvane::app::backend
