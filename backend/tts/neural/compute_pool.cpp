#include "tts/neural/compute_pool.h"

#include <algorithm>
#include <chrono>

#include <cblas.h>
#include <spdlog/spdlog.h>

namespace neural {
namespace {

// How long an idle worker keeps polling before it sleeps: long enough to
// cover the gap between the products of one layer, short enough not to
// hold cores between frames.
constexpr auto kSpin = std::chrono::microseconds(200);

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace

ComputePool::ComputePool(int threads) {
    const int extra = std::max(0, threads - 1);
    workers_.reserve(static_cast<size_t>(extra));
    for (int i = 0; i < extra; ++i) {
        workers_.emplace_back([this] {
            try {
                worker_loop();
            } catch (const std::exception& e) {
                spdlog::error("neural compute worker stopped: {}", e.what());
            } catch (...) {
                spdlog::error("neural compute worker stopped by an unknown exception");
            }
        });
    }
}

ComputePool::~ComputePool() {
    stop_.store(true);
    generation_.fetch_add(1);
    wake_all();
    for (auto& t : workers_) t.join();
}

void ComputePool::Job::drain() {
    for (;;) {
        const int64_t task = next.fetch_add(1, std::memory_order_relaxed);
        if (task >= tasks) return;
        try {
            fn(ctx, task);
        } catch (...) {
            const std::lock_guard lock(error_mutex);
            if (!error) error = std::current_exception();
        }
        done.fetch_add(1, std::memory_order_release);
    }
}

void ComputePool::worker_loop() {
    // Jobs are counted from construction: a worker that starts late still
    // sees every bump after it, the stop included.
    uint64_t seen = 0;
    for (;;) {
        uint64_t gen = generation_.load(std::memory_order_acquire);
        if (gen == seen) {
            const auto until = std::chrono::steady_clock::now() + kSpin;
            while ((gen = generation_.load(std::memory_order_acquire)) == seen &&
                   std::chrono::steady_clock::now() < until) {
                for (int i = 0; i < 32; ++i) cpu_relax();
            }
            if (gen == seen) {
                std::unique_lock lock(sleep_mutex_);
                sleepers_.fetch_add(1);
                while ((gen = generation_.load()) == seen && !stop_.load()) wake_.wait(lock);
                sleepers_.fetch_sub(1);
            }
        }
        seen = gen;
        if (stop_.load()) return;
        active_.fetch_add(1);
        // Job::drain catches every exception of a task; nothing else here throws.
        if (Job* job = current_.load()) job->drain();
        active_.fetch_sub(1);
    }
}

void ComputePool::wake_all() {
    // A worker counts itself as a sleeper before its last look at the
    // generation, so one that is about to sleep is never missed.
    if (sleepers_.load() > 0) {
        const std::lock_guard lock(sleep_mutex_);
        wake_.notify_all();
    }
}

void ComputePool::run_erased(int64_t tasks, TaskFn fn, void* ctx) {
    if (tasks <= 0) return;
    std::unique_lock lock(job_mutex_, std::try_to_lock);
    if (!lock.owns_lock() || workers_.empty() || tasks == 1) {
        for (int64_t t = 0; t < tasks; ++t) fn(ctx, t);
        return;
    }
    Job job{fn, ctx, tasks};
    current_.store(&job);
    generation_.fetch_add(1);
    wake_all();
    job.drain();
    while (job.done.load(std::memory_order_acquire) < tasks) cpu_relax();
    current_.store(nullptr);
    // A worker that picked the job up is counted until it has let go of it.
    while (active_.load() != 0) cpu_relax();
    if (job.error) std::rethrow_exception(job.error);
}

ComputePool& compute_pool() {
    static ComputePool pool([] {
        const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
        const int n = std::min(8, cores);
        openblas_set_num_threads(n);
        return n;
    }());
    return pool;
}

}  // namespace neural
