#pragma once
// The owner of the coroutines an object starts without awaiting them on the
// spot (timer ticks, watcher events, background passes). The owner hands
// each task to spawn(), tells them to wind down through its own stop flag,
// and awaits join() before it goes: no task outlives its owner, and none is
// dropped unseen. A task's error ends up as one "UNCAUGHT ERROR: " line.
#include <QCoro/QCoroTask>
#include <QObject>

namespace orvane::app {

class TaskScope : public QObject {
    Q_OBJECT
public:
    explicit TaskScope(QObject* parent = nullptr);
    // Tasks that still run here are a fault of the owner; they are logged.
    ~TaskScope() override;

    // Runs `task` to its end under this scope.
    void spawn(QCoro::Task<> task);
    // Tasks that have not finished yet.
    int active() const { return active_; }
    // Ends once no task of this scope runs (at once when none does). Tasks
    // spawned while it waits are waited for too.
    QCoro::Task<> join();

signals:
    void idle();

private:
    static QCoro::Task<> track(QCoro::Task<> task, TaskScope* scope);
    void finished();

    int active_ = 0;
};

}  // namespace orvane::app
