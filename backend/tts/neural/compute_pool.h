#pragma once
// The worker threads that share the large matrix-vector products. One frame
// of speech runs hundreds of products of a fraction of a millisecond each, so
// waking the workers must cost microseconds: they spin briefly on a counter
// before they sleep. A caller takes part in its own job.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace neural {

class ComputePool {
public:
    // `threads` counts the caller too: 1 runs everything on the caller.
    explicit ComputePool(int threads);
    ~ComputePool();
    ComputePool(const ComputePool&) = delete;
    ComputePool& operator=(const ComputePool&) = delete;

    int threads() const { return static_cast<int>(workers_.size()) + 1; }

    // Runs body(task) for every task in [0, tasks), spread over the threads,
    // and returns when all are done. The first exception of a task is
    // rethrown here. A second caller while a job runs does its own job inline.
    template <class Body>
    void run(int64_t tasks, Body&& body) {
        using Fn = std::remove_reference_t<Body>;
        run_erased(tasks, [](void* ctx, int64_t task) { (*static_cast<Fn*>(ctx))(task); },
                   const_cast<void*>(static_cast<const void*>(&body)));
    }

private:
    using TaskFn = void (*)(void*, int64_t);
    // One job lives on its caller's stack; workers reach it only through
    // `current_` while they are counted in `active_`, so the caller knows
    // when nobody can touch it any more.
    struct Job {
        TaskFn fn;
        void* ctx;
        int64_t tasks;
        std::atomic<int64_t> next{0};
        std::atomic<int64_t> done{0};
        std::mutex error_mutex;
        std::exception_ptr error;
        void drain();
    };
    void run_erased(int64_t tasks, TaskFn fn, void* ctx);
    void worker_loop();

    std::vector<std::thread> workers_;
    std::mutex job_mutex_;  // one job at a time
    std::atomic<Job*> current_{nullptr};
    std::atomic<int> active_{0};
    std::atomic<uint64_t> generation_{0};
    std::atomic<bool> stop_{false};
    // Sleeping after the spin; a plain condition variable, because the
    // atomic wait of this standard library can lose a wake-up.
    std::mutex sleep_mutex_;
    std::condition_variable wake_;
    std::atomic<int> sleepers_{0};
    void wake_all();
};

// The process's pool, started on first use with min(8, cores) threads and
// stopped when the process ends. OpenBLAS is set to the same thread count.
ComputePool& compute_pool();

}  // namespace neural
