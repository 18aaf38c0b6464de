/*
 * Plans a Qwen3-TTS folder from a seed and a shape, and writes it. qwen_plan builds the
 * configuration and a list of tensor descriptions, and steering adds patches to those descriptions
 * instead of touching values. write_qwen_plan then writes the plan, while qwen_fixture turns it
 * into tensors in memory that write_qwen_fixture can wrap as a plan again. Config and tensors are
 * derived from the same QwenShape, so a change to an id range or width has to reach both.
 */
#include <cmath>
#include <stdexcept>

#include "orvane/testing/codec_fixture.h"
#include "orvane/testing/tts_fixtures.h"
#include "orvane/testing/text_tokenizer_fixture.h"
#include "tts/frontend/tts_catalog.h"

namespace tts_fixtures {
namespace {

using orvane::tts::neural::WeightType;

// The feature of the talker's width that steering uses: every input table
// carries a positive constant there and no layer writes to it, so its sign
// after the final norm is known for any input.
constexpr int64_t kSteerFeature = 0;
// The value must be positive: its sign is what kSteerGain turns into a very high or very low
// end-of-speech score.
constexpr float kSteerValue = 8.0f;
constexpr float kSteerGain = 100.0f;

// Returns null for an unknown name. The pointer goes into the vector, so it is valid only until
// another tensor is added.
PlannedTensor* find(std::vector<PlannedTensor>& tensors, const std::string& name) {
    for (auto& t : tensors)
        if (t.name == name) return &t;
    return nullptr;
}

void set_column(PlannedTensor& t, int64_t col, float value) { t.patches.push_back({PlannedTensor::Patch::column, col, value}); }
void set_row(PlannedTensor& t, int64_t row, float value) { t.patches.push_back({PlannedTensor::Patch::row, row, value}); }
// The position is a flat index, row times columns plus column for a matrix, or simply the feature
// for a bias.
void set_element(PlannedTensor& t, int64_t at, float value) { t.patches.push_back({PlannedTensor::Patch::element, at, value}); }

// The vocabulary is passed separately because the talker also counts control ids, while the code
// predictor has codes only.
nlohmann::ordered_json stack_config(const ModelShape& s, int64_t vocab) {
    return {{"hidden_size", s.hidden},
            {"intermediate_size", s.inter},
            {"num_hidden_layers", s.layers},
            {"num_attention_heads", s.heads},
            {"num_key_value_heads", s.kv_heads},
            {"head_dim", s.head_dim},
            {"rms_norm_eps", s.rms_eps},
            {"rope_theta", s.rope_theta},
            {"vocab_size", vocab}};
}

}  // namespace

// Copying the talker makes the predictor equally wide, which this size needs: qwen_plan writes no
// projection between the two for "0b6".
QwenShape qwen_small_shape() {
    QwenShape s;
    s.code_predictor = s.talker;
    s.code_predictor.layers = 2;
    s.size = "0b6";
    return s;
}

QwenShape qwen_published_shape(const std::string& size, int scale) {
    if (size != "1b7" && size != "0b6") throw std::invalid_argument("unknown model size " + size);
    // All the widths below divide exactly by these scales, for example 151936 / 16 = 9496.
    if (scale != 1 && scale != 2 && scale != 4 && scale != 8 && scale != 16) {
        throw std::invalid_argument("the scale divides every width: 1, 2, 4, 8 or 16");
    }
    const bool large = size == "1b7";
    QwenShape s;
    // hidden, heads, kv heads, head width, inner width, layers: the widths
    // shrink with the scale, the counts stay.
    s.talker = {(large ? 2048 : 1024) / scale, 16, 8, 128 / scale, (large ? 6144 : 3072) / scale, 28, 0, true, 1e-6f,
                1000000.0};
    // The predictor is the same for both sizes. At "0b6" its 1024 / scale equals the talker's
    // width, so no projection is needed; at "1b7" the talker is twice as wide.
    s.code_predictor = {1024 / scale, 16, 8, 128 / scale, 3072 / scale, 5, 0, true, 1e-6f, 1000000.0};
    s.codes = 2048 / scale;
    s.groups = 16;
    s.text_vocab = 151936 / scale;
    s.text_hidden = 2048 / scale;
    s.size = size;
    s.projection_bias = true;
    s.all_bf16 = true;
    s.codec = codec_published_shape(scale);
    return s;
}

// Codes take the ids below base and control ids the 1024 above. With 2048 codes, V is 3072 and
// end-of-speech is 2048 + 102 = 2150. The tensors are all added before steering, which looks them
// up by name.
QwenPlan qwen_plan(uint64_t seed, const QwenShape& s, SteerEos steer) {
    const int64_t base = s.codes;  // first control id
    const int64_t V = s.codes + 1024;
    const int64_t dt = s.talker.hidden;
    const int64_t dc = s.code_predictor.hidden;
    const int64_t eos = base + 102;

    nlohmann::ordered_json spk = nlohmann::ordered_json::object();
    nlohmann::ordered_json dialect = nlohmann::ordered_json::object();
    // Speaker ids follow the order of QWEN_VOICES, so reordering that list renumbers them.
    // Starting at base + 1000 leaves room for 24 voices below V.
    int64_t next_speaker = base + 1000;
    for (const auto name : orvane::tts::frontend::QWEN_VOICES) {
        const std::string key(name);
        // The model files write some ids as one-element lists.
        if (key == "ryan") {
            spk[key] = nlohmann::ordered_json::array({next_speaker++});
        } else {
            spk[key] = next_speaker++;
        }
        // The dialect is a key into codec_language_id below, where sichuan_dialect has the id base
        // + 20; false means the voice has none.
        if (key == "eric") {
            dialect[key] = "sichuan_dialect";
        } else {
            dialect[key] = false;
        }
    }
    nlohmann::ordered_json talker = stack_config(s.talker, V);
    talker["num_code_groups"] = s.groups;
    talker["text_hidden_size"] = s.text_hidden;
    talker["text_vocab_size"] = s.text_vocab;
    talker["codec_eos_token_id"] = eos;
    talker["codec_pad_id"] = base + 100;
    talker["codec_bos_id"] = base + 101;
    talker["codec_think_id"] = base + 106;
    talker["codec_nothink_id"] = base + 107;
    talker["codec_think_bos_id"] = base + 108;
    talker["codec_think_eos_id"] = base + 109;
    talker["spk_id"] = spk;
    talker["spk_is_dialect"] = dialect;
    talker["codec_language_id"] = {{"chinese", base + 2},  {"english", base + 3},          {"german", base + 4},
                                   {"italian", base + 5},  {"sichuan_dialect", base + 20}, {"beijing_dialect", base + 21}};
    nlohmann::ordered_json cp = stack_config(s.code_predictor, s.codes);
    cp["num_code_groups"] = s.groups;
    talker["code_predictor_config"] = cp;

    QwenPlan f;
    // The special text ids sit at the top of the text vocabulary, so they move with its size. For
    // 151936 entries, im_start is 151928 and tts_eos is 151935.
    f.config = {{"architectures", {"Qwen3TTSForConditionalGeneration"}},
                {"model_type", "qwen3_tts"},
                {"tts_model_type", "custom_voice"},
                {"tts_model_size", s.size},
                {"im_start_token_id", s.text_vocab - 8},
                {"im_end_token_id", s.text_vocab - 7},
                {"tts_pad_token_id", s.text_vocab - 3},
                {"tts_bos_token_id", s.text_vocab - 2},
                {"tts_eos_token_id", s.text_vocab - 1},
                {"talker_config", talker}};

    // This generator is shared by the plan_values calls below, so keep their order if a seed is to
    // keep its values. The layers take seeds of their own.
    SeededValues rnd(seed);
    auto& out = f.tensors;
    // With all_bf16 set, the type named at each call is ignored; otherwise the calls mix types so
    // that a loader meets several in one model.
    const auto type = [&s](WeightType t) { return s.all_bf16 ? WeightType::BF16 : t; };
    const auto matrix = [&](const std::string& name, WeightType t, int64_t rows, int64_t cols, float scale) {
        out.push_back(plan_values(rnd, name, type(t), {rows, cols}, scale));
    };
    const auto norm = [&](const std::string& name, WeightType t, int64_t n) {
        out.push_back(plan_values(rnd, name, type(t), {n}, 0.2f, 1.0f));
    };
    // Each layer has its own seed. With seed 1 the talker's first layer gets 7920 and the
    // predictor's first gets 104730.
    const auto layers = [&](uint64_t layer_seed, const std::string& prefix, const ModelShape& shape) {
        for (int64_t i = 0; i < shape.layers; ++i) {
            auto layer = planned_layer(layer_seed + static_cast<uint64_t>(i) + 1u, prefix + std::to_string(i) + ".", shape,
                                       s.all_bf16);
            out.insert(out.end(), layer.begin(), layer.end());
        }
    };
    // Dividing by the square root of the input width keeps the size of a product's sums about the
    // same at any width: 1024 features give 1.7 / 32, about 0.053.
    const float in_scale = 1.7f / std::sqrt(static_cast<float>(dt));
    matrix("talker.model.text_embedding.weight", WeightType::BF16, s.text_vocab, s.text_hidden, 1.0f);
    matrix("talker.model.codec_embedding.weight", WeightType::BF16, V, dt, 1.0f);
    layers(seed * 7919u, "talker.model.layers.", s.talker);
    norm("talker.model.norm.weight", WeightType::BF16, dt);
    const float text_scale = 1.7f / std::sqrt(static_cast<float>(s.text_hidden));
    matrix("talker.text_projection.linear_fc1.weight", WeightType::BF16, s.text_hidden, s.text_hidden, text_scale);
    out.push_back(plan_values(rnd, "talker.text_projection.linear_fc1.bias", type(WeightType::F32), {s.text_hidden}, 0.1f));
    matrix("talker.text_projection.linear_fc2.weight", WeightType::BF16, dt, s.text_hidden, text_scale);
    out.push_back(plan_values(rnd, "talker.text_projection.linear_fc2.bias", type(WeightType::F32), {dt}, 0.1f));
    matrix("talker.codec_head.weight", WeightType::F32, V, dt, in_scale);

    const std::string cpp = "talker.code_predictor.";
    // The first group's codes use the talker's own codec embedding, so 16 groups need 15 tables
    // here. They are dt wide, not dc, because they share the talker's embedding space.
    for (int64_t g = 0; g + 1 < s.groups; ++g) {
        matrix(cpp + "model.codec_embedding." + std::to_string(g) + ".weight", g % 2 ? WeightType::F32 : WeightType::BF16,
               s.codes, dt, 1.0f);
    }
    layers(seed * 104729u, cpp + "model.layers.", s.code_predictor);
    norm(cpp + "model.norm.weight", WeightType::F32, dc);
    for (int64_t g = 0; g + 1 < s.groups; ++g) {
        matrix(cpp + "lm_head." + std::to_string(g) + ".weight", g % 2 ? WeightType::BF16 : WeightType::F32, s.codes, dc,
               1.7f / std::sqrt(static_cast<float>(dc)));
    }
    // The projection takes talker-wide vectors down to the predictor's width. Size "0b6" goes
    // without it, so its shape must have both widths equal.
    if (s.size != "0b6") {
        matrix(cpp + "small_to_mtp_projection.weight", WeightType::BF16, dc, dt, in_scale);
        if (s.projection_bias) {
            out.push_back(plan_values(rnd, cpp + "small_to_mtp_projection.bias", type(WeightType::F32), {dc}, 0.1f));
        }
    }

    // Steering relies on the tensor names used above: find's result is dereferenced directly, so a
    // renamed tensor must be renamed here as well.
    if (steer != SteerEos::None) {
        set_column(*find(out, "talker.model.text_embedding.weight"), kSteerFeature, 0.0f);
        // With its weight row cleared, this output feature is the bias alone, 8 for any text
        // token.
        set_row(*find(out, "talker.text_projection.linear_fc2.weight"), kSteerFeature, 0.0f);
        set_element(*find(out, "talker.text_projection.linear_fc2.bias"), kSteerFeature, kSteerValue);
        set_column(*find(out, "talker.model.codec_embedding.weight"), kSteerFeature, kSteerValue);
        // These tables get the same constant, so adding the embeddings of the other groups keeps
        // the feature positive.
        for (int64_t g = 0; g + 1 < s.groups; ++g) {
            set_column(*find(out, cpp + "model.codec_embedding." + std::to_string(g) + ".weight"), kSteerFeature,
                       kSteerValue);
        }
        // A layer adds to the residual stream through these two matrices, and a cleared row adds
        // nothing to the steered feature.
        for (int64_t i = 0; i < s.talker.layers; ++i) {
            const std::string p = "talker.model.layers." + std::to_string(i) + ".";
            set_row(*find(out, p + "self_attn.o_proj.weight"), kSteerFeature, 0.0f);
            set_row(*find(out, p + "mlp.down_proj.weight"), kSteerFeature, 0.0f);
        }
        PlannedTensor& head = *find(out, "talker.codec_head.weight");
        // Clearing the column stops the constant from shifting the other scores, and clearing the
        // row frees the end-of-speech score from all other features. The single element lies in
        // both, so its patch comes last. The score is then +100 or -100 times the normalised
        // positive feature.
        set_column(head, kSteerFeature, 0.0f);
        set_row(head, eos, 0.0f);
        set_element(head, eos * dt + kSteerFeature, steer == SteerEos::First ? kSteerGain : -kSteerGain);
    }
    // The codec needs a semantic and at least one acoustic group.
    if (s.speech_tokenizer && s.groups >= 2) {
        // A copy of the codec shape is made to match the talker's code count and group count, so
        // that codes from one are in range for the other. When this block is skipped,
        // codec_tensors stays empty and no speech_tokenizer folder is written.
        CodecShape codec = s.codec;
        codec.codebook_size = s.codes;
        codec.num_quantizers = s.groups;
        f.codec_config = codec_config_json(codec);
        f.codec_tensors = planned_codec(seed * 31337u + 5u, codec);
    }
    return f;
}

// Holds every value in memory, which suits tiny shapes; large ones should go from qwen_plan
// straight to write_qwen_plan.
QwenFixture qwen_fixture(uint64_t seed, const QwenShape& shape, SteerEos steer) {
    QwenPlan plan = qwen_plan(seed, shape, steer);
    return {std::move(plan.config), materialize(plan.tensors), std::move(plan.codec_config), materialize(plan.codec_tensors)};
}

namespace {

// config.json, the tokenizer unless a test has broken the vocabulary size,
// and the codec folder's configuration; the weights are the caller's.
void write_qwen_folder(const std::filesystem::path& folder, const nlohmann::ordered_json& config,
                       const nlohmann::json& codec_config, bool has_codec) {
    std::filesystem::create_directories(folder);
    write_file(folder / "config.json", config.dump(2) + "\n");
    const auto talker = config.find("talker_config");
    // The presence and type checks come before the read, so a config with a missing or non-numeric
    // size is still written, just without a tokenizer. A size of 264 is skipped in the same way,
    // and 265 is the first accepted.
    if (talker != config.end() && talker->contains("text_vocab_size") && (*talker)["text_vocab_size"].is_number() &&
        (*talker)["text_vocab_size"].get<int64_t>() >= 265) {
        write_text_tokenizer(folder, TokenizerForm::VocabFiles, (*talker)["text_vocab_size"].get<int64_t>());
    }
    if (has_codec) {
        std::filesystem::create_directories(folder / "speech_tokenizer");
        write_file(folder / "speech_tokenizer" / "config.json", codec_config.dump(2) + "\n");
    }
}

}  // namespace

// Wraps the tensors as a plan so that both kinds of input share one writer, and changes a caller
// makes to the fixture's config or tensors reach the files.
void write_qwen_fixture(const std::filesystem::path& folder, const QwenFixture& f, int shards) {
    write_qwen_plan(folder, QwenPlan{f.config, planned(f.tensors), f.codec_config, planned(f.codec_tensors)}, shards);
}

void write_qwen_plan(const std::filesystem::path& folder, const QwenPlan& f, int shards) {
    write_qwen_folder(folder, f.config, f.codec_config, !f.codec_tensors.empty());
    if (shards <= 1) {
        write_planned_safetensors(folder / "model.safetensors", f.tensors, {{"format", "pt"}});
    } else {
        write_planned_sharded(folder, f.tensors, shards);
    }
    // The codec weights go into one file whatever the shard count, which applies to the main model
    // only.
    if (!f.codec_tensors.empty()) {
        write_planned_safetensors(folder / "speech_tokenizer" / "model.safetensors", f.codec_tensors, {{"format", "pt"}});
    }
}

}  // namespace tts_fixtures
