#include "tts/qwen/engine.h"
#include "tts/qwen/text_tokenizer.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>

#include "orvane/common/unicode_text.h"
#include "tts/neural/ops.h"
#include "tts/qwen/codec_decoder.h"
#include "tts/qwen/speech_tokenizer.h"
#include "tts/qwen/qwen_constants.h"

namespace orvane::tts::qwen {
namespace {

using tts::neural::Mask;
using tts::neural::Shape;
using tts::neural::ShapeError;
using tts::neural::Tensor;

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// Each layer's weights are converted and let go before the next, so the
// two formats are held side by side for one layer at a time.
std::vector<tts::neural::Layer> fuse(std::vector<tts::neural::LayerWeights>& layers, const StackConfig& cfg,
                                tts::neural::WeightFormat format) {
    std::vector<tts::neural::Layer> out;
    out.reserve(layers.size());
    const tts::neural::LayerConfig lc = cfg.layer_config();
    for (auto& w : layers) {
        tts::neural::LayerWeights c = w;
        for (tts::neural::Matrix* m : {&c.q_proj, &c.k_proj, &c.v_proj, &c.o_proj, &c.gate_proj, &c.up_proj, &c.down_proj}) {
            *m = tts::neural::in_format(*m, format);
        }
        w = tts::neural::LayerWeights{};
        out.emplace_back(std::move(c), lc);
    }
    return out;
}

}  // namespace

Engine::Engine(std::shared_ptr<QwenModel> m, std::optional<tts::neural::WeightFormat> format) {
    if (!m) throw std::invalid_argument("MLX-TTS: kein Modell geladen.");
    weights = format ? *format : tts::neural::weight_format_setting();
    // The type test comes before anything is kept.
    if (m->config.model_type() != "custom_voice") {
        throw std::invalid_argument("MLX-TTS benoetigt ein Qwen3-TTS-CustomVoice-Modell.");
    }
    const TalkerConfig& tc = m->config.talker_config;
    const StackConfig& cc = tc.code_predictor_config;
    if (tc.vocab_size < TOP_K || cc.vocab_size < TOP_K) {
        throw std::invalid_argument("MLX-TTS: Vokabular kleiner als " + std::to_string(TOP_K) + " Eintraege.");
    }
    model = std::move(m);
    tcfg = &model->config.talker_config;
    G = tc.num_code_groups;

    TalkerWeights& talker_w = model->talker;
    const bool converting = weights != tts::neural::WeightFormat::Stored;
    t_layers = fuse(talker_w.layers, tc, weights);
    t_norm = talker_w.norm;
    t_eps = static_cast<float>(tc.rms_norm_eps);
    codec_head = tts::neural::Linear(tts::neural::in_format(talker_w.codec_head, weights));
    if (converting) talker_w.codec_head.reset();
    emb0 = talker_w.codec_embedding;

    CodePredictorWeights& cp_w = model->code_predictor;
    c_layers = fuse(cp_w.layers, cc, weights);
    c_norm = cp_w.norm;
    c_eps = static_cast<float>(cc.rms_norm_eps);
    for (auto& h : cp_w.lm_head) {
        c_heads.emplace_back(tts::neural::in_format(h, weights));
        if (converting) h.reset();
    }
    c_emb = cp_w.codec_embedding;
    if (cp_w.small_to_mtp_projection) {
        const tts::neural::Linear& p = *cp_w.small_to_mtp_projection;
        projection.emplace(tts::neural::in_format(p.weight(), weights), p.bias());
        if (converting) cp_w.small_to_mtp_projection.reset();
    }

    const int64_t V = tc.vocab_size;
    eos = tc.codec_eos_token_id;
    std::vector<float> mask(static_cast<size_t>(V), 0.0f);
    for (int64_t i = std::max<int64_t>(0, V - 1024); i < V; ++i) mask[static_cast<size_t>(i)] = kNegInf;
    if (eos >= 0 && eos < V) mask[static_cast<size_t>(eos)] = 0.0f;
    suppress = Tensor::from({V}, std::move(mask));
    cV = cc.vocab_size;

    // The fused layers hold the only copy of the attention and feed-forward
    // weights from here on (fuse let the model's go).
}

std::vector<std::string> Engine::get_supported_speakers() const { return model->get_supported_speakers(); }

FrameNoise Engine::frame_noise(GumbelNoise* rng) const {
    const Shape tn{1, tcfg->vocab_size};
    const Shape cn{std::max<int64_t>(G - 1, 0), cV};
    if (rng == nullptr) return {Tensor::zeros(tn), Tensor::zeros(cn)};
    FrameNoise noise;
    noise.talker = rng->draw(tn);
    noise.code_predictor = rng->draw(cn);
    return noise;
}

std::vector<tts::neural::KVCache> Engine::new_cache() const { return std::vector<tts::neural::KVCache>(t_layers.size()); }

namespace {

CodecDecoder& decoder_of(const QwenModel& model) {
    if (!model.speech_tokenizer || !model.speech_tokenizer->decoder) {
        throw std::runtime_error("Qwen3-TTS-Sprach-Tokenizer fehlt im Modellordner (speech_tokenizer/).");
    }
    return *model.speech_tokenizer->decoder;
}

}  // namespace

TalkerFrame Engine::step(const Tensor& x, std::vector<tts::neural::KVCache>& cache, const Tensor& history, float inv_temp,
                         float repetition_penalty, GumbelNoise* rng) {
    const auto [logits, h] = talker(x, cache);
    const FrameNoise noise = frame_noise(rng);
    const Tensor tok = sample_talker(logits.reshape({1, logits.dim(-1)}), history, noise.talker, inv_temp,
                                     repetition_penalty);
    auto [codes, sum] = cp(h, tok, noise.code_predictor, inv_temp);
    return TalkerFrame{std::move(codes), std::move(sum), tok.ints()[0]};
}

std::vector<float> Engine::decode(const std::vector<Tensor>& frames) {
    return _decode(decoder_of(*model), frames).values();
}

void Engine::reset_decoder() { decoder_of(*model).reset_streaming_state(); }

int concurrent_generations_for(int cores) { return std::clamp((std::max(cores, 1) + 1) / 2, 1, 16); }

int Engine::concurrent_generations() const {
    return concurrent_generations_for(static_cast<int>(std::thread::hardware_concurrency()));
}

namespace {

// One generation's view of a shared engine: every operation goes to the
// engine, except decoding, which continues this session's own decoder.
class EngineSession final : public GenerationCore {
public:
    EngineSession(Engine& engine, const CodecDecoder& decoder) : engine_(engine), decoder_(decoder) {
        decoder_.reset_streaming_state();
    }
    const Prefix& prefix(const std::string& speaker, const std::string& language,
                         const std::optional<std::string>& instruct) override {
        return engine_.prefix(speaker, language, instruct);
    }
    std::vector<int64_t> encode_text(std::string_view text) override { return engine_.encode_text(text); }
    Tensor embed_text(const std::vector<int64_t>& ids) const override { return engine_.embed_text(ids); }
    std::vector<tts::neural::KVCache> new_cache() const override { return engine_.new_cache(); }
    int64_t vocab_size() const override { return engine_.vocab_size(); }
    int64_t eos_token() const override { return engine_.eos_token(); }
    TalkerFrame step(const Tensor& x, std::vector<tts::neural::KVCache>& cache, const Tensor& history, float inv_temp,
                     float repetition_penalty, GumbelNoise* rng) override {
        return engine_.step(x, cache, history, inv_temp, repetition_penalty, rng);
    }
    std::vector<float> decode(const std::vector<Tensor>& frames) override {
        return engine_._decode(decoder_, frames).values();
    }
    void reset_decoder() override { decoder_.reset_streaming_state(); }

private:
    Engine& engine_;
    CodecDecoder decoder_;
};

}  // namespace

std::unique_ptr<GenerationCore> Engine::new_session() {
    return std::make_unique<EngineSession>(*this, decoder_of(*model));
}

ChunkSequence Engine::generate(SpeechSource source, std::string speaker, std::string language,
                               std::optional<std::string> instruct, GenerateOptions options) {
    decoder_of(*model);
    return tts::qwen::generate(*this, std::move(source), std::move(speaker), std::move(language), std::move(instruct),
                            std::move(options));
}

void Engine::warmup() {
    const std::vector<std::string> speakers = get_supported_speakers();
    if (speakers.empty()) throw std::out_of_range("MLX-TTS: Das Modell nennt keine Stimmen.");
    GenerateOptions options;
    options.max_frames = 8;
    ChunkSequence whole = generate(std::string("Hallo."), speakers.front(), "German", std::nullopt, options);
    while (whole.next()) {
    }
    auto feed = std::make_shared<TextFeed>([this](const std::string& text) { return encode(text); });
    feed->push("Hallo.");
    feed->close();
    const auto started = std::chrono::steady_clock::now();
    ChunkSequence streamed = generate(feed, speakers.front(), "German", std::nullopt, options);
    size_t samples = 0;
    while (auto chunk = streamed.next()) samples += chunk->size();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (samples > 0) warmup_rtf = seconds / (static_cast<double>(samples) / SAMPLE_RATE);
}

std::vector<int64_t> Engine::encode(std::string_view text) {
    const std::lock_guard lock(tok_lock);
    if (!model->tokenizer) throw std::runtime_error("Qwen3-TTS-Tokenizer fehlt im Modellordner.");
    return model->tokenizer->encode(text);
}

Tensor Engine::_embed_text(const std::vector<int64_t>& ids) const {
    // No rows: the projection's matrix products are not defined for them.
    if (ids.empty()) return Tensor::zeros({1, 0, tcfg->hidden_size});
    std::vector<int32_t> rows;
    rows.reserve(ids.size());
    const int64_t vocab = model->talker.text_embedding.rows();
    for (const int64_t id : ids) {
        if (id < 0 || id >= vocab) throw std::out_of_range("Text-Token-ID außerhalb des Vokabulars: " + std::to_string(id));
        rows.push_back(static_cast<int32_t>(id));
    }
    const auto n = static_cast<int64_t>(rows.size());
    const Tensor idx = Tensor::from_ints({1, n}, std::move(rows));
    return model->talker.text_projection(tts::neural::embedding(model->talker.text_embedding, idx));
}

Tensor Engine::proj(const Tensor& x) const { return projection ? (*projection)(x) : x; }

Tensor Engine::topk_sample(const Tensor& logits, float inv_temp, const Tensor& noise) const {
    if (logits.rank() != 2 || logits.dim(1) < TOP_K) {
        throw ShapeError("top-k sampling needs (rows, >= " + std::to_string(TOP_K) + ") logits, got " +
                         logits.shape().to_string());
    }
    const int64_t rows = logits.dim(0);
    const int64_t n = logits.dim(1);
    const bool per_row = noise.numel() == rows * n;
    if (!per_row && noise.numel() != n) {
        throw ShapeError("noise " + noise.shape().to_string() + " for logits " + logits.shape().to_string());
    }
    std::vector<int32_t> out(static_cast<size_t>(rows));
    std::vector<float> x(static_cast<size_t>(n));
    std::vector<float> scratch(static_cast<size_t>(n));
    for (int64_t r = 0; r < rows; ++r) {
        const float* in = logits.data() + r * n;
        const float* nz = noise.data() + (per_row ? r * n : 0);
        for (int64_t i = 0; i < n; ++i) x[static_cast<size_t>(i)] = in[i] * inv_temp;
        // The TOP_K-th largest value by partial selection; entries equal to
        // it stay, so a tie there keeps every tied entry.
        scratch = x;
        std::nth_element(scratch.begin(), scratch.begin() + (TOP_K - 1), scratch.end(), std::greater<float>());
        const float kth = scratch[TOP_K - 1];
        int64_t best = 0;
        float best_value = kNegInf;
        bool found = false;
        for (int64_t i = 0; i < n; ++i) {
            const float v = (x[static_cast<size_t>(i)] < kth ? kNegInf : x[static_cast<size_t>(i)]) + nz[i];
            if (!found || v > best_value) {
                best = i;
                best_value = v;
                found = true;
            }
        }
        out[static_cast<size_t>(r)] = static_cast<int32_t>(best);
    }
    return Tensor::from_ints({rows, 1}, std::move(out));
}

std::pair<Tensor, Tensor> Engine::cp_loop(const Tensor& hidden, const Tensor& tok, const Tensor& noise,
                                          float inv_temp) const {
    const Tensor e0 = tts::neural::embedding(emb0, tok.reshape({1, 1}));  // (1, 1, D_t)
    // Each step runs only its new rows against the cached keys and values
    // of the rows before: the same values as recomputing the whole short
    // sequence, with one pass over the weights per step instead of 2 + i rows.
    std::vector<tts::neural::KVCache> cache(c_layers.size());
    int64_t offset = 0;
    Tensor fresh = proj(tts::neural::concatenate({hidden, e0}, 1));
    std::vector<int32_t> codes{tok.ints()[0]};
    Tensor codec_sum = e0;
    for (int64_t i = 0; i + 1 < G; ++i) {
        Tensor x = fresh;
        const Mask mask = x.dim(1) > 1 ? Mask::Causal : Mask::None;
        for (size_t l = 0; l < c_layers.size(); ++l) x = c_layers[l](x, offset, mask, &cache[l]);
        offset += fresh.dim(1);
        const Tensor h = tts::neural::rms_norm(tts::neural::last_row(x), c_norm, c_eps).reshape({1, x.dim(2)});
        const Tensor logits = c_heads[static_cast<size_t>(i)](h);
        const Tensor row = tts::neural::slice_axis(noise, 0, i, i + 1);
        const Tensor nxt = topk_sample(logits, inv_temp, row);
        codes.push_back(nxt.ints()[0]);
        const Tensor emb = tts::neural::embedding(c_emb[static_cast<size_t>(i)], nxt);  // (1, 1, D_t)
        codec_sum = tts::neural::add(codec_sum, emb);
        if (i + 2 < G) fresh = proj(emb);
    }
    const int64_t g = static_cast<int64_t>(codes.size());
    return {Tensor::from_ints({1, g}, std::move(codes)), codec_sum};
}

Tensor Engine::talker_sample(const Tensor& logits, const Tensor& history, const Tensor& noise, float inv_temp,
                             float rep_pen) const {
    const int64_t V = suppress.numel();
    if (logits.numel() != V) {
        throw ShapeError("talker logits " + logits.shape().to_string() + " for a vocabulary of " + std::to_string(V));
    }
    Tensor x = tts::neural::add(logits.reshape({1, V}), suppress.reshape({1, V}));
    // Penalties are computed from the unpenalised values and then written,
    // so an id that occurs several times in the history is penalised once.
    const float* src = x.data();
    const int32_t* ids = history.ints();
    const int64_t n = history.numel();
    std::vector<float> pen(static_cast<size_t>(n));
    for (int64_t k = 0; k < n; ++k) {
        if (ids[k] < 0 || ids[k] >= V) throw ShapeError("history id " + std::to_string(ids[k]) + " outside the vocabulary");
        const float sel = src[ids[k]];
        pen[static_cast<size_t>(k)] = sel < 0.0f ? sel * rep_pen : sel / rep_pen;
    }
    float* dst = x.data();
    for (int64_t k = 0; k < n; ++k) dst[ids[k]] = pen[static_cast<size_t>(k)];
    return topk_sample(x, inv_temp, noise);
}

std::pair<Tensor, Tensor> Engine::talker(const Tensor& input, std::vector<tts::neural::KVCache>& cache) const {
    if (cache.size() != t_layers.size()) {
        throw ShapeError(std::to_string(cache.size()) + " caches for " + std::to_string(t_layers.size()) +
                         " talker layers");
    }
    const int64_t offset = cache.empty() ? 0 : cache.front().offset();
    const Mask mask = input.dim(1) > 1 ? Mask::Causal : Mask::None;
    Tensor x = input;
    for (size_t i = 0; i < t_layers.size(); ++i) x = t_layers[i](x, offset, mask, &cache[i]);
    Tensor h = tts::neural::rms_norm(tts::neural::last_row(x), t_norm, t_eps);
    Tensor logits = codec_head(h);
    return {std::move(logits), std::move(h)};
}

Tensor Engine::codec_embedding(const std::vector<int64_t>& ids) const {
    std::vector<int32_t> rows;
    rows.reserve(ids.size());
    for (const int64_t id : ids) rows.push_back(static_cast<int32_t>(id));
    const auto n = static_cast<int64_t>(rows.size());
    return tts::neural::embedding(emb0, Tensor::from_ints({1, n}, std::move(rows)));
}

const Prefix& Engine::_prefix(const std::string& speaker, const std::string& language,
                              const std::optional<std::string>& instruct) {
    const std::lock_guard lock(prefix_lock);
    PrefixKey key{speaker, language, instruct};
    if (const auto hit = _prefix_cache.find(key); hit != _prefix_cache.end()) return hit->second;

    const QwenConfig& config = model->config;
    const TalkerConfig& tc = *tcfg;
    const Tensor special = _embed_text({config.tts_bos_token_id, config.tts_eos_token_id, config.tts_pad_token_id});
    const Tensor tts_bos = tts::neural::slice_axis(special, 1, 0, 1);

    const std::string s = orvane::common::py_lower(speaker);
    const auto spk = std::find_if(tc.spk_id.begin(), tc.spk_id.end(), [&](const auto& e) { return e.first == s; });
    if (spk == tc.spk_id.end()) throw std::invalid_argument("Ungueltige TTS-Stimme '" + speaker + "'.");

    const std::string lang = orvane::common::py_lower(language);
    std::optional<int64_t> language_id;
    if (lang != "auto") {
        if (const auto it = tc.codec_language_id.find(lang); it != tc.codec_language_id.end()) language_id = it->second;
    }
    if (lang == "chinese" || lang == "auto") {
        const auto dialect = tc.spk_is_dialect.find(s);
        if (dialect != tc.spk_is_dialect.end() && !dialect->second.empty()) {
            if (const auto it = tc.codec_language_id.find(dialect->second); it != tc.codec_language_id.end()) {
                language_id = it->second;
            }
        }
    }
    std::vector<int64_t> codec_ids;
    if (language_id) {
        codec_ids = {tc.codec_think_id, tc.codec_think_bos_id, *language_id, tc.codec_think_eos_id};
    } else {
        codec_ids = {tc.codec_nothink_id, tc.codec_think_bos_id, tc.codec_think_eos_id};
    }
    codec_ids.push_back(spk->second);
    codec_ids.push_back(tc.codec_pad_id);
    codec_ids.push_back(tc.codec_bos_id);
    const Tensor codec = codec_embedding(codec_ids);
    const auto L = static_cast<int64_t>(codec_ids.size());
    const int64_t H = codec.dim(2);

    Prefix p;
    p.codec_pad = tts::neural::slice_axis(codec, 1, L - 2, L - 1);
    p.codec_bos = tts::neural::slice_axis(codec, 1, L - 1, L);
    p.tts_eos = tts::neural::slice_axis(special, 1, 1, 2);
    p.tts_pad = tts::neural::slice_axis(special, 1, 2, 3);
    const Tensor text_track = tts::neural::concatenate({tts::neural::broadcast_to(p.tts_pad, {1, L - 2, H}), tts_bos}, 1);
    std::vector<Tensor> blocks;
    if (instruct && !instruct->empty() && config.tts_model_size != "0b6") {
        blocks.push_back(_embed_text(encode("<|im_start|>user\n" + *instruct + "<|im_end|>\n")));
    }
    blocks.push_back(_embed_text(encode("<|im_start|>assistant\n")));
    blocks.push_back(tts::neural::add(text_track, tts::neural::slice_axis(codec, 1, 0, L - 1)));
    p.head = tts::neural::concatenate(blocks, 1);
    auto head_cache = std::make_shared<std::vector<tts::neural::KVCache>>(new_cache());
    talker(p.head, *head_cache);
    p.head_cache = std::move(head_cache);
    return _prefix_cache.emplace(std::move(key), std::move(p)).first->second;
}

Tensor Engine::_decode(CodecDecoder& decoder, const std::vector<Tensor>& frames) const {
    if (frames.empty()) throw ShapeError("decoding no frames");
    const int64_t groups = frames.front().numel();
    const auto T = static_cast<int64_t>(frames.size());
    std::vector<int32_t> codes(static_cast<size_t>(groups * T));
    for (int64_t t = 0; t < T; ++t) {
        const Tensor& f = frames[static_cast<size_t>(t)];
        if (f.dtype() != tts::neural::DType::I32 || f.numel() != groups) {
            throw ShapeError("frame " + f.shape().to_string() + " among frames of " + std::to_string(groups) + " codes");
        }
        for (int64_t g = 0; g < groups; ++g) codes[static_cast<size_t>(g * T + t)] = f.ints()[g];
    }
    const Tensor audio = decoder.streaming_step(Tensor::from_ints({1, groups, T}, std::move(codes)));
    return audio.reshape({audio.dim(2)});
}

}  // namespace orvane::tts::qwen
