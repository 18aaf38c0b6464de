#pragma once
// Blocking file and database work must not stall the UI thread: these helpers
// run it elsewhere and hand back a QFuture that a coroutine can co_await.
// Exceptions thrown by the work reach the awaiting coroutine unchanged.
#include <QCoro/QCoroFuture>
#include <QFuture>
#include <QPromise>
#include <QThreadPool>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

namespace orvane::app {

namespace detail {

template <typename F>
std::function<void()> promiseJob(std::shared_ptr<QPromise<std::invoke_result_t<F&>>> promise, F fn) {
    using R = std::invoke_result_t<F&>;
    return [promise = std::move(promise), fn = std::move(fn)]() mutable {
        try {
            if constexpr (std::is_void_v<R>) {
                fn();
            } else {
                promise->addResult(fn());
            }
        } catch (...) {
            promise->setException(std::current_exception());
        }
        promise->finish();
    };
}

}  // namespace detail

// Runs `fn` on Qt's global thread pool.
template <typename F>
QFuture<std::invoke_result_t<F&>> runInBackground(F fn) {
    auto promise = std::make_shared<QPromise<std::invoke_result_t<F&>>>();
    auto future = promise->future();
    promise->start();
    QThreadPool::globalInstance()->start(detail::promiseJob(std::move(promise), std::move(fn)));
    return future;
}

// One thread that runs submitted jobs strictly one after another, in the order
// they were submitted. A failing job never affects the ones after it. The
// destructor finishes the queued jobs and joins the thread.
class SerialWorker {
public:
    SerialWorker() : thread_([this] { loop(); }) {}
    ~SerialWorker() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    SerialWorker(const SerialWorker&) = delete;
    SerialWorker& operator=(const SerialWorker&) = delete;

    template <typename F>
    QFuture<std::invoke_result_t<F&>> submit(F fn) {
        auto promise = std::make_shared<QPromise<std::invoke_result_t<F&>>>();
        auto future = promise->future();
        promise->start();
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(detail::promiseJob(std::move(promise), std::move(fn)));
        }
        cv_.notify_one();
        return future;
    }

private:
    void loop() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
                if (jobs_.empty()) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();  // promiseJob catches everything the work throws
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace orvane::app
