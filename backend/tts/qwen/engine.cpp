/*
 * Turns text into speech samples: embedded text rows pass through the talker stack, which yields a
 * frame's first code, the code predictor adds the frame's other codes, and the codec decoder makes
 * audio from the frames. Calls to step are handed to a FrameBatcher, whose callback step_frames
 * runs the rows of several requests in one pass and stores failures request by request. The
 * layers, heads and embeddings are set up in the constructor and then shared, while a reply's own
 * state lives in the KV caches its caller holds and in a decoder. Decoders carry state from call
 * to call, so frames must arrive in order and the state must be reset between utterances. The
 * prefix cache and the tokenizer each have their own lock.
 */
#include "tts/qwen/engine.h"
#include "tts/qwen/text_tokenizer.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <set>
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
        // Only these seven matrices change format; whatever else LayerWeights holds goes into the
        // layer as stored.
        for (tts::neural::Matrix* m : {&c.q_proj, &c.k_proj, &c.v_proj, &c.o_proj, &c.gate_proj, &c.up_proj, &c.down_proj}) {
            *m = tts::neural::in_format(*m, format);
        }
        // The stored matrices are let go before the Layer is built from c; afterwards would mean
        // holding both formats during that construction too.
        w = tts::neural::LayerWeights{};
        out.emplace_back(std::move(c), lc);
    }
    return out;
}

}  // namespace

// Checks the model before keeping it, then takes its weights over. fuse empties the layer weights
// inside the caller's model object, so that object cannot serve to build a second Engine. The
// batcher is created last because its callback runs step_frames, which reads the members filled in
// before it.
Engine::Engine(std::shared_ptr<QwenModel> m, std::optional<tts::neural::WeightFormat> format) {
    if (!m) throw std::invalid_argument("MLX-TTS: kein Modell geladen.");
    weights = format ? *format : tts::neural::weight_format_setting();
    // The type test comes before anything is kept.
    if (m->config.model_type() != "custom_voice") {
        throw std::invalid_argument("MLX-TTS benoetigt ein Qwen3-TTS-CustomVoice-Modell.");
    }
    const TalkerConfig& tc = m->config.talker_config;
    const StackConfig& cc = tc.code_predictor_config;
    // topk_sample looks up the TOP_K-th largest logit, which does not exist in a smaller
    // vocabulary. Testing both vocabularies here makes such a model fail at load instead of at its
    // first frame.
    if (tc.vocab_size < TOP_K || cc.vocab_size < TOP_K) {
        throw std::invalid_argument("MLX-TTS: Vokabular kleiner als " + std::to_string(TOP_K) + " Eintraege.");
    }
    // Moving the pointer leaves the model object where it is, so the references tc and cc stay
    // valid. tcfg points into the same object and lives only as long as model does.
    model = std::move(m);
    tcfg = &model->config.talker_config;
    G = tc.num_code_groups;

    TalkerWeights& talker_w = model->talker;
    const bool converting = weights != tts::neural::WeightFormat::Stored;
    t_layers = fuse(talker_w.layers, tc, weights);
    t_norm = talker_w.norm;
    t_eps = static_cast<float>(tc.rms_norm_eps);
    codec_head = tts::neural::Linear(tts::neural::in_format(talker_w.codec_head, weights));
    // After a conversion the model's head would be a second copy in the old format. With Stored
    // nothing is converted and the model keeps its own.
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
    // Some models have no projection between the two stacks. proj and proj_rows then hand their
    // input through unchanged.
    if (cp_w.small_to_mtp_projection) {
        const tts::neural::Linear& p = *cp_w.small_to_mtp_projection;
        projection.emplace(tts::neural::in_format(p.weight(), weights), p.bias());
        if (converting) cp_w.small_to_mtp_projection.reset();
    }

    const int64_t V = tc.vocab_size;
    eos = tc.codec_eos_token_id;
    std::vector<float> mask(static_cast<size_t>(V), 0.0f);
    // Adding this mask takes the last 1024 ids out of the draw. With V = 3072 those are ids 2048
    // to 3071; with V of 1024 or less the max keeps the start at 0 and the whole vocabulary is
    // masked.
    for (int64_t i = std::max<int64_t>(0, V - 1024); i < V; ++i) mask[static_cast<size_t>(i)] = kNegInf;
    // The end token is put back in case it lies in the masked range, since otherwise it could
    // never be sampled. An id outside the vocabulary is ignored.
    if (eos >= 0 && eos < V) mask[static_cast<size_t>(eos)] = 0.0f;
    suppress = Tensor::from({V}, std::move(mask));
    cV = cc.vocab_size;

    // The fused layers hold the only copy of the attention and feed-forward
    // weights from here on (fuse let the model's go).
    batcher_ = std::make_unique<FrameBatcher>([this](std::vector<FrameRequest*>& requests) { step_frames(requests); },
                                              [this](int utterances, double seconds) {
                                                  speed.note_step(utterances, seconds);
                                              });
}

std::vector<std::string> Engine::get_supported_speakers() const { return model->get_supported_speakers(); }

// Draws the noise for one whole frame: a row for the talker's code and one row for each of the G −
// 1 codes after it. A null rng gives zeros, which turns topk_sample into a plain argmax.
FrameNoise Engine::frame_noise(GumbelNoise* rng) const {
    const Shape tn{1, tcfg->vocab_size};
    const Shape cn{std::max<int64_t>(G - 1, 0), cV};
    if (rng == nullptr) return {Tensor::zeros(tn), Tensor::zeros(cn)};
    FrameNoise noise;
    // The talker draws before the code predictor. Swapping the two would hand each a different
    // stretch of the generator's sequence and so change the codes.
    noise.talker = rng->draw(tn);
    noise.code_predictor = rng->draw(cn);
    return noise;
}

// One empty cache per talker layer; step_frames and talker refuse any other count.
std::vector<tts::neural::KVCache> Engine::new_cache() const { return std::vector<tts::neural::KVCache>(t_layers.size()); }

namespace {

// Returns the decoder held by the model itself, not a copy, so its streaming state is shared by
// everyone who comes through here. Throws when the model folder had no speech tokenizer.
CodecDecoder& decoder_of(const QwenModel& model) {
    if (!model.speech_tokenizer || !model.speech_tokenizer->decoder) {
        throw std::runtime_error("Qwen3-TTS-Sprach-Tokenizer fehlt im Modellordner (speech_tokenizer/).");
    }
    return *model.speech_tokenizer->decoder;
}

}  // namespace

// Runs one frame step for a single caller and blocks until the batcher is done with it. The
// request lives on this stack and points at the caller's arguments, so run may return only once
// nobody uses it any more and either error or frame is set.
TalkerFrame Engine::step(const Tensor& x, std::vector<tts::neural::KVCache>& cache, const Tensor& history, float inv_temp,
                         float repetition_penalty, GumbelNoise* rng) {
    FrameRequest request;
    request.x = &x;
    request.cache = &cache;
    request.history = &history;
    request.inv_temp = inv_temp;
    request.repetition_penalty = repetition_penalty;
    request.rng = rng;
    batcher_->run(request);
    if (request.error) std::rethrow_exception(request.error);
    return std::move(*request.frame);
}

namespace {

// Rows [begin, end) of a (R, D) tensor.
Tensor row_range(const Tensor& x, int64_t begin, int64_t end) { return tts::neural::slice_axis(x, 0, begin, end); }

}  // namespace

// Sends the rows of several sequences through a stack in one pass. x holds the rows of the
// segments without an error, back to back in segment order, and each segment attends through its
// own cache. The result has one normalised row per surviving segment, its last, in the same order;
// callers must count survivors to find theirs.
Tensor Engine::stack_rows(const std::vector<tts::neural::Layer>& layers, const Tensor& norm, float eps, Tensor x,
                          std::vector<StackSegment>& segments) const {
    // Segments that already carry an error have no rows in x, so they must not be counted when
    // rows are assigned.
    std::vector<size_t> live;
    for (size_t i = 0; i < segments.size(); ++i) {
        if (!segments[i].error) live.push_back(i);
    }
    for (size_t l = 0; l < layers.size() && !live.empty(); ++l) {
        std::vector<tts::neural::RowSegment> parts;
        // Each segment brings its own cache for layer l, which keeps sequences of different
        // lengths apart within the shared pass.
        for (const size_t i : live) parts.push_back({segments[i].rows, &(*segments[i].cache)[l], nullptr});
        x = layers[l].rows(x, parts);
        // A segment that failed leaves: its rows go, the others' stay as they are.
        std::vector<size_t> kept;
        std::vector<Tensor> rows;
        int64_t first = 0;
        for (size_t k = 0; k < live.size(); ++k) {
            const int64_t n = segments[live[k]].rows;
            if (parts[k].error) {
                segments[live[k]].error = parts[k].error;
            } else {
                kept.push_back(live[k]);
                rows.push_back(row_range(x, first, first + n));
            }
            // Advances past failed segments as well, because their rows still sit in x until it is
            // rebuilt below.
            first += n;
        }
        // Rebuilds x only when someone dropped out. With segments of 3, 1 and 2 rows and the
        // second failing, x shrinks from 6 rows to 5 and live from three entries to two, so both
        // still match in the next layer.
        if (kept.size() != live.size()) {
            live = std::move(kept);
            if (!live.empty()) x = tts::neural::concatenate(rows, 0);
        }
    }
    std::vector<Tensor> last;
    int64_t first = 0;
    for (const size_t i : live) {
        // first is moved to the segment's end before the slice. Segments of 3 and 1 rows give 3
        // and then 4, so rows 2 and 3 are taken.
        first += segments[i].rows;
        last.push_back(row_range(x, first - 1, first));
    }
    // An empty tensor tells the caller that no segment survived; the reasons are in the segments'
    // error fields.
    if (last.empty()) return {};
    return tts::neural::rms_norm(tts::neural::concatenate(last, 0), norm, eps);
}

// Advances a batch of requests by one pass. Requests whose input is complete get a frame, the
// others only have done moved forward and must be passed in again. Errors caught for one request
// are stored in it, and the rest go on.
void Engine::step_frames(std::vector<FrameRequest*>& requests) const {
    const int64_t H = tcfg->hidden_size;
    std::set<const void*> seen;
    std::vector<FrameRequest*> live;
    for (FrameRequest* r : requests) {
        try {
            if (r->x == nullptr || r->cache == nullptr || r->history == nullptr) {
                throw std::invalid_argument("MLX-TTS: unvollstaendige Schrittanfrage.");
            }
            const Tensor& x = *r->x;
            // The last test refuses a request with no rows left. It would otherwise take 0 rows,
            // and stack_rows would pick the last row of the segment before it.
            if (x.rank() != 3 || x.dim(0) != 1 || x.dim(2) != H || x.dim(1) <= r->done) {
                throw ShapeError("talker input " + x.shape().to_string() + " for a width of " + std::to_string(H));
            }
            if (r->cache->size() != t_layers.size()) {
                throw ShapeError(std::to_string(r->cache->size()) + " caches for " + std::to_string(t_layers.size()) +
                                 " talker layers");
            }
            // Two requests on one cache would mix their keys and values in the same pass. The
            // first one keeps its place and the later one gets the error.
            if (!seen.insert(r->cache).second) throw std::invalid_argument("MLX-TTS: zwei Schritte mit einem Cache.");
            live.push_back(r);
        } catch (...) {
            r->error = std::current_exception();
        }
    }
    if (live.empty()) return;

    // The rows each request runs now: all of them, but beside others a
    // prompt goes in parts.
    const bool shared = live.size() > 1;
    std::vector<StackSegment> segments;
    std::vector<Tensor> rows;
    for (FrameRequest* r : live) {
        const int64_t left = r->x->dim(1) - r->done;
        // Long prompts are cut up so that they do not hold up the requests beside them. With 50
        // rows and done = 16, 34 are left: alone the request takes all 34, in company at most
        // kSharedPromptRows.
        const int64_t take = shared ? std::min(left, kSharedPromptRows) : left;
        rows.push_back(row_range(r->x->reshape({r->x->dim(1), H}), r->done, r->done + take));
        segments.push_back({take, r->cache, nullptr});
    }
    const Tensor hidden = stack_rows(t_layers, t_norm, t_eps, tts::neural::concatenate(rows, 0), segments);

    // Those whose rows are all in sample their frame's first code.
    std::vector<FrameNoise> noise;
    // Counts rows of hidden, which exist only for segments that survived. If the second of three
    // requests fails, the third finds its row at index 1, not 2.
    int64_t at = 0;
    std::vector<std::pair<FrameRequest*, int64_t>> finishing;  // request, its row in `hidden`
    for (size_t i = 0; i < live.size(); ++i) {
        FrameRequest* r = live[i];
        if (segments[i].error) {
            r->error = segments[i].error;
            continue;
        }
        r->done += segments[i].rows;
        // A prompt that is still being fed also has a row in hidden, but it predicts nothing that
        // is needed, so it is not sampled.
        if (r->done == r->x->dim(1)) finishing.emplace_back(r, at);
        ++at;
    }
    if (finishing.empty()) return;
    std::vector<Tensor> last;
    for (const auto& [r, row] : finishing) last.push_back(row_range(hidden, row, row + 1));
    const Tensor logits = codec_head.rowwise(tts::neural::concatenate(last, 0));
    std::vector<CodePredictorRun> runs;
    std::vector<FrameRequest*> owners;
    for (size_t k = 0; k < finishing.size(); ++k) {
        FrameRequest* r = finishing[k].first;
        try {
            FrameNoise n = frame_noise(r->rng);
            const Tensor tok = sample_talker(row_range(logits, static_cast<int64_t>(k), static_cast<int64_t>(k) + 1),
                                             *r->history, n.talker, r->inv_temp, r->repetition_penalty);
            // Stored only after sampling has succeeded, so a request that throws there leaves no
            // noise behind and noise[k] still belongs to runs[k].
            noise.push_back(std::move(n));
            CodePredictorRun run;
            run.hidden = last[k].reshape({1, 1, H});
            run.token = tok.ints()[0];
            run.inv_temp = r->inv_temp;
            runs.push_back(std::move(run));
            owners.push_back(r);
        } catch (...) {
            r->error = std::current_exception();
        }
    }
    // The pointers are taken once noise has stopped growing; taken in the loop above, a
    // reallocation would leave them dangling.
    for (size_t k = 0; k < runs.size(); ++k) runs[k].noise = &noise[k].code_predictor;
    cp_rows(runs);
    for (size_t k = 0; k < runs.size(); ++k) {
        CodePredictorRun& run = runs[k];
        if (run.error) {
            owners[k]->error = run.error;
            continue;
        }
        // Read before codes is moved from in the next statement.
        const auto g = static_cast<int64_t>(run.codes.size());
        owners[k]->frame = TalkerFrame{Tensor::from_ints({1, g}, std::move(run.codes)), std::move(run.codec_sum), run.token};
    }
}

std::vector<float> Engine::decode(const std::vector<Tensor>& frames) { return timed_decode(decoder_of(*model), frames); }

// Measures the decoder call together with copying the samples out, and reports it with the number
// of frames. A decode that throws is not counted.
std::vector<float> Engine::timed_decode(CodecDecoder& decoder, const std::vector<Tensor>& frames) {
    const auto started = std::chrono::steady_clock::now();
    std::vector<float> samples = _decode(decoder, frames).values();
    speed.note_decode(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
                      static_cast<int64_t>(frames.size()));
    return samples;
}

// Resets the model's own decoder only; running sessions hold copies and keep their place in their
// audio.
void Engine::reset_decoder() { decoder_of(*model).reset_streaming_state(); }

// Half the cores, rounded up and kept between 1 and 16: 1 core gives 1, 8 give 4, 64 would give 32
// and are cut to 16. A count of 0, which hardware_concurrency may return when it does not know,
// gives 1.
int concurrent_generations_for(int cores) { return std::clamp((std::max(cores, 1) + 1) / 2, 1, 16); }

int Engine::concurrent_generations() const {
    return concurrent_generations_for(static_cast<int>(std::thread::hardware_concurrency()));
}

namespace {

// One generation's view of a shared engine: every operation goes to the
// engine, except decoding, which continues this session's own decoder on
// the thread the session keeps for it.
class EngineSession final : public GenerationCore {
public:
    // The decoder is copied along with whatever stream state it had at that moment, so the copy is
    // reset before its first frame.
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
    std::vector<float> decode(const std::vector<Tensor>& frames) override { return engine_.timed_decode(decoder_, frames); }
    void reset_decoder() override { decoder_.reset_streaming_state(); }
    TaskWorker* decode_thread() override { return &decode_thread_; }

private:
    // Held by reference, so the engine must outlive its sessions.
    Engine& engine_;
    // Declared before decode_thread_ because members are destroyed in reverse order: the thread
    // goes first, then the decoder its work uses.
    CodecDecoder decoder_;
    // Kept for the session's replies, one after another.
    TaskWorker decode_thread_{"tts-decoder"};
};

}  // namespace

// Copies the model's decoder into the session, so replies running side by side do not continue
// each other's audio. Throws if the model has no decoder.
std::unique_ptr<GenerationCore> Engine::new_session() {
    return std::make_unique<EngineSession>(*this, decoder_of(*model));
}

ChunkSequence Engine::generate(SpeechSource source, std::string speaker, std::string language,
                               std::optional<std::string> instruct, GenerateOptions options) {
    // Called only for its check: a missing decoder is reported here, before the caller gets a
    // sequence to read from.
    decoder_of(*model);
    return tts::qwen::generate(*this, std::move(source), std::move(speaker), std::move(language), std::move(instruct),
                            std::move(options));
}

// Speaks one short word twice, first from a complete string and then through a TextFeed, so both
// ways of supplying text have run before real use. Each pass is limited to 8 frames and its audio
// is dropped. It needs at least one speaker.
void Engine::warmup() {
    const std::vector<std::string> speakers = get_supported_speakers();
    if (speakers.empty()) throw std::out_of_range("MLX-TTS: Das Modell nennt keine Stimmen.");
    GenerateOptions options;
    options.max_frames = 8;
    ChunkSequence whole = generate(std::string("Hallo."), speakers.front(), "German", std::nullopt, options);
    while (whole.next()) {
    }
    auto feed = std::make_shared<TextFeed>([this](const std::string& text) { return encode(text); });
    // The text is pushed and the feed closed before generation begins, so this single thread can
    // play both producer and consumer.
    feed->push("Hallo.");
    feed->close();
    ChunkSequence streamed = generate(feed, speakers.front(), "German", std::nullopt, options);
    while (streamed.next()) {
    }
}

// Lets one caller at a time into the tokenizer, since sessions share it.
std::vector<int64_t> Engine::encode(std::string_view text) {
    const std::lock_guard lock(tok_lock);
    if (!model->tokenizer) throw std::runtime_error("Qwen3-TTS-Tokenizer fehlt im Modellordner.");
    return model->tokenizer->encode(text);
}

// Looks up token ids and projects them to the talker's width, giving (1, n, hidden_size).
Tensor Engine::_embed_text(const std::vector<int64_t>& ids) const {
    // No rows: the projection's matrix products are not defined for them.
    if (ids.empty()) return Tensor::zeros({1, 0, tcfg->hidden_size});
    std::vector<int32_t> rows;
    rows.reserve(ids.size());
    const int64_t vocab = model->talker.text_embedding.rows();
    for (const int64_t id : ids) {
        // The range is tested on the 64-bit id, before the narrowing cast could turn a large value
        // into a valid-looking row.
        if (id < 0 || id >= vocab) throw std::out_of_range("Text-Token-ID außerhalb des Vokabulars: " + std::to_string(id));
        rows.push_back(static_cast<int32_t>(id));
    }
    const auto n = static_cast<int64_t>(rows.size());
    const Tensor idx = Tensor::from_ints({1, n}, std::move(rows));
    return model->talker.text_projection(tts::neural::embedding(model->talker.text_embedding, idx));
}

// Returns x itself when there is no projection, which presumes that both stacks have the same
// width.
Tensor Engine::proj(const Tensor& x) const { return projection ? (*projection)(x) : x; }

// Picks one id per row: logits are scaled by inv_temp, those below the TOP_K-th largest are ruled
// out, noise is added and the largest sum wins. With Gumbel noise this equals drawing from the
// softmax over the entries that remain, without computing it.
Tensor Engine::topk_sample(const Tensor& logits, float inv_temp, const Tensor& noise) const {
    if (logits.rank() != 2 || logits.dim(1) < TOP_K) {
        throw ShapeError("top-k sampling needs (rows, >= " + std::to_string(TOP_K) + ") logits, got " +
                         logits.shape().to_string());
    }
    const int64_t rows = logits.dim(0);
    const int64_t n = logits.dim(1);
    // Noise may hold a set for each row or a single set of n values that the rows share; other
    // sizes are refused.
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
        // nth_element reorders its input, hence the scratch copy: x must keep its order because
        // positions are token ids. As an example with a limit of 2, the values 5, 3, 3, 1 give kth
        // = 3 and three entries stay.
        std::nth_element(scratch.begin(), scratch.begin() + (TOP_K - 1), scratch.end(), std::greater<float>());
        const float kth = scratch[TOP_K - 1];
        int64_t best = 0;
        float best_value = kNegInf;
        bool found = false;
        for (int64_t i = 0; i < n; ++i) {
            const float v = (x[static_cast<size_t>(i)] < kth ? kNegInf : x[static_cast<size_t>(i)]) + nz[i];
            // Noise is added after the cut, so it cannot bring back an entry that was ruled out.
            // The strict comparison lets the lowest id win a tie.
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

// Runs cp_rows for a single frame and turns a stored error back into an exception. Returns the
// codes as (1, count), starting with tok, and the sum of their embeddings.
std::pair<Tensor, Tensor> Engine::cp_loop(const Tensor& hidden, const Tensor& tok, const Tensor& noise,
                                          float inv_temp) const {
    std::vector<CodePredictorRun> one(1);
    one[0].hidden = hidden;
    one[0].token = tok.ints()[0];
    one[0].noise = &noise;
    one[0].inv_temp = inv_temp;
    cp_rows(one);
    if (one[0].error) std::rethrow_exception(one[0].error);
    const auto g = static_cast<int64_t>(one[0].codes.size());
    return {Tensor::from_ints({1, g}, std::move(one[0].codes)), std::move(one[0].codec_sum)};
}

// The same mapping as proj, for a (rows, width) tensor that holds rows of several runs.
Tensor Engine::proj_rows(const Tensor& x) const { return projection ? projection->rowwise(x) : x; }

// Completes the frames of several runs together. Each run starts from the talker's hidden row and
// the embedding of its first code; step i samples the next code with head i, and that code's
// embedding becomes the run's next input row. codec_sum collects the embeddings of the frame's
// codes. Failures are left in run.error.
void Engine::cp_rows(std::vector<CodePredictorRun>& runs) const {
    // Each step runs only its new rows against the cached keys and values
    // of the rows before: the same values as recomputing the whole short
    // sequence, with one pass over the weights per step instead of 2 + i
    // rows, and one pass for all the runs together.
    const int64_t D = tcfg->hidden_size;
    // Fresh caches for each frame, as the code predictor remembers nothing between frames. The
    // vector is sized once and then left alone, because segments keep pointers into it.
    std::vector<std::vector<tts::neural::KVCache>> caches;
    std::vector<StackSegment> segments;
    std::vector<Tensor> first;
    for (CodePredictorRun& run : runs) {
        const Tensor e0 = tts::neural::embedding(emb0, Tensor::from_ints({1, 1}, {run.token}));  // (1, 1, D_t)
        // Each run adds its two rows next to each other, hidden first, which is the layout that
        // the segments of 2 rows below describe.
        first.push_back(run.hidden.reshape({1, D}));
        first.push_back(e0.reshape({1, D}));
        run.codes = {run.token};
        run.codec_sum = e0;
    }
    caches.assign(runs.size(), std::vector<tts::neural::KVCache>(c_layers.size()));
    for (size_t k = 0; k < runs.size(); ++k) segments.push_back({2, &caches[k], nullptr});
    if (runs.empty()) return;
    Tensor fresh = proj_rows(tts::neural::concatenate(first, 0));
    // Runs G − 1 times, since the first code is already there: G = 4 gives i = 0, 1, 2 and four
    // codes in all.
    for (int64_t i = 0; i + 1 < G; ++i) {
        const Tensor h = stack_rows(c_layers, c_norm, c_eps, fresh, segments);
        if (h.empty()) break;  // every run failed
        const Tensor logits = c_heads[static_cast<size_t>(i)].rowwise(h);
        std::vector<Tensor> embedded;
        int64_t row = 0;
        for (size_t k = 0; k < runs.size(); ++k) {
            CodePredictorRun& run = runs[k];
            if (segments[k].error) {
                run.error = segments[k].error;
                continue;
            }
            // h and logits have rows only for segments that came through the stack, so rows are
            // counted apart from k. If run 1 of three has failed, run 2 reads row 1.
            const int64_t mine = row++;
            if (run.error) continue;
            try {
                // Noise row i belongs to step i; the talker's code used a separate tensor.
                const Tensor nxt = topk_sample(row_range(logits, mine, mine + 1), run.inv_temp,
                                               tts::neural::slice_axis(*run.noise, 0, i, i + 1));
                run.codes.push_back(nxt.ints()[0]);
                const Tensor emb = tts::neural::embedding(c_emb[static_cast<size_t>(i)], nxt);  // (1, 1, D_t)
                run.codec_sum = tts::neural::add(run.codec_sum, emb);
                embedded.push_back(emb.reshape({1, D}));
                // From the second step on a run feeds just its newest code; the two opening rows
                // are already in its cache.
                segments[k].rows = 1;
            } catch (...) {
                run.error = std::current_exception();
                // The segment must be marked too: this run added nothing to embedded, and
                // stack_rows would otherwise assign it the next run's row.
                segments[k].error = run.error;
            }
        }
        // The last code's embedding goes into codec_sum but is not fed back, as no head is left to
        // use it. With G = 4 the loop ends here at i = 2.
        if (i + 2 >= G || embedded.empty()) break;
        fresh = proj_rows(tts::neural::concatenate(embedded, 0));
    }
    // Needed when every remaining run fails in the same pass: the loop then breaks before it has
    // copied the segment errors.
    for (size_t k = 0; k < runs.size(); ++k) {
        if (segments[k].error && !runs[k].error) runs[k].error = segments[k].error;
    }
}

// Samples a frame's first code from a single row of logits, in this order: the suppress mask, the
// repetition penalty for ids in history, then topk_sample. An empty history changes nothing.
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
        // Either branch lowers the value for a penalty above 1: with 1.25, 2.0 becomes 1.6 and
        // −2.0 becomes −2.5. Dividing a negative value would raise it instead. A suppressed −∞
        // stays −∞.
        pen[static_cast<size_t>(k)] = sel < 0.0f ? sel * rep_pen : sel / rep_pen;
    }
    float* dst = x.data();
    for (int64_t k = 0; k < n; ++k) dst[ids[k]] = pen[static_cast<size_t>(k)];
    return topk_sample(x, inv_temp, noise);
}

// Runs a single sequence through the talker without the batcher, adding its rows to cache. Returns
// the logits and the normalised hidden state of the last position only, as (1, 1, V) and (1, 1,
// D).
std::pair<Tensor, Tensor> Engine::talker(const Tensor& input, std::vector<tts::neural::KVCache>& cache) const {
    if (cache.size() != t_layers.size()) {
        throw ShapeError(std::to_string(cache.size()) + " caches for " + std::to_string(t_layers.size()) +
                         " talker layers");
    }
    if (input.rank() != 3 || input.dim(0) != 1) throw ShapeError("talker input " + input.shape().to_string());
    const int64_t D = input.dim(2);
    std::vector<StackSegment> one{{input.dim(1), &cache, nullptr}};
    Tensor h = stack_rows(t_layers, t_norm, t_eps, input.reshape({input.dim(1), D}), one);
    if (one[0].error) std::rethrow_exception(one[0].error);
    Tensor logits = codec_head.rowwise(h);
    return {logits.reshape({1, 1, logits.dim(-1)}), h.reshape({1, 1, D})};
}

Tensor Engine::codec_embedding(const std::vector<int64_t>& ids) const {
    std::vector<int32_t> rows;
    rows.reserve(ids.size());
    for (const int64_t id : ids) rows.push_back(static_cast<int32_t>(id));
    const auto n = static_cast<int64_t>(rows.size());
    return tts::neural::embedding(emb0, Tensor::from_ints({1, n}, std::move(rows)));
}

// Builds the opening that replies with the same speaker, language and instruction have in common,
// once per combination. The returned reference points into the cache, so entries must stay in
// place while callers use them. The key takes the names as spelled, so names differing only in
// case get separate, equal entries.
const Prefix& Engine::_prefix(const std::string& speaker, const std::string& language,
                              const std::optional<std::string>& instruct) {
    // Held for the whole build, so a second caller with the same key waits and then finds the
    // entry. encode takes tok_lock inside it; code holding tok_lock must therefore not ask for a
    // prefix.
    const std::lock_guard lock(prefix_lock);
    PrefixKey key{speaker, language, instruct};
    if (const auto hit = _prefix_cache.find(key); hit != _prefix_cache.end()) return hit->second;

    const QwenConfig& config = model->config;
    const TalkerConfig& tc = *tcfg;
    // The slices taken from special depend on this order: 0 is bos, 1 is eos, 2 is pad.
    const Tensor special = _embed_text({config.tts_bos_token_id, config.tts_eos_token_id, config.tts_pad_token_id});
    const Tensor tts_bos = tts::neural::slice_axis(special, 1, 0, 1);

    const std::string s = orvane::common::py_lower(speaker);
    const auto spk = std::find_if(tc.spk_id.begin(), tc.spk_id.end(), [&](const auto& e) { return e.first == s; });
    if (spk == tc.spk_id.end()) throw std::invalid_argument("Ungueltige TTS-Stimme '" + speaker + "'.");

    const std::string lang = orvane::common::py_lower(language);
    std::optional<int64_t> language_id;
    if (lang != "auto") {
        // An unknown language is not an error; it leaves language_id empty, just as "auto" does.
        if (const auto it = tc.codec_language_id.find(lang); it != tc.codec_language_id.end()) language_id = it->second;
    }
    // A voice with a dialect replaces the language id by the dialect's, but only for "chinese" or
    // "auto"; any other language is kept as asked. A dialect without an id of its own changes
    // nothing.
    if (lang == "chinese" || lang == "auto") {
        const auto dialect = tc.spk_is_dialect.find(s);
        if (dialect != tc.spk_is_dialect.end() && !dialect->second.empty()) {
            if (const auto it = tc.codec_language_id.find(dialect->second); it != tc.codec_language_id.end()) {
                language_id = it->second;
            }
        }
    }
    std::vector<int64_t> codec_ids;
    // With a language the list ends up 7 ids long, without one 6, once the speaker, pad and bos
    // ids are appended.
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
    // Pad and bos were appended last, so they are found from the end: with L = 7 they are at
    // positions 5 and 6.
    p.codec_pad = tts::neural::slice_axis(codec, 1, L - 2, L - 1);
    p.codec_bos = tts::neural::slice_axis(codec, 1, L - 1, L);
    p.tts_eos = tts::neural::slice_axis(special, 1, 1, 2);
    p.tts_pad = tts::neural::slice_axis(special, 1, 2, 3);
    // One text row for each codec row except the last. With L = 7 that is five pads and tts_bos,
    // added to codec rows 0 to 5, so tts_bos falls on codec_pad. The codec_bos row stays out of
    // the head and is kept separately in p.
    const Tensor text_track = tts::neural::concatenate({tts::neural::broadcast_to(p.tts_pad, {1, L - 2, H}), tts_bos}, 1);
    std::vector<Tensor> blocks;
    // An instruction is left out when it is empty or the model size is "0b6", though it still
    // counts in the cache key.
    if (instruct && !instruct->empty() && config.tts_model_size != "0b6") {
        blocks.push_back(_embed_text(encode("<|im_start|>user\n" + *instruct + "<|im_end|>\n")));
    }
    blocks.push_back(_embed_text(encode("<|im_start|>assistant\n")));
    blocks.push_back(tts::neural::add(text_track, tts::neural::slice_axis(codec, 1, 0, L - 1)));
    p.head = tts::neural::concatenate(blocks, 1);
    auto head_cache = std::make_shared<std::vector<tts::neural::KVCache>>(new_cache());
    // Run for its effect on head_cache; the returned logits and hidden row are dropped. Later
    // replies can begin from these keys and values instead of running the head again, so the
    // stored cache must not be extended in place.
    talker(p.head, *head_cache);
    p.head_cache = std::move(head_cache);
    // Stored only once everything has succeeded, so a failed build leaves no entry and the next
    // call tries again.
    return _prefix_cache.emplace(std::move(key), std::move(p)).first->second;
}

// Packs the frames into one code tensor and continues the given decoder's stream with it, so the
// result depends on the calls since its last reset. Frames must all have as many codes as the
// first.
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
        // The decoder wants (1, groups, T), so the codes of one group lie together across time.
        // With 2 groups and 3 frames, code 1 of frame 2 goes to index 1 · 3 + 2 = 5.
        for (int64_t g = 0; g < groups; ++g) codes[static_cast<size_t>(g * T + t)] = f.ints()[g];
    }
    const Tensor audio = decoder.streaming_step(Tensor::from_ints({1, groups, T}, std::move(codes)));
    // Drops the two leading dimensions of size 1; 3 frames come out as 5760 samples.
    return audio.reshape({audio.dim(2)});
}

}  // namespace orvane::tts::qwen
