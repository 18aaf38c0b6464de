/*
 * Turns a model folder's config.json into a QwenConfig, or throws ModelLoadError at the first
 * problem. read_qwen_config reads the file and passes the JSON to parse_qwen_config, which fetches
 * fields through small typed helpers. The helpers take the dotted path of the enclosing object
 * beside the key, so that a message can name the key in full. read_stack fills the part that the
 * talker and its code predictor have in common and is called once for each, with a different
 * object and path.
 */
#include "tts/qwen/qwen_config.h"

#include "tts/neural/model_json.h"

#include <fstream>
#include <sstream>


namespace orvane::tts::qwen {
namespace {

using Json = nlohmann::ordered_json;

[[noreturn]] void fail(const std::string& text) { throw ModelLoadError("Qwen3-TTS-Konfiguration: " + text); }

// An explicit null counts as missing. The result refers into obj, so it must not be used after obj
// is gone.
const Json& member(const Json& obj, const std::string& path, const std::string& key) {
    const auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) fail("Schluessel '" + path + key + "' fehlt.");
    return *it;
}

// An id is a whole number, or a list holding exactly one.
int64_t id_value(const Json& v, const std::string& name) {
    // Unwraps by recursion, so 7, [7] and [[7]] all give 7, while [] and [1, 2] fall through to
    // the error below.
    if (v.is_array() && v.size() == 1) return id_value(v[0], name);
    // The test is on the JSON type and not on the value: 7.0 is stored as a float and is rejected.
    if (!v.is_number_integer()) fail("'" + name + "' ist keine ganze Zahl.");
    return v.get<int64_t>();
}

int64_t integer(const Json& obj, const std::string& path, const std::string& key) {
    return id_value(member(obj, path, key), path + key);
}

double real(const Json& obj, const std::string& path, const std::string& key) {
    const Json& v = member(obj, path, key);
    if (!v.is_number()) fail("'" + path + key + "' ist keine Zahl.");
    return v.get<double>();
}

double real_or(const Json& obj, const std::string& path, const std::string& key, double fallback) {
    // Only an absent or null key gives the fallback; a present value of the wrong type still fails
    // in real.
    return obj.contains(key) && !obj[key].is_null() ? real(obj, path, key) : fallback;
}

// A map that may be absent, null or empty.
const Json* optional_object(const Json& obj, const std::string& path, const std::string& key) {
    // Absent and null both give a null pointer, which callers test before looping. An empty object
    // gives a valid pointer, and their loops then run zero times.
    const auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    if (!it->is_object()) fail("'" + path + key + "' ist kein Objekt.");
    return &*it;
}

void read_stack(const Json& obj, const std::string& path, StackConfig& c) {
    c.hidden_size = integer(obj, path, "hidden_size");
    c.intermediate_size = integer(obj, path, "intermediate_size");
    c.num_hidden_layers = integer(obj, path, "num_hidden_layers");
    c.num_attention_heads = integer(obj, path, "num_attention_heads");
    c.num_key_value_heads = integer(obj, path, "num_key_value_heads");
    // Without a head_dim of its own, the stack splits its width evenly: 1024 over 16 heads gives
    // 64. Zero or negative heads give 0 here instead of a division by zero, and the size check
    // below then rejects the stack.
    c.head_dim = obj.contains("head_dim") && !obj["head_dim"].is_null()
                     ? integer(obj, path, "head_dim")
                     : (c.num_attention_heads > 0 ? c.hidden_size / c.num_attention_heads : 0);
    c.rms_norm_eps = real(obj, path, "rms_norm_eps");
    c.rope_theta = real_or(obj, path, "rope_theta", 10000.0);
    c.vocab_size = integer(obj, path, "vocab_size");
    // Zero layers pass, since the loader's layer loop then simply adds none; every other size must
    // be at least 1.
    if (c.hidden_size <= 0 || c.intermediate_size <= 0 || c.num_hidden_layers < 0 || c.num_attention_heads <= 0 ||
        c.num_key_value_heads <= 0 || c.head_dim <= 0 || c.vocab_size <= 0) {
        fail("'" + path + "' enthaelt ungueltige Groessen.");
    }
}

}  // namespace

tts::neural::LayerConfig StackConfig::layer_config() const {
    tts::neural::LayerConfig c;
    c.num_heads = num_attention_heads;
    c.num_kv_heads = num_key_value_heads;
    c.head_dim = head_dim;
    c.rms_eps = static_cast<float>(rms_norm_eps);
    c.rope_theta = rope_theta;
    return c;
}

QwenConfig parse_qwen_config(const Json& json) {
    if (!json.is_object()) fail("config.json ist kein Objekt.");
    QwenConfig c;
    // An absent or null type leaves the optional empty, which model_type() answers with its
    // default; a value that is present must be a string.
    if (json.contains("tts_model_type") && !json["tts_model_type"].is_null()) {
        if (!json["tts_model_type"].is_string()) fail("'tts_model_type' ist kein Text.");
        c.tts_model_type = json["tts_model_type"].get<std::string>();
    }
    const Json& size = member(json, "", "tts_model_size");
    if (!size.is_string()) fail("'tts_model_size' ist kein Text.");
    c.tts_model_size = size.get<std::string>();
    c.tts_bos_token_id = integer(json, "", "tts_bos_token_id");
    c.tts_eos_token_id = integer(json, "", "tts_eos_token_id");
    c.tts_pad_token_id = integer(json, "", "tts_pad_token_id");

    const Json& t = member(json, "", "talker_config");
    if (!t.is_object()) fail("'talker_config' ist kein Objekt.");
    const std::string tp = "talker_config.";
    TalkerConfig& tc = c.talker_config;
    // tc binds to its StackConfig base here, so this call fills only the shared fields; the
    // talker's own follow.
    read_stack(t, tp, tc);
    tc.num_code_groups = integer(t, tp, "num_code_groups");
    // One group is the smallest valid count: the loader builds num_code_groups - 1 predictor
    // tables and heads, so 1 gives none.
    if (tc.num_code_groups < 1) fail("'talker_config.num_code_groups' ist kleiner als 1.");
    tc.text_hidden_size = integer(t, tp, "text_hidden_size");
    tc.text_vocab_size = integer(t, tp, "text_vocab_size");
    if (t.contains("hidden_act") && !t["hidden_act"].is_null()) {
        if (!t["hidden_act"].is_string()) fail("'talker_config.hidden_act' ist kein Text.");
        tc.hidden_act = t["hidden_act"].get<std::string>();
        // TextProjection calls silu whatever this field says, so a different activation must be
        // refused here or it would give wrong values without an error.
        if (tc.hidden_act != "silu") fail("'talker_config.hidden_act' wird nicht unterstützt: " + tc.hidden_act);
    }
    tc.codec_eos_token_id = integer(t, tp, "codec_eos_token_id");
    tc.codec_pad_id = integer(t, tp, "codec_pad_id");
    tc.codec_bos_id = integer(t, tp, "codec_bos_id");
    tc.codec_think_id = integer(t, tp, "codec_think_id");
    tc.codec_nothink_id = integer(t, tp, "codec_nothink_id");
    tc.codec_think_bos_id = integer(t, tp, "codec_think_bos_id");
    tc.codec_think_eos_id = integer(t, tp, "codec_think_eos_id");
    if (const Json* spk = optional_object(t, tp, "spk_id")) {
        // An ordered_json object iterates in file order and the vector keeps it; a std::map would
        // sort the speakers by name.
        for (const auto& [name, v] : spk->items()) tc.spk_id.emplace_back(name, id_value(v, tp + "spk_id." + name));
    }
    if (const Json* dialects = optional_object(t, tp, "spk_is_dialect")) {
        for (const auto& [name, v] : dialects->items()) {
            // Entries that are not strings are skipped without an error, unlike the ids above and
            // below.
            if (v.is_string() && !v.get<std::string>().empty()) tc.spk_is_dialect[name] = v.get<std::string>();
        }
    }
    if (const Json* langs = optional_object(t, tp, "codec_language_id")) {
        for (const auto& [name, v] : langs->items()) {
            tc.codec_language_id[name] = id_value(v, tp + "codec_language_id." + name);
        }
    }
    const Json& cp = member(t, tp, "code_predictor_config");
    if (!cp.is_object()) fail("'talker_config.code_predictor_config' ist kein Objekt.");
    read_stack(cp, tp + "code_predictor_config.", tc.code_predictor_config);
    return c;
}

QwenConfig read_qwen_config(const std::filesystem::path& folder) {
    const auto path = folder / "config.json";
    Json json;
    try {
        json = tts::neural::read_model_json<Json>(path);
    } catch (const tts::neural::ModelJsonError& e) {
        // A file that cannot be read is reported as missing; the other error kinds count as
        // invalid JSON and carry the parser's message.
        if (e.kind() == tts::neural::ModelJsonError::Kind::unreadable) {
            throw ModelLoadError("Qwen3-TTS-Konfiguration fehlt: " + path.string());
        }
        throw ModelLoadError("Qwen3-TTS-Konfiguration ist kein gueltiges JSON: " + path.string() + " (" + e.what() +
                             ")");
    }
    return parse_qwen_config(json);
}

}  // namespace orvane::tts::qwen
