#include "tts/neural/compute_pool.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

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

// How long a thread waits for the end of a team stage by polling before it
// yields its core between polls: longer than the usual gap between the
// threads of a balanced stage, so only a thread the system has delayed makes
// the others yield (and so lets it run).
constexpr auto kBarrierSpin = std::chrono::microseconds(50);

// Thrown at a stage of a team one of whose threads has failed.
struct TeamAbandoned {};

thread_local ComputePool* t_pool = nullptr;

int cores() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

}  // namespace

ComputePool::Use::Use(ComputePool& pool) : previous_(t_pool) { t_pool = &pool; }
ComputePool::Use::~Use() { t_pool = previous_; }

void Team::State::fail(std::exception_ptr e) {
    {
        const std::lock_guard lock(error_mutex);
        if (!error) error = std::move(e);
    }
    failed.store(true, std::memory_order_release);
}

namespace {

constexpr int kTaskBits = 24;
constexpr uint64_t kTaskMask = (uint64_t{1} << kTaskBits) - 1;

uint64_t stripe_word(uint64_t stage, int64_t next, int64_t end) {
    return (stage & 0xffffu) << (2 * kTaskBits) | static_cast<uint64_t>(next) << kTaskBits |
           static_cast<uint64_t>(end);
}

}  // namespace

void Team::stage_erased(int64_t tasks, void (*fn)(void*, int64_t), void* ctx) {
    State& s = *state_;
    if (s.failed.load(std::memory_order_acquire)) throw TeamAbandoned{};
    tasks = std::max<int64_t>(tasks, 0);
    if (static_cast<uint64_t>(tasks) > kTaskMask) throw std::length_error("team stage of too many tasks");
    if (size_ == 1) {
        for (int64_t t = 0; t < tasks; ++t) fn(ctx, t);
        return;
    }
    // Each thread counts itself as well as its tasks, so a stage is over
    // only when every thread has reached its end: what a thread reads
    // before a stage is never written over by the next one meanwhile.
    ++stages_;
    target_ += tasks + size_;
    const uint64_t stage = stages_ & 0xffffu;
    s.stripe[index_].word.store(stripe_word(stage, tasks * index_ / size_, tasks * (index_ + 1) / size_),
                                std::memory_order_release);
    int64_t ran = 0;
    for (int k = 0; k < size_; ++k) {
        std::atomic<uint64_t>& word = s.stripe[(index_ + k) % size_].word;
        uint64_t v = word.load(std::memory_order_acquire);
        for (;;) {
            const int64_t next = static_cast<int64_t>((v >> kTaskBits) & kTaskMask);
            if ((v >> (2 * kTaskBits)) != stage || next >= static_cast<int64_t>(v & kTaskMask)) break;
            if (!word.compare_exchange_weak(v, v + (uint64_t{1} << kTaskBits), std::memory_order_acq_rel,
                                            std::memory_order_acquire)) {
                continue;
            }
            fn(ctx, next);
            ++ran;
            v = word.load(std::memory_order_acquire);
        }
    }
    s.done.fetch_add(ran + 1, std::memory_order_acq_rel);
    std::chrono::steady_clock::time_point until{};
    for (uint32_t polls = 0; s.done.load(std::memory_order_acquire) < target_; ++polls) {
        if (s.failed.load(std::memory_order_relaxed)) throw TeamAbandoned{};
        if (polls < 64) {
            cpu_relax();
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        if (polls == 64) until = now + kBarrierSpin;
        if (now < until) {
            for (int i = 0; i < 16; ++i) cpu_relax();
        } else {
            std::this_thread::yield();
        }
    }
}

ComputePool::Job::Job(TaskFn f, void* c, int64_t n, int parts, bool steal_others)
    : fn(f), ctx(c), tasks(n), stripes(parts), steal(steal_others) {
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
    if (self >= stripes) return;
    for (int k = 0; k < (steal ? stripes : 1); ++k) {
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

void ComputePool::run_erased(int64_t tasks, TaskFn fn, void* ctx) {
    if (tasks <= 0) return;
    std::unique_lock lock(job_mutex_, std::try_to_lock);
    if (!lock.owns_lock() || workers_.empty() || tasks == 1) {
        for (int64_t t = 0; t < tasks; ++t) fn(ctx, t);
        return;
    }
    Job job(fn, ctx, tasks, threads());
    run_job(job);
}

void ComputePool::together_erased(TeamFn fn, void* ctx) {
    Team::State state;
    std::unique_lock lock(job_mutex_, std::try_to_lock);
    if (!lock.owns_lock() || workers_.empty()) {
        Team alone(state, 0, 1);
        fn(ctx, alone);
        return;
    }
    state.size = threads();
    struct Context {
        TeamFn fn;
        void* ctx;
        Team::State* state;
    } context{fn, ctx, &state};
    // Every member catches its own exception, so a failing thread never
    // leaves the others waiting for a stage.
    auto member = [](void* p, int64_t index) {
        auto& c = *static_cast<Context*>(p);
        Team team(*c.state, static_cast<int>(index), c.state->size);
        try {
            c.fn(c.ctx, team);
        } catch (const TeamAbandoned&) {
        } catch (...) {
            c.state->fail(std::current_exception());
        }
    };
    Job job(member, &context, state.size, state.size, false);
    run_job(job);
    if (state.error) std::rethrow_exception(state.error);
}

void ComputePool::run_job(Job& job) {
    const int64_t tasks = job.tasks;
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
    // benchmark notes): a quarter of the cores decodes a chunk in less time
    // than the generation takes for its frames. The decoder's share counts
    // twice, because its OpenBLAS threads and its own pool's threads both
    // hold their cores (spinning) while it decodes; a generation that shares
    // cores with them loses more to waiting than it gains in threads.
    const int decoder = std::clamp(cores / 4, 1, 8);
    return {std::max(1, cores - 2 * decoder), decoder};
}

ComputePool& compute_pool() {
    // Started even when this thread uses another pool, so OpenBLAS is set
    // before its first product.
    static ComputePool pool([] {
        const ThreadSplit split = thread_split(cores());
        openblas_set_num_threads(split.decoder);
        return split.generation;
    }());
    return t_pool != nullptr ? *t_pool : pool;
}

ComputePool& decoder_pool() {
    static ComputePool pool(thread_split(cores()).decoder);
    return pool;
}

}  // namespace neural
