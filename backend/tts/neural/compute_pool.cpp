#include "tts/neural/compute_pool.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>

#include <cblas.h>
#include <spdlog/spdlog.h>

namespace orvane::tts::neural {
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

thread_local ComputePool* t_pool = nullptr;
// The pool whose job this thread is running a task of (as one of its
// workers, or as the caller taking part): a task's own call of that pool
// runs inline, since its turn cannot come before the job it is part of ends.
thread_local const ComputePool* t_inside = nullptr;
// The pool this thread holds (ComputePool::Hold), if any.
thread_local const ComputePool* t_holding = nullptr;

// Decoders at work now (DecoderBusy).
std::atomic<int> g_decoders_busy{0};

int cores() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

}  // namespace

ComputePool::Use::Use(ComputePool& pool) : previous_(t_pool) { t_pool = &pool; }
ComputePool::Use::~Use() { t_pool = previous_; }

ComputePool::Hold::Hold(ComputePool& pool) : pool_(pool), previous_(t_holding) {
    if (previous_ == &pool_) return;  // already held further out
    pool_.take_turn(pool_.next_ticket_.fetch_add(1));
    t_holding = &pool_;
}

ComputePool::Hold::~Hold() {
    if (previous_ == &pool_) return;
    t_holding = previous_;
    pool_.end_turn();
}

ComputePool::Job::Job(TaskFn f, void* c, int64_t n, int parts) : fn(f), ctx(c), tasks(n), stripes(parts) {
    for (int p = 0; p < parts; ++p) {
        stripe[p].next.store(n * p / parts, std::memory_order_relaxed);
        stripe[p].end = n * (p + 1) / parts;
    }
}

ComputePool::ComputePool(int threads) {
    const int extra = std::clamp(threads - 1, 0, kMaxThreads - 1);
    workers_.reserve(static_cast<size_t>(extra));
    for (int i = 0; i < extra; ++i) {
        workers_.emplace_back([this, i] {
            t_inside = this;
            try {
                worker_loop(i + 1);
            } catch (const std::exception& e) {
                spdlog::error("neural compute worker stopped: {}", e.what());
            } catch (...) {
                spdlog::error("neural compute worker stopped by an unknown exception");
            }
        });
        // Named by its creator, so it never shows the creator's name.
        ::pthread_setname_np(workers_.back().native_handle(), "neural-pool");
    }
}

ComputePool::~ComputePool() {
    stop_.store(true);
    generation_.fetch_add(1);
    wake_all();
    for (auto& t : workers_) t.join();
}

void ComputePool::Job::drain(int self) {
    for (int k = 0; k < stripes; ++k) {
        Stripe& s = stripe[(self + k) % stripes];
        for (;;) {
            if (s.next.load(std::memory_order_relaxed) >= s.end) break;
            const int64_t task = s.next.fetch_add(1, std::memory_order_relaxed);
            if (task >= s.end) break;
            try {
                fn(ctx, task);
            } catch (...) {
                const std::lock_guard lock(error_mutex);
                if (!error) error = std::current_exception();
            }
            done.fetch_add(1, std::memory_order_release);
        }
    }
}

void ComputePool::worker_loop(int index) {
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
        if (Job* job = current_.load()) job->drain(index);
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

void ComputePool::take_turn(uint64_t ticket) {
    if (serving_.load() == ticket) return;
    // Another caller's job is running: products take a fraction of a
    // millisecond to a few, so look for a while before sleeping.
    const auto until = std::chrono::steady_clock::now() + kSpin;
    while (serving_.load() != ticket && std::chrono::steady_clock::now() < until) {
        for (int i = 0; i < 32; ++i) cpu_relax();
    }
    if (serving_.load() == ticket) return;
    std::unique_lock lock(turn_mutex_);
    turn_waiters_.fetch_add(1);
    while (serving_.load() != ticket) turn_.wait(lock);
    turn_waiters_.fetch_sub(1);
}

void ComputePool::end_turn() {
    serving_.fetch_add(1);
    // A waiter counts itself before its last look at serving_, so one that
    // is about to sleep is never missed.
    if (turn_waiters_.load() > 0) {
        const std::lock_guard lock(turn_mutex_);
        turn_.notify_all();
    }
}

void ComputePool::run_erased(int64_t tasks, TaskFn fn, void* ctx) {
    if (tasks <= 0) return;
    if (workers_.empty() || tasks == 1 || t_inside == this) {
        for (int64_t t = 0; t < tasks; ++t) fn(ctx, t);
        return;
    }
    const bool held = t_holding == this;
    if (!held) take_turn(next_ticket_.fetch_add(1));
    struct Turn {
        ComputePool& pool;
        bool held;
        const ComputePool* outer = t_inside;
        Turn(ComputePool& p, bool h) : pool(p), held(h) { t_inside = &p; }
        ~Turn() {
            t_inside = outer;
            if (!held) pool.end_turn();
        }
    } const turn(*this, held);
    Job job(fn, ctx, tasks, threads());
    current_.store(&job);
    generation_.fetch_add(1);
    wake_all();
    job.drain(0);
    while (job.done.load(std::memory_order_acquire) < tasks) cpu_relax();
    current_.store(nullptr);
    // A worker that picked the job up is counted until it has let go of it.
    while (active_.load() != 0) cpu_relax();
    if (job.error) std::rethrow_exception(job.error);
}

ThreadSplit thread_split(int cores) {
    if (cores <= 1) return {1, 1};
    // Measured on a 15-core machine with the published model sizes (see the
    // benchmark notes). Once the kernels prefetched their rows, the
    // generation's frame became bound by memory, not by threads: on 15 cores
    // 7 threads make a frame as fast as 9, and the decoder, the slower side,
    // gains from the cores they free. The decoder holds twice a quarter of
    // the cores rounded up (8 of 15): its convolutions are bound by
    // arithmetic. When its products still went to OpenBLAS's own threads,
    // a quarter went to those and a quarter to the pool, both polling on
    // their cores; now the products run on the pool, which takes them all.
    const int decoder = std::min(cores - 1, 2 * std::clamp((cores + 3) / 4, 1, 8));
    return {cores - decoder, decoder};
}

ComputePool& compute_pool() {
    // Started even when this thread uses another pool, so OpenBLAS is set
    // before its first product.
    static ComputePool pool([] {
        // Products are split over the caller's pool (matmul_transposed).
        openblas_set_num_threads(1);
        return thread_split(cores()).generation;
    }());
    return t_pool != nullptr ? *t_pool : pool;
}

ComputePool& decoder_pool() {
    static ComputePool pool(thread_split(cores()).decoder);
    return pool;
}

DecoderBusy::DecoderBusy() { g_decoders_busy.fetch_add(1); }
DecoderBusy::~DecoderBusy() { g_decoders_busy.fetch_sub(1); }
bool DecoderBusy::any() { return g_decoders_busy.load(std::memory_order_relaxed) > 0; }

ComputePool& product_pool(int64_t rows, size_t weight_bytes) {
    if (rows < kWideRows || t_pool != nullptr || DecoderBusy::any() ||
        static_cast<double>(rows) * static_cast<double>(weight_bytes) < kWideWork) {
        return compute_pool();
    }
    compute_pool();  // OpenBLAS is set once, by the main pool
    static ComputePool pool(cores());
    return pool;
}

}  // namespace orvane::tts::neural
