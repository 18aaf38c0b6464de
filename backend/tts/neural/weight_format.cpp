/*
 * Turns the text of an environment variable into a weight format and converts matrices to it;
 * unset, blank and q8 all lead to 8-bit blocks.
 */
#include "tts/neural/weight_format.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "orvane/common/unicode_text.h"

namespace orvane::tts::neural {

WeightFormat parse_weight_format(std::string_view value) {
    const std::string v = orvane::common::py_lower(orvane::common::py_strip(std::string(value)));
    if (v.empty() || v == "q8") return WeightFormat::Q8;
    if (v == "bf16") return WeightFormat::Stored;
    if (v == "f32") return WeightFormat::F32;
    // Quotes the value as it was given, before trimming and lower-casing.
    throw std::invalid_argument("Ungültiger Wert für KESTO_TTS_WEIGHTS: '" + std::string(value) +
                                "'. Erlaubt sind q8, bf16 und f32.");
}

WeightFormat weight_format_setting() {
    const char* v = std::getenv("KESTO_TTS_WEIGHTS");
    // getenv returns null for an unset variable, and a string_view must not be built from null;
    // the empty view then selects Q8.
    return parse_weight_format(v == nullptr ? std::string_view{} : std::string_view{v});
}

const char* weight_format_name(WeightFormat format) {
    switch (format) {
        case WeightFormat::Q8: return "q8";
        case WeightFormat::Stored: return "bf16";
        case WeightFormat::F32: return "f32";
    }
    return "?";
}

Matrix in_format(const Matrix& m, WeightFormat format) {
    switch (format) {
        case WeightFormat::Q8: return m.converted(WeightType::Q8_0);
        case WeightFormat::F32: return m.converted(WeightType::F32);
        // Stored asks for no conversion, so the matrix is returned in whatever type it has.
        case WeightFormat::Stored: break;
    }
    return m;
}

}  // namespace orvane::tts::neural
