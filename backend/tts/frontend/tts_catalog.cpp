#include "tts/frontend/tts_catalog.h"

#include "orvane/common/unicode_text.h"

#include <algorithm>

namespace orvane::tts::frontend {

std::string provider_for(std::string_view model) {
    const bool orpheus = std::find(ORPHEUS_MODELS.begin(), ORPHEUS_MODELS.end(), model) != ORPHEUS_MODELS.end();
    return orpheus ? "orpheus" : "qwen";
}

std::string canonical_speaker(std::string_view model, const std::optional<std::string>& speaker) {
    if (provider_for(model) == "orpheus") return std::string(ORPHEUS_VOICES.front());
    const std::string id = orvane::common::py_lower(orvane::common::py_strip(speaker.value_or("")));
    if (id == "de_female_1") return "serena";
    if (id == "de_male_1") return "ryan";
    return id;
}

}  // namespace orvane::tts::frontend
