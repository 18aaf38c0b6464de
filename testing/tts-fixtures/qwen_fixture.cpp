#include <cmath>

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
constexpr float kSteerValue = 8.0f;
constexpr float kSteerGain = 100.0f;

FixtureTensor matrix(SeededValues& rnd, const std::string& name, WeightType t, int64_t out, int64_t in, float scale) {
    return {name, t, {out, in}, rnd.take(static_cast<size_t>(out * in), scale)};
}

FixtureTensor norm(SeededValues& rnd, const std::string& name, WeightType t, int64_t n) {
    auto v = rnd.take(static_cast<size_t>(n), 0.2f);
    for (auto& x : v) x += 1.0f;
    return {name, t, {n}, std::move(v)};
}

FixtureTensor* find(std::vector<FixtureTensor>& tensors, const std::string& name) {
    for (auto& t : tensors)
        if (t.name == name) return &t;
    return nullptr;
}

void set_column(FixtureTensor& t, int64_t col, float value) {
    const int64_t cols = t.shape[1];
    for (int64_t r = 0; r < t.shape[0]; ++r) t.values[static_cast<size_t>(r * cols + col)] = value;
}

void set_row(FixtureTensor& t, int64_t row, float value) {
    const int64_t cols = t.shape[1];
    for (int64_t c = 0; c < cols; ++c) t.values[static_cast<size_t>(row * cols + c)] = value;
}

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

QwenShape qwen_small_shape() {
    QwenShape s;
    s.code_predictor = s.talker;
    s.code_predictor.layers = 2;
    s.size = "0b6";
    return s;
}

QwenFixture qwen_fixture(uint64_t seed, const QwenShape& s, SteerEos steer) {
    const int64_t base = s.codes;  // first control id
    const int64_t V = s.codes + 1024;
    const int64_t dt = s.talker.hidden;
    const int64_t dc = s.code_predictor.hidden;
    const int64_t eos = base + 102;

    nlohmann::ordered_json spk = nlohmann::ordered_json::object();
    nlohmann::ordered_json dialect = nlohmann::ordered_json::object();
    int64_t next_speaker = base + 1000;
    for (const auto name : orvane::tts::frontend::QWEN_VOICES) {
        const std::string key(name);
        // The model files write some ids as one-element lists.
        if (key == "ryan") {
            spk[key] = nlohmann::ordered_json::array({next_speaker++});
        } else {
            spk[key] = next_speaker++;
        }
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

    QwenFixture f;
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

    SeededValues rnd(seed);
    auto& out = f.tensors;
    const float in_scale = 1.7f / std::sqrt(static_cast<float>(dt));
    out.push_back(matrix(rnd, "talker.model.text_embedding.weight", WeightType::BF16, s.text_vocab, s.text_hidden, 1.0f));
    out.push_back(matrix(rnd, "talker.model.codec_embedding.weight", WeightType::BF16, V, dt, 1.0f));
    for (int64_t i = 0; i < s.talker.layers; ++i) {
        auto layer = seeded_layer(seed * 7919u + static_cast<uint64_t>(i) + 1u,
                                  "talker.model.layers." + std::to_string(i) + ".", s.talker);
        out.insert(out.end(), layer.begin(), layer.end());
    }
    out.push_back(norm(rnd, "talker.model.norm.weight", WeightType::BF16, dt));
    const float text_scale = 1.7f / std::sqrt(static_cast<float>(s.text_hidden));
    out.push_back(matrix(rnd, "talker.text_projection.linear_fc1.weight", WeightType::BF16, s.text_hidden,
                         s.text_hidden, text_scale));
    out.push_back({"talker.text_projection.linear_fc1.bias", WeightType::F32, {s.text_hidden},
                   rnd.take(static_cast<size_t>(s.text_hidden), 0.1f)});
    out.push_back(
        matrix(rnd, "talker.text_projection.linear_fc2.weight", WeightType::BF16, dt, s.text_hidden, text_scale));
    out.push_back({"talker.text_projection.linear_fc2.bias", WeightType::F32, {dt},
                   rnd.take(static_cast<size_t>(dt), 0.1f)});
    out.push_back(matrix(rnd, "talker.codec_head.weight", WeightType::F32, V, dt, in_scale));

    const std::string cpp = "talker.code_predictor.";
    for (int64_t g = 0; g + 1 < s.groups; ++g) {
        out.push_back(matrix(rnd, cpp + "model.codec_embedding." + std::to_string(g) + ".weight",
                             g % 2 ? WeightType::F32 : WeightType::BF16, s.codes, dt, 1.0f));
    }
    for (int64_t i = 0; i < s.code_predictor.layers; ++i) {
        auto layer = seeded_layer(seed * 104729u + static_cast<uint64_t>(i) + 1u,
                                  cpp + "model.layers." + std::to_string(i) + ".", s.code_predictor);
        out.insert(out.end(), layer.begin(), layer.end());
    }
    out.push_back(norm(rnd, cpp + "model.norm.weight", WeightType::F32, dc));
    for (int64_t g = 0; g + 1 < s.groups; ++g) {
        out.push_back(matrix(rnd, cpp + "lm_head." + std::to_string(g) + ".weight",
                             g % 2 ? WeightType::BF16 : WeightType::F32, s.codes, dc,
                             1.7f / std::sqrt(static_cast<float>(dc))));
    }
    if (s.size != "0b6") {
        out.push_back(matrix(rnd, cpp + "small_to_mtp_projection.weight", WeightType::BF16, dc, dt, in_scale));
        if (s.projection_bias) {
            out.push_back({cpp + "small_to_mtp_projection.bias", WeightType::F32, {dc},
                           rnd.take(static_cast<size_t>(dc), 0.1f)});
        }
    }

    if (steer != SteerEos::None) {
        set_column(*find(out, "talker.model.text_embedding.weight"), kSteerFeature, 0.0f);
        set_row(*find(out, "talker.text_projection.linear_fc2.weight"), kSteerFeature, 0.0f);
        find(out, "talker.text_projection.linear_fc2.bias")->values[kSteerFeature] = kSteerValue;
        set_column(*find(out, "talker.model.codec_embedding.weight"), kSteerFeature, kSteerValue);
        for (int64_t g = 0; g + 1 < s.groups; ++g) {
            set_column(*find(out, cpp + "model.codec_embedding." + std::to_string(g) + ".weight"), kSteerFeature,
                       kSteerValue);
        }
        for (int64_t i = 0; i < s.talker.layers; ++i) {
            const std::string p = "talker.model.layers." + std::to_string(i) + ".";
            set_row(*find(out, p + "self_attn.o_proj.weight"), kSteerFeature, 0.0f);
            set_row(*find(out, p + "mlp.down_proj.weight"), kSteerFeature, 0.0f);
        }
        FixtureTensor& head = *find(out, "talker.codec_head.weight");
        set_column(head, kSteerFeature, 0.0f);
        set_row(head, eos, 0.0f);
        head.values[static_cast<size_t>(eos * dt + kSteerFeature)] = steer == SteerEos::First ? kSteerGain : -kSteerGain;
    }
    // The codec needs a semantic and at least one acoustic group.
    if (s.speech_tokenizer && s.groups >= 2) {
        CodecShape codec;
        codec.codebook_size = s.codes;
        codec.num_quantizers = s.groups;
        f.codec_config = codec_config_json(codec);
        f.codec_tensors = seeded_codec(seed * 31337u + 5u, codec);
    }
    return f;
}

void write_qwen_fixture(const std::filesystem::path& folder, const QwenFixture& f, int shards) {
    std::filesystem::create_directories(folder);
    write_file(folder / "config.json", f.config.dump(2) + "\n");
    // The tokenizer comes along unless a test has broken the vocabulary size.
    const auto talker = f.config.find("talker_config");
    if (talker != f.config.end() && talker->contains("text_vocab_size") && (*talker)["text_vocab_size"].is_number() &&
        (*talker)["text_vocab_size"].get<int64_t>() >= 265) {
        write_text_tokenizer(folder, TokenizerForm::VocabFiles, (*talker)["text_vocab_size"].get<int64_t>());
    }
    if (shards <= 1) {
        write_safetensors(folder / "model.safetensors", f.tensors, {{"format", "pt"}});
    } else {
        write_sharded(folder, f.tensors, shards);
    }
    if (!f.codec_tensors.empty()) {
        const auto codec = folder / "speech_tokenizer";
        std::filesystem::create_directories(codec);
        write_file(codec / "config.json", f.codec_config.dump(2) + "\n");
        write_safetensors(codec / "model.safetensors", f.codec_tensors, {{"format", "pt"}});
    }
}

}  // namespace tts_fixtures
