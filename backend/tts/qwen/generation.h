#pragma once
// The generation loop: a text (whole, or growing through a TextFeed) to a
// lazily produced sequence of 24 kHz audio chunks. One talker step per 80 ms
// frame; accepted frames go to the codec decoder in chunks that ramp up from
// small to large (3, 3, 4, 5, then 6 frames by default), so the first audio
// is ready after a few frames. Chunks are decoded on a thread of their own
// while the next frames are generated, and handed out in order as they are
// done (the first one as soon as it is done), on the core's kept decoding
// thread when it has one. The loop is written against GenerationCore,
// the few operations of the engine it needs, so that it can be driven by a
// scripted core as well as by the model.
#include <coroutine>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tts/neural/attention.h"
#include "tts/neural/tensor.h"
#include "tts/qwen/gumbel_noise.h"
#include "tts/qwen/text_feed.h"

namespace orvane::tts::qwen {

class TaskWorker;

// The voice-dependent part of the talker's prompt and the four single
// positions the generation loop places around and after the text, each
// (1, n, H).
struct Prefix {
    tts::neural::Tensor head;       // (1, P, H)
    // The talker's keys and values of `head`, one cache per layer, when the
    // core keeps them: every generation with this voice and language starts
    // from a copy and runs only the rows after the head.
    std::shared_ptr<const std::vector<tts::neural::KVCache>> head_cache;
    tts::neural::Tensor codec_pad;  // codec embedding of codec_pad_id
    tts::neural::Tensor codec_bos;  // codec embedding of codec_bos_id
    tts::neural::Tensor tts_eos;    // text embedding of tts_eos_token_id
    tts::neural::Tensor tts_pad;    // text embedding of tts_pad_token_id
};

// What to speak: a whole text, or a feed whose text is still being written.
using SpeechSource = std::variant<std::string, std::shared_ptr<TextFeed>>;

// The options of one generation, with their defaults.
struct GenerateOptions {
    // Below 0.00001 counts as 0.00001.
    float temperature = 0.9f;
    float repetition_penalty = 1.05f;
    // None: the limit follows the text (four seconds plus 0.15 s a character).
    std::optional<int> max_frames;
    std::vector<int> chunk_ramp{3, 3, 4, 5};
    int chunk_frames = 6;
    // Zero noise for both samplers instead of Gumbel noise.
    bool greedy = false;
    // Decode chunks on their own thread beside the generation; false decodes
    // each on the generating thread, between two frames.
    bool decode_beside = true;
    // The noise seed when not greedy; none draws a fresh one.
    std::optional<uint64_t> seed;
    // Asked between frames and, while waiting for text, every 0.02 s with
    // the feed's lock held: it must return quickly and take no lock.
    std::function<bool()> should_stop;
    // Observers for tools, called on the generating thread: each accepted
    // frame's G codes, and each chunk's frame count when it goes to the
    // decoder.
    std::function<void(const std::vector<int32_t>& codes)> on_frame;
    std::function<void(int64_t frames)> on_chunk;
};

// One talker step and the code predictor: the frame's codes (1, G), the sum
// of its code embeddings (1, 1, H) and its first code (the talker token).
struct TalkerFrame {
    tts::neural::Tensor codes;
    tts::neural::Tensor codec_sum;
    int32_t token = 0;
};

class GenerationCore {
public:
    virtual ~GenerationCore() = default;

    virtual const Prefix& prefix(const std::string& speaker, const std::string& language,
                                 const std::optional<std::string>& instruct) = 0;
    virtual std::vector<int64_t> encode_text(std::string_view text) = 0;
    // ids -> (1, n, H).
    virtual tts::neural::Tensor embed_text(const std::vector<int64_t>& ids) const = 0;
    virtual std::vector<tts::neural::KVCache> new_cache() const = 0;
    virtual int64_t vocab_size() const = 0;
    virtual int64_t eos_token() const = 0;
    // x (1, L, H) appended to `cache`; the next frame. Noise comes from
    // `rng` (talker, then code predictor), or zeros when it is null.
    virtual TalkerFrame step(const tts::neural::Tensor& x, std::vector<tts::neural::KVCache>& cache,
                             const tts::neural::Tensor& history, float inv_temp, float repetition_penalty,
                             GumbelNoise* rng) = 0;
    // The samples of `frames`, continuing the decoder's streaming state.
    // Called on the decoding thread, one call at a time and in chunk order,
    // while step() may run on the generating thread: the two share no state.
    virtual std::vector<float> decode(const std::vector<tts::neural::Tensor>& frames) = 0;
    virtual void reset_decoder() = 0;
    // A thread kept for this core's decoding, one chunk at a time in order,
    // so a reply's first chunk does not pay for a new thread (its first
    // products, its buffers); null: each generation starts one of its own.
    virtual TaskWorker* decode_thread() { return nullptr; }
};

// A pull sequence of audio chunks. Nothing runs before the first next();
// each next() runs the generation up to its next chunk. close() or
// destruction ends it and runs its clean-up (the decoder is reset once the
// generation has reset it at its start).
class ChunkSequence {
public:
    struct promise_type {
        std::optional<std::vector<float>> current;
        std::exception_ptr error;

        ChunkSequence get_return_object() {
            return ChunkSequence(std::coroutine_handle<promise_type>::from_promise(*this));
        }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        std::suspend_always yield_value(std::vector<float> chunk) {
            current = std::move(chunk);
            return {};
        }
        void return_void() {}
        void unhandled_exception() { error = std::current_exception(); }
    };

    ChunkSequence() = default;
    ChunkSequence(ChunkSequence&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    ChunkSequence& operator=(ChunkSequence&& other) noexcept;
    ChunkSequence(const ChunkSequence&) = delete;
    ChunkSequence& operator=(const ChunkSequence&) = delete;
    ~ChunkSequence() { close(); }

    // The next chunk, or none once the generation has ended. An error of the
    // generation is raised here, after its clean-up.
    std::optional<std::vector<float>> next();
    void close();

private:
    explicit ChunkSequence(std::coroutine_handle<promise_type> h) : handle_(h) {}
    std::coroutine_handle<promise_type> handle_;
};

// The generation loop on `core`, which must outlive the sequence. The
// decoder's streaming state is reset before the first frame and on every way
// out after that; a blank text or a feed closed without ids ends at once
// without touching it.
ChunkSequence generate(GenerationCore& core, SpeechSource source, std::string speaker, std::string language,
                       std::optional<std::string> instruct, GenerateOptions options = {});

}  // namespace orvane::tts::qwen
