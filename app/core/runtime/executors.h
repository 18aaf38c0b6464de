#pragma once
// The app's named, bounded executors. Every blocking call runs on one of
// them, never on the UI thread:
//  - practiceFolders(): file-system calls on the practice's folders, which
//    often sit on network shares. Each call has a time limit; a call that
//    does not return in time is reported as "not reachable" instead of
//    holding its caller, and the thread it hangs on is the executor's alone.
//  - appFiles(): the app's own small files in the user's folders (settings,
//    the preference file, the installed copy's version): kept apart from the
//    practice folders, so a hung share never holds sign-in or a settings save.
//  - cpuExecutor(): work that keeps a processor busy (PBKDF2, PDF parsing).
//  - hashingExecutor(): SHA-256 of files, which are often read from a
//    share: a read that stalls holds this pool only, never sign-in.
//  - SerialWorker: one thread for work that must run in order (the
//    registry's database).
// Each hands back a QFuture or a task that a coroutine awaits; exceptions of
// the work reach the awaiting coroutine unchanged. Every job body catches
// every exception.
#include <QCoro/QCoroFuture>
#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTask>
#include <QFuture>
#include <QFutureWatcher>
#include <QPromise>
#include <QString>
#include <QThreadPool>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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

// A pool with a fixed number of threads of its own. The destructor waits for
// the jobs that run.
class BoundedExecutor {
public:
    BoundedExecutor(QString name, int threads);
    ~BoundedExecutor();
    BoundedExecutor(const BoundedExecutor&) = delete;
    BoundedExecutor& operator=(const BoundedExecutor&) = delete;

    const QString& name() const { return name_; }
    int threadCount() const { return pool_.maxThreadCount(); }

    template <typename F>
    QFuture<std::invoke_result_t<F&>> run(F fn) {
        auto promise = std::make_shared<QPromise<std::invoke_result_t<F&>>>();
        auto future = promise->future();
        promise->start();
        pool_.start(detail::promiseJob(std::move(promise), std::move(fn)));
        return future;
    }

private:
    QString name_;
    QThreadPool pool_;
};

// The future's value, or nothing once `stopped` answers true before it is
// ready (asked every `period`): the work then finishes on its pool unseen,
// so an owner that is told to stop never waits for a call without a limit.
template <typename T>
QCoro::Task<std::optional<T>> awaitUnlessStopped(QFuture<T> future, std::function<bool()> stopped,
                                                 std::chrono::milliseconds period = std::chrono::milliseconds(50)) {
    if (stopped) {
        QFutureWatcher<T> watcher;
        watcher.setFuture(future);
        while (!future.isFinished()) {
            if (stopped()) co_return std::nullopt;
            auto finishing = qCoro(&watcher, &QFutureWatcherBase::finished, period);
            co_await finishing;
        }
    }
    T value = co_await future;
    co_return value;
}

// PBKDF2 and other processor work: as many threads as the machine has cores, at least two.
BoundedExecutor& cpuExecutor();
// File hashes: four threads of their own, without a time limit (a large
// recording on a slow share takes its time; a stalled one waits here).
BoundedExecutor& hashingExecutor();

// The file-system calls on practice folders. call() hands back the work's
// value, or nothing when the call did not return within its limit ("not
// reachable"). A call still waiting for a thread when its limit ends is not
// started at all, so a hanging share never piles up work.
class FileSystemExecutor {
public:
    // Every call passes through the layer on its worker thread; the default
    // layer just makes the call. Tests put one in that blocks, as a hung
    // share does.
    using Layer = std::function<void(const std::function<void()>& call)>;
    // No limit: for moves and clean-ups, whose length grows with the data.
    static constexpr std::chrono::milliseconds kNoLimit{-1};

    FileSystemExecutor(QString name, int threads, std::chrono::milliseconds callLimit);

    const QString& name() const { return pool_.name(); }
    std::chrono::milliseconds callLimit() const { return callLimit_.load(); }
    void setCallLimit(std::chrono::milliseconds limit) { callLimit_.store(limit); }
    // Takes effect for calls that start afterwards; an empty layer restores the default.
    void setLayer(Layer layer);

    // Runs `fn` (which must return a value) with the executor's call limit,
    // or with `limit` when one is given.
    template <typename F>
    QCoro::Task<std::optional<std::invoke_result_t<F&>>> call(F fn,
                                                              std::optional<std::chrono::milliseconds> limit = {}) {
        using R = std::invoke_result_t<F&>;
        static_assert(!std::is_void_v<R>, "a file-system call returns a value");
        const std::chrono::milliseconds effective = limit.value_or(callLimit_.load());
        auto abandoned = std::make_shared<std::atomic<bool>>(false);
        auto layer = currentLayer();
        QFuture<std::optional<R>> future =
            pool_.run([fn = std::move(fn), abandoned, layer]() mutable -> std::optional<R> {
                if (abandoned->load()) return std::nullopt;
                std::optional<R> out;
                std::exception_ptr error;
                const std::function<void()> invoke = [&] {
                    try {
                        out.emplace(fn());
                    } catch (...) {
                        error = std::current_exception();
                    }
                };
                if (layer) (*layer)(invoke);
                else invoke();
                if (error) std::rethrow_exception(error);
                return out;
            });
        if (effective.count() >= 0 && !future.isFinished()) {
            QFutureWatcher<std::optional<R>> watcher;
            watcher.setFuture(future);
            if (!future.isFinished()) {
                auto finishing = qCoro(&watcher, &QFutureWatcherBase::finished, effective);
                co_await finishing;
            }
            if (!future.isFinished()) {
                abandoned->store(true);
                co_return std::nullopt;
            }
        }
        std::optional<R> value = co_await future;
        co_return value;
    }

    // The same for work without a value: true once it ran, false when not reachable.
    template <typename F>
    QCoro::Task<bool> perform(F fn, std::optional<std::chrono::milliseconds> limit = {}) {
        auto calling = call(
            [fn = std::move(fn)]() mutable {
                fn();
                return true;
            },
            limit);
        const std::optional<bool> done = co_await calling;
        co_return done.value_or(false);
    }

private:
    std::shared_ptr<const Layer> currentLayer() const;

    BoundedExecutor pool_;
    std::atomic<std::chrono::milliseconds> callLimit_;
    mutable std::mutex layerMutex_;
    std::shared_ptr<const Layer> layer_;
};

// Practice folders: eight threads, ten seconds per call.
FileSystemExecutor& practiceFolders();
// The app's own files: two threads, ten seconds per call.
FileSystemExecutor& appFiles();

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
