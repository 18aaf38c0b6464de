#include "core/runner/task_queue.h"

#include <QCoro/QCoroTimer>

#include <algorithm>
#include <exception>

#include "core/runtime/task_scope.h"
#include "core/shell/log_console.h"

namespace orvane::app {

std::shared_ptr<TaskQueue> TaskQueue::create(int workers, std::chrono::milliseconds pauseAfterTask, TaskScope* owner) {
    return std::shared_ptr<TaskQueue>(new TaskQueue(std::max(workers, 1), pauseAfterTask, owner));
}

TaskQueue::TaskQueue(int workers, std::chrono::milliseconds pause, TaskScope* owner)
    : workers_(workers), pause_(pause), owner_(owner) {
    for (int id = 1; id <= workers_; ++id) freeIds_.push_back(id);
}

void TaskQueue::add(Job job) {
    if (shutDown_) {
        if (job.dropped) job.dropped();
        return;
    }
    pending_.push_back(std::move(job));
    processQueue();
}

bool TaskQueue::hasPendingTasks() const {
    return !pending_.empty() || static_cast<int>(freeIds_.size()) < workers_;
}

void TaskQueue::shutdown() {
    shutDown_ = true;
    auto dropped = std::move(pending_);
    pending_.clear();
    for (auto& job : dropped) {
        if (job.dropped) job.dropped();
    }
}

void TaskQueue::processQueue() {
    if (shutDown_ || freeIds_.empty() || pending_.empty()) return;
    const int id = freeIds_.front();
    freeIds_.erase(freeIds_.begin());
    Job job = std::move(pending_.front());
    pending_.pop_front();
    // The worker coroutine keeps the queue alive until it is done; the owner awaits it.
    owner_->spawn(runOnWorker(shared_from_this(), id, std::move(job)));
}

QCoro::Task<> TaskQueue::runOnWorker(std::shared_ptr<TaskQueue> self, int workerId, Job job) {
    std::exception_ptr failure;
    try {
        auto running = job.run(workerId);  // named: GCC 12 mishandles temporaries in co_await
        co_await running;
    } catch (...) {
        failure = std::current_exception();
    }
    if (pause_.count() > 0 && !self->shutDown_) {
        auto resting = QCoro::sleepFor(pause_);
        co_await resting;
    }
    self->freeIds_.push_back(workerId);
    std::sort(self->freeIds_.begin(), self->freeIds_.end());
    self->processQueue();
    if (failure) {
        // Nobody awaits a worker: a failing task ends up in the log of uncaught errors.
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            customPrint(QStringLiteral("UNCAUGHT ERROR: ") + QString::fromUtf8(e.what()));
        } catch (...) {
            customPrint(QStringLiteral("UNCAUGHT ERROR: unbekannter Fehler"));
        }
    }
}

}  // namespace orvane::app
