#pragma once
// The Qwen3-TTS engine's model state and the work of one frame: the talker
// step over new input rows, the talker sampler (suppression, repetition
// penalty, top-k) and the code predictor loop that completes the frame.
// The weights are read-only once built, and a generation's own state (its
// key/value caches, noise, history) lives in the generation, so several
// generations may step at once; the one thing that carries over between
// calls, the codec decoder's streaming state, is the engine's own for
// generate() and a copy of its own in each session (new_session()). The
// tokenizer (`tok_lock`) and the prompt-prefix cache (`prefix_lock`) are
// locked.
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "tts/neural/attention.h"
#include "tts/neural/layer.h"
#include "tts/neural/linear.h"
#include "tts/neural/matrix.h"
#include "tts/neural/tensor.h"
#include "tts/neural/weight_format.h"
#include "tts/qwen/frame_batcher.h"
#include "tts/qwen/generation.h"
#include "tts/qwen/gumbel_noise.h"
#include "tts/qwen/qwen_model.h"
#include "tts/qwen/stream_speed.h"
#include "tts/qwen/task_worker.h"

namespace orvane::tts::qwen {

// The two noise arrays of one frame: (1, V) for the talker, (G−1, cV) for
// the code predictor.
struct FrameNoise {
    tts::neural::Tensor talker;
    tts::neural::Tensor code_predictor;
};

class CodecDecoder;

// (speaker, language, instruction) exactly as given: letter case counts and
// an absent instruction is a value of its own.
using PrefixKey = std::tuple<std::string, std::string, std::optional<std::string>>;

// The engine as the facade runs it on its worker: the generation core plus
// the speaker list and the model's size label.
class SpeechEngine : public GenerationCore {
public:
    virtual std::vector<std::string> get_supported_speakers() const = 0;
    virtual std::string tts_model_size() const = 0;
    // Per-stream seconds of computing per second of audio with `streams`
    // utterances generating at once, as this engine measured it while
    // working (StreamSpeed::real_time_factor); none when it measures nothing
    // or has not measured yet.
    virtual std::optional<double> stream_real_time_factor(int /*streams*/) const { return std::nullopt; }
    // How many generations may run at once, each on a session of its own
    // (new_session); 1: the engine itself runs one generation at a time.
    virtual int concurrent_generations() const { return 1; }
    // A generation core that shares this engine's weights and caches and
    // keeps its own streaming state, for one generation at a time; the
    // engine must outlive it. Only asked when concurrent_generations() > 1.
    virtual std::unique_ptr<GenerationCore> new_session() { return nullptr; }
};

// How many utterances generate at once on `cores` cores: each keeps a
// generating thread and its decoder thread busy, so half the cores,
// rounded up, and at most 16.
int concurrent_generations_for(int cores);

class Engine : public SpeechEngine {
public:
    // Takes the decoder layers of `model` over into fused layers and leaves
    // the model's own layer weights empty. The talker's and the code
    // predictor's layers, the codec head, the code predictor's heads and its
    // input projection are kept in `format` (none: the KESTO_TTS_WEIGHTS
    // setting, read now); converted ones replace the model's own copies. A
    // model that is not a CustomVoice model is refused (std::invalid_argument)
    // before anything is touched; so are a vocabulary smaller than TOP_K and
    // an unknown setting.
    explicit Engine(std::shared_ptr<QwenModel> model, std::optional<tts::neural::WeightFormat> format = std::nullopt);

    // The model's preset speakers, in its order; a new list each call.
    std::vector<std::string> get_supported_speakers() const override;

    // Noise for one frame: drawn from `rng` (talker first, then code
    // predictor), or zeros for greedy decoding when `rng` is null.
    FrameNoise frame_noise(GumbelNoise* rng) const;
    // One empty key/value cache per talker layer, for a new generation:
    // new_cache() below.

    // x (…, D_t) -> (…, D_c), or x itself without a projection.
    tts::neural::Tensor proj(const tts::neural::Tensor& x) const;
    // Per row of logits (R, N), N ≥ TOP_K: scale by inv_temp, keep entries at
    // or above the TOP_K-th largest value, argmax of kept + noise (noise
    // (R, N) or (1, N)). Result int32 (R, 1); the first maximum wins.
    tts::neural::Tensor topk_sample(const tts::neural::Tensor& logits, float inv_temp, const tts::neural::Tensor& noise) const;
    // hidden (1, 1, D_t), tok int32 (1, 1), noise (G−1, cV) -> (codes int32
    // (1, G), codec_sum (1, 1, D_t)).
    std::pair<tts::neural::Tensor, tts::neural::Tensor> cp_loop(const tts::neural::Tensor& hidden, const tts::neural::Tensor& tok,
                                                      const tts::neural::Tensor& noise, float inv_temp) const;
    // logits (1, V), history int32 (n) -> first code int32 (1, 1).
    tts::neural::Tensor talker_sample(const tts::neural::Tensor& logits, const tts::neural::Tensor& history,
                                 const tts::neural::Tensor& noise, float inv_temp, float rep_pen) const;
    // x (1, L, D_t) -> (logits (1, 1, V), h (1, 1, D_t)) of the last row;
    // every cache grows by L positions.
    std::pair<tts::neural::Tensor, tts::neural::Tensor> talker(const tts::neural::Tensor& x,
                                                     std::vector<tts::neural::KVCache>& cache) const;

    // One step shared by several utterances (the batcher's step): each
    // request's rows go through the talker with its own caches, and each one
    // whose rows are all in gets its frame, sampled with its own noise and
    // history and completed by the code predictor. Every product runs once
    // over the rows of all of them, and each gets bit for bit what it gets
    // alone. Beside others, a prompt runs at most kSharedPromptRows rows a
    // step, so their frames keep coming while it is taken in. A request that
    // does not fit, or whose own part fails, gets its error; the others go
    // on.
    void step_frames(std::vector<FrameRequest*>& requests) const;
    static constexpr int64_t kSharedPromptRows = 8;

    // The forms the generation step calls. Our operations run eagerly, so
    // they are the plain methods.
    std::pair<tts::neural::Tensor, tts::neural::Tensor> cp(const tts::neural::Tensor& hidden, const tts::neural::Tensor& tok,
                                                 const tts::neural::Tensor& noise, float inv_temp) const {
        return cp_loop(hidden, tok, noise, inv_temp);
    }
    tts::neural::Tensor sample_talker(const tts::neural::Tensor& logits, const tts::neural::Tensor& history,
                                 const tts::neural::Tensor& noise, float inv_temp, float rep_pen) const {
        return talker_sample(logits, history, noise, inv_temp, rep_pen);
    }

    // Token ids of `text` with the model's tokenizer; any thread. Holds
    // tok_lock, a leaf lock, for the call only (released on errors too).
    std::vector<int64_t> encode(std::string_view text);
    // ids -> (1, n, D_t): text embedding rows through the text projection.
    tts::neural::Tensor _embed_text(const std::vector<int64_t>& ids) const;

    // The prompt prefix of a voice, from the cache when this key was built
    // before (then neither the tokenizer nor an embedding is touched). The
    // speaker and language are looked up lower-cased; an unknown speaker
    // raises std::invalid_argument "Ungueltige TTS-Stimme '<speaker>'." and
    // stores nothing. An entry is stored only once all five are computed.
    const Prefix& _prefix(const std::string& speaker, const std::string& language,
                          const std::optional<std::string>& instruct);
    // Codec ids -> (1, n, H) through the talker's codec embedding (emb0).
    tts::neural::Tensor codec_embedding(const std::vector<int64_t>& ids) const;

    // The samples of `frames` (each int32 (1, G), T ≥ 1), continuing the
    // decoder's streaming state: the frames stacked on a new axis 2
    // (1, G, T), decoded to (1, 1, N), squeezed and row 0 taken (N). Our
    // evaluation is eager, so the result is complete when returned; there is
    // no separate decode stream to enter and nothing to start asynchronously.
    tts::neural::Tensor _decode(CodecDecoder& decoder, const std::vector<tts::neural::Tensor>& frames) const;

    // The generation loop on this engine (see generation.h); the engine must
    // outlive the sequence. Fails with std::runtime_error when the folder had
    // no speech tokenizer.
    ChunkSequence generate(SpeechSource source, std::string speaker, std::string language,
                           std::optional<std::string> instruct, GenerateOptions options = {});
    // Runs both input paths once ("Hallo.", the first speaker, "German",
    // 8 frames) and drops the audio, so first-use costs fall into loading.
    void warmup();
    std::optional<double> stream_real_time_factor(int streams) const override {
        return speed.real_time_factor(streams);
    }
    // The model size label ("0b6" for the 0.6B model).
    std::string tts_model_size() const override { return model->config.tts_model_size; }
    // concurrent_generations_for() of this machine's cores.
    int concurrent_generations() const override;
    // Shares everything but the codec decoder's streaming state, which the
    // session copies from the engine's decoder in its reset state (the
    // decoder's weight matrices are shared, not copied). Fails like
    // generate() without a speech tokenizer.
    std::unique_ptr<GenerationCore> new_session() override;

    // GenerationCore.
    const Prefix& prefix(const std::string& speaker, const std::string& language,
                         const std::optional<std::string>& instruct) override {
        return _prefix(speaker, language, instruct);
    }
    std::vector<int64_t> encode_text(std::string_view text) override { return encode(text); }
    tts::neural::Tensor embed_text(const std::vector<int64_t>& ids) const override { return _embed_text(ids); }
    std::vector<tts::neural::KVCache> new_cache() const override;
    int64_t vocab_size() const override { return tcfg->vocab_size; }
    int64_t eos_token() const override { return eos; }
    // Runs in the next shared step with every other utterance that asks
    // (from any thread) for its frame meanwhile.
    TalkerFrame step(const tts::neural::Tensor& x, std::vector<tts::neural::KVCache>& cache, const tts::neural::Tensor& history,
                     float inv_temp, float repetition_penalty, GumbelNoise* rng) override;
    std::vector<float> decode(const std::vector<tts::neural::Tensor>& frames) override;
    void reset_decoder() override;
    TaskWorker* decode_thread() override { return &decode_thread_; }
    // decode() of `decoder` (the engine's or a session's), timed into `speed`.
    std::vector<float> timed_decode(CodecDecoder& decoder, const std::vector<tts::neural::Tensor>& frames);

    // Fields in the order they are set.
    std::shared_ptr<QwenModel> model;
    tts::neural::WeightFormat weights = tts::neural::WeightFormat::Q8;
    std::mutex tok_lock;  // serialises every tokenizer call; a leaf lock
    const TalkerConfig* tcfg = nullptr;
    int64_t G = 0;
    std::vector<tts::neural::Layer> t_layers;
    tts::neural::Tensor t_norm;
    float t_eps = 0.0f;
    tts::neural::Linear codec_head;
    tts::neural::Matrix emb0;
    std::vector<tts::neural::Layer> c_layers;
    tts::neural::Tensor c_norm;
    float c_eps = 0.0f;
    std::vector<tts::neural::Linear> c_heads;
    std::vector<tts::neural::Matrix> c_emb;
    std::optional<tts::neural::Linear> projection;  // weight is proj_w, bias proj_b
    int64_t eos = 0;
    tts::neural::Tensor suppress;  // (V): 0, or −inf for the top 1024 ids but eos
    int64_t cV = 0;
    // Filled and read only by _prefix, under prefix_lock (taken before
    // tok_lock); only grows, so a returned entry stays valid.
    std::mutex prefix_lock;
    std::map<PrefixKey, Prefix> _prefix_cache;

    // The engine's measured speed, fed by its steps and its decoders.
    StreamSpeed speed;

    bool has_proj_w() const { return projection.has_value(); }
    bool has_proj_b() const { return projection.has_value() && !projection->bias().empty(); }

private:
    // The rows of several utterances after each other through one stack of
    // layers: a segment per utterance, with its caches (one per layer).
    struct StackSegment {
        int64_t rows = 0;
        std::vector<tts::neural::KVCache>* cache = nullptr;
        std::exception_ptr error;
    };
    // x (R, D) -> the normed last row of each segment that did not fail,
    // (n, D) in segment order; a failed segment keeps its error.
    tts::neural::Tensor stack_rows(const std::vector<tts::neural::Layer>& layers, const tts::neural::Tensor& norm,
                                   float eps, tts::neural::Tensor x, std::vector<StackSegment>& segments) const;
    // One utterance's code predictor run within a shared one.
    struct CodePredictorRun {
        tts::neural::Tensor hidden;  // (1, 1, D_t)
        int32_t token = 0;
        const tts::neural::Tensor* noise = nullptr;  // (G−1, cV)
        float inv_temp = 1.0f;
        std::vector<int32_t> codes;
        tts::neural::Tensor codec_sum;
        std::exception_ptr error;
    };
    void cp_rows(std::vector<CodePredictorRun>& runs) const;
    tts::neural::Tensor proj_rows(const tts::neural::Tensor& x) const;

    // The decoding thread of generate() on the engine itself.
    TaskWorker decode_thread_{"tts-decoder"};
    // Declared last: its thread steps with the weights above and is joined
    // before they go.
    std::unique_ptr<FrameBatcher> batcher_;
};

}  // namespace orvane::tts::qwen
