#pragma once
// Named worker threads with one FIFO queue: tasks start in the order they
// were submitted, each with its own future. With one thread (the start)
// they run one at a time; add_threads() lets that many run at once.
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvane::tts::qwen {

class TaskWorker {
public:
    // Starts one thread; `name` is its system name (at most 15 bytes kept).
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

    // Starts `count` more threads of the same name on the same queue.
    // Throws std::logic_error once the worker has been shut down.
    void add_threads(int count);

    // Stops taking tasks, lets the queued ones run and joins the threads.
    // Twice is harmless. Called on the worker itself it cannot join, so it
    // throws std::logic_error.
    void shutdown();
    bool on_worker_thread() const;

private:
    void enqueue(std::function<void()> job);
    void loop();

    std::string name_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;  // under mutex_; only grows until shutdown
    std::vector<std::thread::id> ids_;   // under mutex_
};

}  // namespace orvane::tts::qwen
