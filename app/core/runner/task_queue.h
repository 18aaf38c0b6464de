#pragma once
// The runner's bounded pool of workers: tasks start in arrival order on the
// lowest free worker id (1 … n) and every worker rests a moment after each
// task before it takes the next. The worker coroutines belong to the owner's
// task scope, which awaits them.
#include <QCoro/QCoroTask>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace orvane::app {

class TaskScope;

class TaskQueue : public std::enable_shared_from_this<TaskQueue> {
public:
    struct Job {
        // Runs on the worker with the given id (from 1).
        std::function<QCoro::Task<>(int workerId)> run;
        // Called instead of run when the queue is shut down first, so the job
        // can give back what it holds.
        std::function<void()> dropped;
    };

    // Fewer than one worker would never start anything; the pool has at least one.
    static std::shared_ptr<TaskQueue> create(int workers, std::chrono::milliseconds pauseAfterTask, TaskScope* owner);

    int workerCount() const { return workers_; }
    void add(Job job);
    // A task is waiting, or a worker is busy (the rest after a task counts as busy).
    bool hasPendingTasks() const;
    // Drops every waiting task (telling each through `dropped`); running tasks
    // go on, without the rest after them.
    void shutdown();

private:
    TaskQueue(int workers, std::chrono::milliseconds pause, TaskScope* owner);
    void processQueue();
    QCoro::Task<> runOnWorker(std::shared_ptr<TaskQueue> self, int workerId, Job job);

    int workers_;
    std::chrono::milliseconds pause_;
    std::vector<int> freeIds_;
    std::deque<Job> pending_;
    TaskScope* owner_;
    bool shutDown_ = false;
};

}  // namespace orvane::app
