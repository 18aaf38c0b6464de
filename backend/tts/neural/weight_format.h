#pragma once
// The weight format the speech engines compute with, chosen by the setting
// KESTO_TTS_WEIGHTS when a model is loaded:
//   q8   (the default, also when the variable is unset or blank): 8-bit
//        blocks converted in memory from the file's BF16, F16 or F32;
//   bf16 the weights as the file stores them (the published files are BF16);
//   f32  every weight widened to float32.
// The files on disk are never changed.
#include <string_view>

#include "tts/neural/matrix.h"

namespace orvane::tts::neural {

enum class WeightFormat { Q8, Stored, F32 };

// The value trimmed and lower-cased; anything but the three names raises
// std::invalid_argument with a German text that names the variable.
WeightFormat parse_weight_format(std::string_view value);
// KESTO_TTS_WEIGHTS as it is set now.
WeightFormat weight_format_setting();
const char* weight_format_name(WeightFormat format);
// `m` in `format`: a converted copy, or `m` itself when it already is.
Matrix in_format(const Matrix& m, WeightFormat format);

}  // namespace orvane::tts::neural
