#include "tts/frontend/voice_identity.h"

#include "orvane/common/json_text.h"

#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

using Json = nlohmann::ordered_json;

namespace orvane::tts::frontend {

Json synthesis_identity(const TtsSettings& config) {
    const TtsSettings settings = TtsSettings::model_validate(config.TtsSettings::model_dump());
    const Json dump = settings.model_dump();
    return Json{{"ttsProvider", dump["ttsProvider"]},
                {"ttsModel", dump["ttsModel"]},
                {"ttsModelPaths", dump["ttsModelPaths"]},
                {"ttsPreviewText", dump["ttsPreviewText"]},
                {"sttLanguage", dump["sttLanguage"]}};
}

std::string sha256_hex(std::string_view bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 unavailable");
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < len; ++i) {
        hex.push_back(kDigits[md[i] >> 4]);
        hex.push_back(kDigits[md[i] & 0xf]);
    }
    return hex;
}

std::string identity_digest(const Json& value) {
    orvane::common::PyJsonOptions options;
    options.sort_keys = true;
    return sha256_hex(orvane::common::py_json_dumps(value, options));
}

std::string voice_catalog_key(const TtsSettings& config) {
    Json identity = synthesis_identity(config);
    identity.erase("ttsPreviewText");
    return identity_digest(identity);
}

void validate_provider(const TtsSettings& config) {
    if (std::find(TTS_MODELS.begin(), TTS_MODELS.end(), config.ttsModel) != TTS_MODELS.end()) return;
    std::error_code ec;
    if (!config.ttsModel.empty() && std::filesystem::is_directory(config.ttsModel, ec)) return;
    throw std::invalid_argument(kUnsupportedModel);
}

std::vector<std::string> voices(const TtsSettings& config) {
    validate_provider(config);
    std::vector<std::string> out;
    if (provider_for(config.ttsModel) == "orpheus") {
        out.assign(ORPHEUS_VOICES.begin(), ORPHEUS_VOICES.end());
    } else {
        out.assign(QWEN_VOICES.begin(), QWEN_VOICES.end());
    }
    return out;
}

}  // namespace orvane::tts::frontend
