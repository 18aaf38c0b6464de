#pragma once
// The worker threads that share the large matrix-vector products. One frame
// of speech runs hundreds of products of a fraction of a millisecond each, so
// waking the workers must cost microseconds: they spin briefly on a counter
// before they sleep. A caller takes part in its own job.
//
// Each thread of a pool owns a fixed stripe of every job's tasks and runs it
// first; only then does it take over what is left of the others' stripes.
// So the same product is split the same way from one call to the next, and a
// thread finds its rows of the weights, its activations and its part of the
// output where it left them, while a thread the system delays costs no more
// than its share.
//
// A team runs one body on every thread of the pool at once, each thread with
// its own index, for work of many dependent stages (a decoder stack's step
// after step): the threads enter once and go from stage to stage together
// instead of being handed one product after another, each starting on the
// same part of every product for the whole run.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace neural {

// One thread's view of a team run (ComputePool::together).
class Team {
public:
    int index() const { return index_; }
    int size() const { return size_; }
    // Runs body(task) for every task in [0, tasks) shared over the team and
    // returns once all of them are done and every thread has reached the
    // same stage (so it is a barrier too); every thread must call the same
    // stages in the same order. Each thread runs its own
    // stripe first (the same tasks from one stage of the same size to the
    // next) and then takes over what the others have left, so a thread the
    // system delays holds the others up by one task at most. Waiting polls,
    // then yields the core. When another thread of the team has failed, it
    // throws instead, so the whole team unwinds.
    template <class Body>
    void stage(int64_t tasks, Body&& body) {
        using Fn = std::remove_reference_t<Body>;
        stage_erased(tasks, [](void* ctx, int64_t task) { (*static_cast<Fn*>(ctx))(task); },
                     const_cast<void*>(static_cast<const void*>(&body)));
    }

    struct State;

private:
    friend class ComputePool;
    Team(State& state, int index, int size) : state_(&state), index_(index), size_(size) {}
    void stage_erased(int64_t tasks, void (*fn)(void*, int64_t), void* ctx);
    State* state_;
    int index_;
    int size_;
    uint64_t stages_ = 0;  // stages entered
    int64_t target_ = 0;   // tasks of all stages entered
};

struct Team::State {
    static constexpr int kMaxThreads = 64;
    // Per thread: its stripe of the current stage in one word, so a thread
    // still looking at an older stage can never take a task of a newer one:
    // the stage's low 16 bits, the next task and the end (24 bits each).
    struct Stripe {
        alignas(64) std::atomic<uint64_t> word{0};
    };
    Stripe stripe[kMaxThreads];
    alignas(64) std::atomic<int64_t> done{0};  // tasks done, all stages
    std::atomic<bool> failed{false};
    std::mutex error_mutex;
    std::exception_ptr error;
    int size = 1;
    void fail(std::exception_ptr e);
};

class ComputePool {
public:
    // `threads` counts the caller too: 1 runs everything on the caller.
    explicit ComputePool(int threads);
    ~ComputePool();
    ComputePool(const ComputePool&) = delete;
    ComputePool& operator=(const ComputePool&) = delete;

    int threads() const { return static_cast<int>(workers_.size()) + 1; }

    // While one lives, compute_pool() on this thread returns `pool`; for a
    // thread that does its own share of work beside the main pool.
    class Use {
    public:
        explicit Use(ComputePool& pool);
        ~Use();
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;

    private:
        ComputePool* previous_;
    };

    // Runs body(task) for every task in [0, tasks), spread over the threads,
    // and returns when all are done. The first exception of a task is
    // rethrown here. A second caller while a job runs does its own job inline.
    template <class Body>
    void run(int64_t tasks, Body&& body) {
        using Fn = std::remove_reference_t<Body>;
        run_erased(tasks, [](void* ctx, int64_t task) { (*static_cast<Fn*>(ctx))(task); },
                   const_cast<void*>(static_cast<const void*>(&body)));
    }

    // Runs body(team) once on every thread of the pool at the same time (the
    // caller being index 0) and returns when all have returned. The first
    // exception of any of them is rethrown here, after the others have left
    // (they leave at their next stage). A second caller while a job runs,
    // or a call from inside a job, runs the body alone as a team of one; so
    // a body must give the same result for every team size.
    template <class Body>
    void together(Body&& body) {
        using Fn = std::remove_reference_t<Body>;
        together_erased([](void* ctx, Team& team) { (*static_cast<Fn*>(ctx))(team); },
                        const_cast<void*>(static_cast<const void*>(&body)));
    }

private:
    using TaskFn = void (*)(void*, int64_t);
    using TeamFn = void (*)(void*, Team&);
    // One job lives on its caller's stack; workers reach it only through
    // `current_` while they are counted in `active_`, so the caller knows
    // when nobody can touch it any more.
    static constexpr int kMaxThreads = 64;
    struct Job {
        TaskFn fn;
        void* ctx;
        int64_t tasks;
        int stripes;
        // False for a team: every thread runs its own stripe only.
        bool steal;
        // Per stripe: the next task to take and the stripe's end.
        struct Stripe {
            alignas(64) std::atomic<int64_t> next{0};
            int64_t end = 0;
        };
        Stripe stripe[kMaxThreads];
        std::atomic<int64_t> done{0};
        std::mutex error_mutex;
        std::exception_ptr error;
        Job(TaskFn f, void* c, int64_t n, int parts, bool steal_others = true);
        // Own stripe first, then the others' leftovers.
        void drain(int self);
    };
    void run_erased(int64_t tasks, TaskFn fn, void* ctx);
    void together_erased(TeamFn fn, void* ctx);
    // Publishes `job`, takes part as thread 0 and returns once nobody
    // touches it any more.
    void run_job(Job& job);
    void worker_loop(int index);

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

// How the cores are split while the speech generation runs with the codec
// decoder beside it. The generation's products are bound by memory reads
// and the decoder's convolutions by arithmetic; the decoder gets the share
// that decodes a chunk in less time than the generation takes for its
// frames (for OpenBLAS and for its own pool alike), the generation the
// cores neither of those two holds.
struct ThreadSplit {
    int generation;
    int decoder;
};
ThreadSplit thread_split(int cores);

// The process's pool for this thread: the one a ComputePool::Use put in
// place, or else the main pool, started on first use with the generation's
// share of thread_split and stopped when the process ends. OpenBLAS is set
// to the decoder's share, the float32 convolutions being its main user.
ComputePool& compute_pool();
// The decoder's pool (its share of thread_split), started on first use.
ComputePool& decoder_pool();

}  // namespace neural
