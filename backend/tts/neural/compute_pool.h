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
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace orvane::tts::neural {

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

    // While one lives, this thread holds the pool: its jobs run one after
    // another without a turn of their own, and other callers wait for the
    // hold's end. Several decoders hold the decoder's pool a chunk at a
    // time, in the order they came: a loaded machine delays a hand-over by
    // milliseconds, which a chunk pays once, not once a product.
    class Hold {
    public:
        explicit Hold(ComputePool& pool);
        ~Hold();
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        ComputePool& pool_;
        const ComputePool* previous_;
    };

    // Runs body(task) for every task in [0, tasks), spread over the threads,
    // and returns when all are done. The first exception of a task is
    // rethrown here. Callers take turns in the order they came, a job or a
    // hold each; a task that calls run on its own pool runs that job
    // inline.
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
    static constexpr int kMaxThreads = 64;
    struct Job {
        TaskFn fn;
        void* ctx;
        int64_t tasks;
        int stripes;
        // Per stripe: the next task to take and the stripe's end.
        struct Stripe {
            alignas(64) std::atomic<int64_t> next{0};
            int64_t end = 0;
        };
        Stripe stripe[kMaxThreads];
        std::atomic<int64_t> done{0};
        std::mutex error_mutex;
        std::exception_ptr error;
        Job(TaskFn f, void* c, int64_t n, int parts);
        // Own stripe first, then the others' leftovers.
        void drain(int self);
    };
    void run_erased(int64_t tasks, TaskFn fn, void* ctx);
    void worker_loop(int index);
    // Waits for this caller's turn (tickets in arrival order) and ends it.
    void take_turn(uint64_t ticket);
    void end_turn();

    std::vector<std::thread> workers_;
    // One job at a time: the caller holding ticket `serving_` runs its job.
    std::atomic<uint64_t> next_ticket_{0};
    std::atomic<uint64_t> serving_{0};
    std::mutex turn_mutex_;
    std::condition_variable turn_;
    std::atomic<int> turn_waiters_{0};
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
// and the decoder's convolutions by arithmetic; the decoder's pool gets the
// share that decodes a chunk in less time than the generation takes for its
// frames, the generation the other cores.
struct ThreadSplit {
    int generation;
    int decoder;
};
ThreadSplit thread_split(int cores);

// The process's pool for this thread: the one a ComputePool::Use put in
// place, or else the main pool, started on first use with the generation's
// share of thread_split and stopped when the process ends. OpenBLAS is set
// to one thread: float32 products run it on each thread of this pool.
ComputePool& compute_pool();

// Splits [0, n) into at most 64 chunks of at least `grain` over the compute
// pool; fn(begin, end) for each (on the caller alone when one chunk does).
template <class Fn>
void parallel_ranges(int64_t n, int64_t grain, Fn&& fn) {
    const int64_t chunks = std::max<int64_t>(1, std::min<int64_t>(n / std::max<int64_t>(grain, 1), 64));
    if (chunks == 1) {
        fn(int64_t{0}, n);
        return;
    }
    compute_pool().run(chunks, [&](int64_t c) { fn(n * c / chunks, n * (c + 1) / chunks); });
}
// The decoder's pool (its share of thread_split), started on first use.
ComputePool& decoder_pool();
// While one lives on any thread, a codec decoder is at work on its share of
// the cores; product_pool then keeps the generation on its own share.
class DecoderBusy {
public:
    DecoderBusy();
    ~DecoderBusy();
    DecoderBusy(const DecoderBusy&) = delete;
    DecoderBusy& operator=(const DecoderBusy&) = delete;
    // Whether any decoder is at work now.
    static bool any();
};

// The pool for a product of `rows` activation rows with one matrix of
// `weight_bytes`. A product of several rows (a prompt's prefill, the rows of
// several utterances stepped together) is bound by arithmetic, not by memory
// reads, and gains from every core: while no decoder is at work, a thread on
// the main pool then uses a pool of all cores, started on first use. A short
// product (rows × bytes below kWideWork: the code predictor's two rows of
// one utterance) loses more to waking every core than it gains and stays.
// Otherwise, for one row, and on a thread with its own pool, compute_pool().
inline constexpr int64_t kWideRows = 2;
inline constexpr double kWideWork = 16.0 * 1024 * 1024;
ComputePool& product_pool(int64_t rows, size_t weight_bytes);

}  // namespace orvane::tts::neural
