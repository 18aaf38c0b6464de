#pragma once
// One step for every utterance that is generating: each utterance's thread
// hands its next frame's request to the batcher and waits; the batcher's own
// thread ("tts-step") gathers the requests that are there and runs them as
// one step, so every product of the talker and the code predictor passes
// over the weights once for all of them. An utterance joins at the next step
// after its request arrives and leaves simply by asking no further; one that
// took part in the last step is waited for a short while (a small share of
// a step) before the next one starts without it, so a reply that pauses for
// text or for its first chunk does not hold the others back.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "tts/neural/attention.h"
#include "tts/neural/tensor.h"
#include "tts/qwen/generation.h"
#include "tts/qwen/gumbel_noise.h"

namespace orvane::tts::qwen {

// One utterance's request for its next frame. Its caches, history and noise
// stay its own; only the products are shared with the others of its step.
struct FrameRequest {
    const tts::neural::Tensor* x = nullptr;  // (1, L, H): the rows after what its cache holds
    std::vector<tts::neural::KVCache>* cache = nullptr;
    const tts::neural::Tensor* history = nullptr;
    float inv_temp = 1.0f;
    float repetition_penalty = 1.0f;
    GumbelNoise* rng = nullptr;  // null: greedy
    // Rows of x already run (a long prompt beside other utterances is taken
    // in parts, so their frames keep coming).
    int64_t done = 0;
    std::optional<TalkerFrame> frame;
    std::exception_ptr error;
    bool finished() const { return frame.has_value() || error != nullptr; }
    // Set by the batcher, under its lock, once the result is there to read.
    bool delivered = false;
};

class FrameBatcher {
public:
    // Runs one shared step: every request advances, and those it completes
    // get their frame or their own error. Called on the batcher's thread.
    using Step = std::function<void(std::vector<FrameRequest*>&)>;
    // After each step: how many utterances it served and the seconds from
    // the start of its gathering to its end (the frame period each of them
    // saw).
    using StepObserver = std::function<void(int utterances, double seconds)>;

    FrameBatcher(Step step, StepObserver observer = {});
    // Stops and joins the thread; no request may be waiting.
    ~FrameBatcher();
    FrameBatcher(const FrameBatcher&) = delete;
    FrameBatcher& operator=(const FrameBatcher&) = delete;

    // Blocks until `request` is finished. A step that fails as a whole gives
    // every request in it the same error. Any thread but the batcher's.
    void run(FrameRequest& request);

    // Requests that wait for the next step to start.
    int waiting() const;

    // How long a step waits for an utterance of the step before that has
    // not asked again: an eighth of the last step, within these bounds.
    static constexpr std::chrono::microseconds kGatherMin{2000};
    static constexpr std::chrono::microseconds kGatherMax{10000};

private:
    void loop();
    void serve();

    Step step_;
    StepObserver observer_;
    mutable std::mutex mutex_;
    std::condition_variable arrived_;   // a request came, or stop
    std::condition_variable finished_;  // a step ended
    std::vector<FrameRequest*> waiting_;      // under mutex_
    std::set<const void*> expected_;          // under mutex_: utterances of the last step (their caches)
    bool stop_ = false;                       // under mutex_
    bool ended_ = false;                      // under mutex_: the thread ended on an error of its own
    std::thread thread_;                      // started by the first request, under mutex_
    // The stepping thread's own.
    std::vector<FrameRequest*> carried_;      // requests whose prompt goes on in the next step
    std::chrono::steady_clock::duration last_step_{};
};

}  // namespace orvane::tts::qwen
