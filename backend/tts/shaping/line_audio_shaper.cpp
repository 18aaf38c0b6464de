/*
 * Chains time-stretch, resampler and sink, with both stages keeping state between calls.
 */
#include "tts/shaping/line_audio_shaper.h"

#include <utility>

namespace orvane::tts::shaping {

LineAudioShaper::LineAudioShaper(int engine_rate, double speed, int target_rate, PcmSink sink)
    : scaler_(engine_rate, speed), resampler_(engine_rate, target_rate), sink_(std::move(sink)) {}

void LineAudioShaper::emit(const PcmBytes& bytes) {
  if (!bytes.empty()) sink_(bytes);
}

void LineAudioShaper::push(std::span<const float> samples) {
  if (samples.empty()) return;
  const std::vector<float> scaled = scaler_.process(samples);
  // The stretch may return nothing for a chunk, and convert() throws on empty input.
  if (!scaled.empty()) emit(resampler_.convert(scaled));
}

void LineAudioShaper::finish() {
  // The stretch's tail must enter the resampler before its closing silence.
  const std::vector<float> tail = scaler_.flush();
  if (!tail.empty()) emit(resampler_.convert(tail));
  emit(resampler_.finish());
}

}  // namespace orvane::tts::shaping
