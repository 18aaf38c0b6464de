#pragma once
// The owner of the coroutines an object starts without awaiting them on the
// spot (timer ticks, watcher events, background passes). The owner hands
// each task to spawn(), tells them to wind down through its own stop flag,
// and awaits join() before it goes: no task outlives its owner unseen, and
// none is dropped. A task's error ends up as one "UNCAUGHT ERROR: " line.
#include <QCoro/QCoroTask>

#include <coroutine>
#include <memory>
#include <vector>

namespace orvane::app {

class TaskScope {
public:
    TaskScope();
    // Tasks that still run here are a fault of the owner: they are logged,
    // and whoever awaits join() is let go.
    ~TaskScope();
    TaskScope(const TaskScope&) = delete;
    TaskScope& operator=(const TaskScope&) = delete;

    // Runs `task` to its end under this scope.
    void spawn(QCoro::Task<> task);
    // Tasks that have not finished yet.
    int active() const;
    // Ends once no task of this scope runs (at once when none does). Tasks
    // spawned while it waits are waited for too.
    QCoro::Task<> join();

private:
    struct State {
        int active = 0;
        bool gone = false;
        std::vector<std::coroutine_handle<>> waiters;
        // Resumes the waiters from the event loop, never from inside a finishing task.
        void wake();
    };
    struct Idle;

    static QCoro::Task<> track(QCoro::Task<> task, std::shared_ptr<State> state);

    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace orvane::app
