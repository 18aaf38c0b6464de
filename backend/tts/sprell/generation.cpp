/*
 * Turns text into audio chunks produced on demand. A coroutine steps the core one frame ahead,
 * collects the codes and yields decoded audio whenever enough frames are there; ChunkSequence
 * resumes it from the caller's side. The text is either complete, and then sits entirely in the
 * prompt, or comes from a TextFeed, whose ids are mixed in one per step and may have to be waited
 * for. Run carries the state that the steps share.
 */
#include "tts/sprell/generation.h"

#include <algorithm>
#include <random>
#include <spdlog/spdlog.h>
#include <utility>

#include "orvane/common/unicode_text.h"
#include "tts/neural/ops.h"
#include "tts/sprell/sprell_constants.h"

namespace sprell {

ChunkSequence& ChunkSequence::operator=(ChunkSequence&& other) noexcept {
    if (this != &other) {
        // The own coroutine is destroyed before the other handle is taken over, and `other` is
        // left empty, so each coroutine has one owner.
        close();
        handle_ = std::exchange(other.handle_, {});
    }
    return *this;
}

std::optional<std::vector<float>> ChunkSequence::next() {
    if (!handle_ || handle_.done()) return std::nullopt;
    handle_.resume();
    promise_type& p = handle_.promise();
    // Tested before done(): a coroutine ended by an exception is finished too and would otherwise
    // look like a normal end. The exchange makes the error surface once.
    if (p.error) std::rethrow_exception(std::exchange(p.error, nullptr));
    if (handle_.done()) return std::nullopt;
    return std::exchange(p.current, std::nullopt);
}

void ChunkSequence::close() {
    // Destroying a suspended coroutine destroys its locals, which runs the
    // decoder reset of a started generation.
    if (handle_) std::exchange(handle_, {}).destroy();
}

namespace {

using neural::Tensor;

constexpr int64_t kHistory = 64;

// Resets the decoder on every way out of a started generation. A failing
// reset is logged: it cannot be raised from here.
class DecoderReset {
public:
    explicit DecoderReset(GenerationCore& core) : core_(core) {}
    ~DecoderReset() {
        try {
            core_.reset_decoder();
        } catch (const std::exception& e) {
            spdlog::error("MLX-TTS: Decoder-Zustand liess sich nicht zuruecksetzen: {}", e.what());
        } catch (...) {
            spdlog::error("MLX-TTS: Decoder-Zustand liess sich nicht zuruecksetzen.");
        }
    }
    DecoderReset(const DecoderReset&) = delete;
    DecoderReset& operator=(const DecoderReset&) = delete;

private:
    GenerationCore& core_;
};

// The state of one generation and its inner operations.
struct Run {
    GenerationCore& core;
    GenerateOptions options;
    std::function<bool()> stop;
    Prefix pre;
    std::string whole;           // whole-text path: the source as given
    std::shared_ptr<TextFeed> feed;  // feed path
    std::vector<int64_t> ids;
    bool closed = false;
    // Number of leading ids already embedded on the feed path. The first one goes into the prompt,
    // so trail.size() is embedded - 1.
    size_t embedded = 0;
    std::vector<Tensor> trail;  // entry k embeds ids[k + 1]
    std::vector<neural::KVCache> cache;
    float inv_temp = 1.0f;
    float rep = 1.0f;
    std::optional<GumbelNoise> rng;

    struct Step {
        Tensor nxt;
        Tensor codes;
        bool is_eos = false;
        Tensor history;
    };

    bool streaming() const { return feed != nullptr; }

    // Runs the core on `x` and prepares the input of the following step from the new frame and the
    // next piece of text. On the feed path this can block in trailing().
    Step step(const Tensor& x, const Tensor& history, int64_t idx) {
        TalkerFrame f = core.step(x, cache, history, inv_temp, rep, rng ? &*rng : nullptr);
        Step s;
        s.nxt = neural::add(trailing(idx), f.codec_sum);
        // Drops the oldest token and appends the new one, so the history keeps its length of 64.
        std::vector<int32_t> h(history.ints() + 1, history.ints() + history.numel());
        h.push_back(f.token);
        const auto n = static_cast<int64_t>(h.size());
        s.history = Tensor::from_ints({n}, std::move(h));
        s.is_eos = f.token == core.eos_token();
        s.codes = std::move(f.codes);
        return s;
    }

    // The text share of the next input. With a closed feed of 3 ids, idx 0 and 1 give ids[1] and
    // ids[2], idx 2 gives tts_eos and later ones tts_pad. A whole text is already in the prompt,
    // so only padding follows.
    Tensor trailing(int64_t idx) {
        if (!streaming()) return pre.tts_pad;
        // The position used is idx + 1, so idx + 2 ids must exist before a missing id may count as
        // the end of the text.
        const auto want = static_cast<size_t>(idx + 2);
        if (ids.size() < want && !closed) {
            feed->wait(want, stop);
            std::tie(ids, closed) = feed->snapshot();
        }
        if (embedded < ids.size()) {
            const Tensor batch =
                core.embed_text(std::vector<int64_t>(ids.begin() + static_cast<std::ptrdiff_t>(embedded), ids.end()));
            for (int64_t k = 0; k < batch.dim(1); ++k) trail.push_back(neural::slice_axis(batch, 1, k, k + 1));
            embedded = ids.size();
        }
        const auto pos = static_cast<size_t>(idx + 1);
        if (pos < ids.size()) return trail[pos - 1];
        if (pos == ids.size()) return pre.tts_eos;
        return pre.tts_pad;
    }

    // Tells without blocking whether trailing(idx) could go on without a wait; both must use the
    // same threshold.
    bool text_ready(int64_t idx) {
        const auto want = static_cast<size_t>(idx + 2);
        if (!streaming() || closed || ids.size() >= want) return true;
        std::tie(ids, closed) = feed->snapshot();
        return closed || ids.size() >= want;
    }

    int64_t frame_limit() const {
        if (options.max_frames) return *options.max_frames;
        // Worked out anew on each call, because the text of a feed can still grow.
        return max_frames_for(streaming() ? feed->text() : whole);
    }

    std::vector<float> decode(const std::vector<Tensor>& frames, size_t from) {
        const std::vector<Tensor> part(frames.begin() + static_cast<std::ptrdiff_t>(from), frames.end());
        if (options.on_chunk) options.on_chunk(static_cast<int64_t>(part.size()));
        return core.decode(part);
    }
};

ChunkSequence run_generation(GenerationCore* core, SpeechSource source, std::string speaker, std::string language,
                             std::optional<std::string> instruct, GenerateOptions options) {
    // The initialisers follow the field order of Run; a new field there needs its place here.
    Run run{*core, std::move(options), {}, {}, {}, {}, {}, false, 0, {}, {}, 1.0f, 1.0f, {}};
    run.stop = run.options.should_stop ? run.options.should_stop : [] { return false; };
    run.pre = core->prefix(speaker, language, instruct);
    Tensor prompt;
    if (auto* feed = std::get_if<std::shared_ptr<TextFeed>>(&source)) {
        run.feed = *feed;
        if (!run.feed) throw std::invalid_argument("MLX-TTS: kein TextFeed angegeben.");
        run.feed->wait(1, run.stop);
        std::tie(run.ids, run.closed) = run.feed->snapshot();
        // Returns before the decoder is touched, so no reset is due.
        if (run.ids.empty() || run.stop()) co_return;
        const Tensor first = core->embed_text({run.ids.front()});
        run.embedded = 1;
        prompt = neural::concatenate({run.pre.head, neural::add(first, run.pre.codec_bos)}, 1);
    } else {
        run.whole = std::get<std::string>(source);
        const std::string text = orvane::common::py_strip(run.whole);
        if (!text.empty()) run.ids = core->encode_text(text);
        if (run.ids.empty()) co_return;
        const Tensor body = neural::concatenate({core->embed_text(run.ids), run.pre.tts_eos}, 1);
        prompt = neural::concatenate(
            {run.pre.head, neural::add(body, run.pre.codec_pad), neural::add(run.pre.tts_pad, run.pre.codec_bos)}, 1);
    }
    run.cache = core->new_cache();
    // The lower bound avoids a division by zero: temperature 0 gives a factor of about 100000.
    run.inv_temp = 1.0f / std::max(run.options.temperature, 1e-5f);
    run.rep = run.options.repetition_penalty;
    if (!run.options.greedy) run.rng.emplace(run.options.seed ? *run.options.seed : std::random_device{}());
    // Filler tokens, pushed out one by one as real ones arrive.
    const Tensor history = Tensor::from_ints(
        {kHistory}, std::vector<int32_t>(static_cast<size_t>(kHistory), static_cast<int32_t>(core->vocab_size() - 1)));

    core->reset_decoder();
    // Declared after `run` and therefore destroyed before it, also when the sequence is closed at
    // a co_yield.
    const DecoderReset reset_on_exit(*core);

    Run::Step pending = run.step(prompt, history, 0);
    std::vector<Tensor> frames;
    size_t emitted = 0;
    size_t ramp = 0;
    // Takes the ramp sizes in turn, then stays at chunk_frames: a ramp of 2, 4 with chunk_frames 8
    // gives 2, 4, 8, 8. The callers raise values below 1 to 1, as a target of 0 would decode empty
    // chunks.
    auto next_target = [&run, &ramp] {
        const auto& sizes = run.options.chunk_ramp;
        return ramp < sizes.size() ? sizes[ramp++] : run.options.chunk_frames;
    };
    auto target = static_cast<size_t>(std::max(1, next_target()));
    // A decoded chunk waiting to go out; it is held until the next step has run or has to wait for
    // text.
    std::optional<std::vector<float>> audio;
    int64_t idx = 0;
    while (true) {
        ++idx;
        Run::Step current = std::move(pending);
        if (run.stop()) {
            // A stop discards the waiting chunk as well.
            audio.reset();
            break;
        }
        // With a limit of 3, the third pass takes its frame but starts no further step. Even a
        // limit of 0 lets one frame through.
        const bool more = idx < run.frame_limit();
        if (more) {
            if (!run.text_ready(idx)) {
                // Hands out the finished chunk first, so the listener need not wait for text that
                // has not arrived.
                if (audio) {
                    std::vector<float> out = std::move(*audio);
                    audio.reset();
                    co_yield std::move(out);
                }
                run.feed->wait(static_cast<size_t>(idx + 2), run.stop);
                if (run.stop()) break;
            }
            // The next frame's step runs before this frame's end-of-speech
            // flag is read and before the waiting chunk goes out.
            pending = run.step(current.nxt, current.history, idx);
        }
        if (audio) {
            std::vector<float> out = std::move(*audio);
            audio.reset();
            co_yield std::move(out);
        }
        // The end frame is dropped: its codes reach neither on_frame nor the decoder.
        if (current.is_eos) break;
        // Must come before the codes are moved into `frames`.
        if (run.options.on_frame) run.options.on_frame(current.codes.int_values());
        frames.push_back(std::move(current.codes));
        if (frames.size() - emitted >= target) {
            audio = run.decode(frames, emitted);
            emitted = frames.size();
            target = static_cast<size_t>(std::max(1, next_target()));
        }
        if (!more) break;
    }
    // The loop can also end through a stop; then nothing more is yielded. Otherwise the waiting
    // chunk goes out before the remaining frames, which may be fewer than the target.
    if (run.stop()) co_return;
    if (audio) {
        std::vector<float> out = std::move(*audio);
        audio.reset();
        co_yield std::move(out);
    }
    if (frames.size() > emitted) co_yield run.decode(frames, emitted);
}

}  // namespace

// The coroutine keeps a pointer to `core` and uses it even while being destroyed, so `core` must
// outlive the returned sequence. The other arguments are moved in.
ChunkSequence generate(GenerationCore& core, SpeechSource source, std::string speaker, std::string language,
                       std::optional<std::string> instruct, GenerateOptions options) {
    return run_generation(&core, std::move(source), std::move(speaker), std::move(language), std::move(instruct),
                          std::move(options));
}

}  // namespace sprell
