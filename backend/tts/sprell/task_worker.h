#pragma once
// One named worker thread with a FIFO queue: tasks run one at a time in the
// order they were submitted, each with its own future.
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace sprell {

class TaskWorker {
public:
    // Starts the thread; `name` is its system name (at most 15 bytes kept).
    explicit TaskWorker(std::string name);
    ~TaskWorker();
    TaskWorker(const TaskWorker&) = delete;
    TaskWorker& operator=(const TaskWorker&) = delete;

    // Queues `task`; its result or exception arrives through the future.
    // Throws std::logic_error once the worker has been shut down.
    template <class F>
    auto submit(F task) -> std::future<decltype(task())> {
        using R = decltype(task());
        auto job = std::make_shared<std::packaged_task<R()>>(std::move(task));
        std::future<R> result = job->get_future();
        enqueue([job] { (*job)(); });
        return result;
    }

    // Stops taking tasks, lets the queued ones run and joins the thread.
    // Twice is harmless. Called on the worker itself it cannot join, so it
    // throws std::logic_error.
    void shutdown();
    bool on_worker_thread() const { return std::this_thread::get_id() == id_; }

private:
    void enqueue(std::function<void()> job);
    void loop();

    std::string name_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::thread thread_;
    std::thread::id id_;
};

}  // namespace sprell
