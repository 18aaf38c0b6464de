#include "tts/qwen/generation.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <random>
#include <utility>

#include <spdlog/spdlog.h>

#include "orvane/common/unicode_text.h"
#include "tts/neural/compute_pool.h"
#include "tts/neural/ops.h"
#include "tts/qwen/qwen_constants.h"
#include "tts/qwen/task_worker.h"

namespace orvane::tts::qwen {

ChunkSequence& ChunkSequence::operator=(ChunkSequence&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, {});
    }
    return *this;
}

std::optional<std::vector<float>> ChunkSequence::next() {
    if (!handle_ || handle_.done()) return std::nullopt;
    handle_.resume();
    promise_type& p = handle_.promise();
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

using tts::neural::Tensor;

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

// Decodes chunks in order beside the generation, on the core's kept
// decoding thread (or one of its own), with the decoder's share of the
// cores; or, when not beside, at once on the caller. The destructor drops the
// chunks not yet started and waits for the one being decoded, so the decoder
// is idle before the generation resets it.
class ChunkDecoder {
public:
    ChunkDecoder(GenerationCore& core, bool beside) : core_(core), beside_(beside) {}
    ~ChunkDecoder() {
        dropped_->store(true);
        for (auto& chunk : chunks_) {
            if (chunk.valid()) chunk.wait();
        }
    }
    ChunkDecoder(const ChunkDecoder&) = delete;
    ChunkDecoder& operator=(const ChunkDecoder&) = delete;

    void submit(std::vector<Tensor> frames) {
        if (!beside_) {
            std::promise<std::vector<float>> done;
            try {
                done.set_value(decode(core_, frames));
            } catch (...) {
                done.set_exception(std::current_exception());
            }
            chunks_.push_back(done.get_future());
            return;
        }
        TaskWorker* worker = core_.decode_thread();
        if (worker == nullptr) {
            if (!own_) own_ = std::make_unique<TaskWorker>("tts-decoder");
            worker = own_.get();
        }
        chunks_.push_back(worker->submit([&core = core_, dropped = dropped_, frames = std::move(frames)] {
            if (dropped->load()) return std::vector<float>{};
            // The decoders of several utterances take the pool a chunk each,
            // in the order they came.
            tts::neural::ComputePool& pool = tts::neural::decoder_pool();
            const tts::neural::ComputePool::Use use(pool);
            const tts::neural::ComputePool::Hold hold(pool);
            return decode(core, frames);
        }));
    }
    bool empty() const { return chunks_.empty(); }
    bool front_ready() const {
        return !chunks_.empty() &&
               chunks_.front().wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }
    // The oldest chunk's samples, once decoded; its decoder error is raised.
    // None when `stop` answers true first (asked every 0.02 s while waiting).
    std::optional<std::vector<float>> take_front(const std::function<bool()>& stop) {
        while (chunks_.front().wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
            if (stop()) return std::nullopt;
        }
        std::future<std::vector<float>> chunk = std::move(chunks_.front());
        chunks_.pop_front();
        return chunk.get();
    }

private:
    static std::vector<float> decode(GenerationCore& core, const std::vector<Tensor>& frames) {
        const tts::neural::DecoderBusy busy;
        return core.decode(frames);
    }

    GenerationCore& core_;
    const bool beside_;
    std::deque<std::future<std::vector<float>>> chunks_;  // every chunk not yet handed out, in order
    std::shared_ptr<std::atomic<bool>> dropped_ = std::make_shared<std::atomic<bool>>(false);
    // Declared last: joined before the chunks it may still hold go.
    std::unique_ptr<TaskWorker> own_;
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
    size_t embedded = 0;
    std::vector<Tensor> trail;  // entry k embeds ids[k + 1]
    std::vector<tts::neural::KVCache> cache;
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

    Step step(const Tensor& x, const Tensor& history, int64_t idx) {
        TalkerFrame f = core.step(x, cache, history, inv_temp, rep, rng ? &*rng : nullptr);
        Step s;
        s.nxt = tts::neural::add(trailing(idx), f.codec_sum);
        std::vector<int32_t> h(history.ints() + 1, history.ints() + history.numel());
        h.push_back(f.token);
        const auto n = static_cast<int64_t>(h.size());
        s.history = Tensor::from_ints({n}, std::move(h));
        s.is_eos = f.token == core.eos_token();
        s.codes = std::move(f.codes);
        return s;
    }

    Tensor trailing(int64_t idx) {
        if (!streaming()) return pre.tts_pad;
        const auto want = static_cast<size_t>(idx + 2);
        if (ids.size() < want && !closed) {
            feed->wait(want, stop);
            std::tie(ids, closed) = feed->snapshot();
        }
        if (embedded < ids.size()) {
            const Tensor batch =
                core.embed_text(std::vector<int64_t>(ids.begin() + static_cast<std::ptrdiff_t>(embedded), ids.end()));
            for (int64_t k = 0; k < batch.dim(1); ++k) trail.push_back(tts::neural::slice_axis(batch, 1, k, k + 1));
            embedded = ids.size();
        }
        const auto pos = static_cast<size_t>(idx + 1);
        if (pos < ids.size()) return trail[pos - 1];
        if (pos == ids.size()) return pre.tts_eos;
        return pre.tts_pad;
    }

    bool text_ready(int64_t idx) {
        const auto want = static_cast<size_t>(idx + 2);
        if (!streaming() || closed || ids.size() >= want) return true;
        std::tie(ids, closed) = feed->snapshot();
        return closed || ids.size() >= want;
    }

    int64_t frame_limit() const {
        if (options.max_frames) return *options.max_frames;
        return max_frames_for(streaming() ? feed->text() : whole);
    }

    void decode(ChunkDecoder& decoder, const std::vector<Tensor>& frames, size_t from) {
        std::vector<Tensor> part(frames.begin() + static_cast<std::ptrdiff_t>(from), frames.end());
        if (options.on_chunk) options.on_chunk(static_cast<int64_t>(part.size()));
        decoder.submit(std::move(part));
    }
};

ChunkSequence run_generation(GenerationCore* core, SpeechSource source, std::string speaker, std::string language,
                             std::optional<std::string> instruct, GenerateOptions options) {
    Run run{*core, std::move(options), {}, {}, {}, {}, {}, false, 0, {}, {}, 1.0f, 1.0f, {}};
    run.stop = run.options.should_stop ? run.options.should_stop : [] { return false; };
    run.pre = core->prefix(speaker, language, instruct);
    Tensor prompt;
    if (auto* feed = std::get_if<std::shared_ptr<TextFeed>>(&source)) {
        run.feed = *feed;
        if (!run.feed) throw std::invalid_argument("MLX-TTS: kein TextFeed angegeben.");
        run.feed->wait(1, run.stop);
        std::tie(run.ids, run.closed) = run.feed->snapshot();
        if (run.ids.empty() || run.stop()) co_return;
        const Tensor first = core->embed_text({run.ids.front()});
        run.embedded = 1;
        prompt = tts::neural::concatenate({run.pre.head, tts::neural::add(first, run.pre.codec_bos)}, 1);
    } else {
        run.whole = std::get<std::string>(source);
        const std::string text = orvane::common::py_strip(run.whole);
        if (!text.empty()) run.ids = core->encode_text(text);
        if (run.ids.empty()) co_return;
        const Tensor body = tts::neural::concatenate({core->embed_text(run.ids), run.pre.tts_eos}, 1);
        prompt = tts::neural::concatenate(
            {run.pre.head, tts::neural::add(body, run.pre.codec_pad), tts::neural::add(run.pre.tts_pad, run.pre.codec_bos)}, 1);
    }
    run.cache = core->new_cache();
    if (run.pre.head_cache && run.pre.head_cache->size() == run.cache.size()) {
        // The head's rows give the same keys and values in every generation
        // (a row's products do not depend on the rows beside it), so the
        // first frame runs only the rows after it.
        run.cache = *run.pre.head_cache;
        prompt = tts::neural::slice_axis(prompt, 1, run.pre.head.dim(1), prompt.dim(1));
    }
    run.inv_temp = 1.0f / std::max(run.options.temperature, 1e-5f);
    run.rep = run.options.repetition_penalty;
    if (!run.options.greedy) run.rng.emplace(run.options.seed ? *run.options.seed : std::random_device{}());
    const Tensor history = Tensor::from_ints(
        {kHistory}, std::vector<int32_t>(static_cast<size_t>(kHistory), static_cast<int32_t>(core->vocab_size() - 1)));

    core->reset_decoder();
    const DecoderReset reset_on_exit(*core);
    // Declared after the reset, so it is idle and joined before the reset runs.
    ChunkDecoder decoder(*core, run.options.decode_beside);

    Run::Step pending = run.step(prompt, history, 0);
    std::vector<Tensor> frames;
    size_t emitted = 0;
    size_t ramp = 0;
    bool first_out = false;
    auto next_target = [&run, &ramp] {
        const auto& sizes = run.options.chunk_ramp;
        return ramp < sizes.size() ? sizes[ramp++] : run.options.chunk_frames;
    };
    auto target = static_cast<size_t>(std::max(1, next_target()));
    int64_t idx = 0;
    while (true) {
        ++idx;
        Run::Step current = std::move(pending);
        if (run.stop()) break;
        const bool more = idx < run.frame_limit();
        if (more) {
            if (!run.text_ready(idx)) {
                // Everything decoded goes out before the wait for text.
                while (!decoder.empty()) {
                    std::optional<std::vector<float>> chunk = decoder.take_front(run.stop);
                    if (!chunk) break;
                    first_out = true;
                    co_yield std::move(*chunk);
                }
                run.feed->wait(static_cast<size_t>(idx + 2), run.stop);
                if (run.stop()) break;
            }
            // The next frame's step runs before this frame's end-of-speech
            // flag is read and before a waiting chunk goes out. When it
            // fails, the chunks made before it still go out first.
            std::exception_ptr failed;
            try {
                pending = run.step(current.nxt, current.history, idx);
            } catch (...) {
                failed = std::current_exception();
            }
            if (failed) {
                while (!decoder.empty()) {
                    std::optional<std::vector<float>> chunk = decoder.take_front(run.stop);
                    if (!chunk) break;
                    co_yield std::move(*chunk);
                }
                std::rethrow_exception(failed);
            }
        }
        // Chunks go out as they are done; the first is waited for, since the
        // listener hears nothing until it comes.
        bool stopped = false;
        while (!decoder.empty() && (!first_out || decoder.front_ready())) {
            std::optional<std::vector<float>> chunk = decoder.take_front(run.stop);
            if (!chunk) {
                stopped = true;
                break;
            }
            first_out = true;
            co_yield std::move(*chunk);
        }
        if (stopped || current.is_eos) break;
        if (run.options.on_frame) run.options.on_frame(current.codes.int_values());
        frames.push_back(std::move(current.codes));
        if (frames.size() - emitted >= target) {
            run.decode(decoder, frames, emitted);
            emitted = frames.size();
            target = static_cast<size_t>(std::max(1, next_target()));
        }
        if (!more) break;
    }
    if (run.stop()) co_return;
    if (frames.size() > emitted) run.decode(decoder, frames, emitted);
    while (!decoder.empty()) {
        std::optional<std::vector<float>> chunk = decoder.take_front(run.stop);
        if (!chunk) co_return;
        co_yield std::move(*chunk);
    }
}

}  // namespace

ChunkSequence generate(GenerationCore& core, SpeechSource source, std::string speaker, std::string language,
                       std::optional<std::string> instruct, GenerateOptions options) {
    return run_generation(&core, std::move(source), std::move(speaker), std::move(language), std::move(instruct),
                          std::move(options));
}

}  // namespace orvane::tts::qwen
