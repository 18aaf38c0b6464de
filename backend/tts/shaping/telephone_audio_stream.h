#pragma once
// Causal rational-factor resampling to 16-bit PCM with filter state retained across chunks.
//
// One instance carries one stream: `convert` for every non-empty chunk of
// float audio (full scale 1.0), `finish` once at the end to release what the
// filter's delay still holds. The concatenated bytes do not depend on how the
// input was split. Output is mono PCM16 little-endian at the target rate,
// after a gain of 0.85 and a soft limiter that stays below 0.95 full scale.
#include <cstdint>
#include <span>
#include <vector>

#include "tts/shaping/pcm_bytes.h"

namespace orvane::tts::shaping {

class TelephoneAudioStream {
public:
  static constexpr double kGain = 0.85;
  static constexpr double kKnee = 0.85;
  static constexpr double kLimiterRange = 0.1;
  static constexpr int kTapsPerFactor = 20;

  // Throws std::invalid_argument "Streaming-TTS: Abtastrate <in>-><out> nicht
  // unterstuetzt." when either rate is 0 or negative.
  explicit TelephoneAudioStream(int sample_rate, int target_rate = 8000);

  // PCM that this chunk completes; may be empty. Throws std::invalid_argument
  // "Streaming-TTS lieferte ungueltige Mono-Audiodaten." for an empty chunk or
  // one holding NaN or infinity; the stream is then unchanged and goes on with
  // the next valid chunk.
  PcmBytes convert(std::span<const float> samples);

  // Pushes silence through the filter to release the samples its group delay
  // still holds. Empty when the rates are equal. Does not reset the stream.
  PcmBytes finish();

  int up() const { return up_; }
  int down() const { return down_; }
  // The designed low-pass taps, already multiplied by `up` (one tap of 1.0
  // when the rates are equal).
  const std::vector<double>& filter() const { return filter_; }
  // Interpolated samples filtered so far, modulo `down`.
  int position() const { return position_; }

  // The window-method low-pass that the stream uses: `taps` taps, cutoff
  // relative to Nyquist, Hamming window, unit gain at zero frequency.
  static std::vector<double> design_lowpass(int taps, double cutoff);

private:
  void filter_chunk(std::span<const float> samples, std::vector<double>& out);

  int up_ = 1;
  int down_ = 1;
  int position_ = 0;
  std::vector<double> filter_;
  // Polyphase form: phase p holds the taps filter[p + j*up], reversed so that
  // each output is one contiguous dot product with the input history.
  std::vector<std::vector<double>> phases_;
  std::size_t history_len_ = 0;  // longest phase - 1: the input samples carried over
  std::vector<double> work_;     // carried history followed by the current chunk
};

}  // namespace orvane::tts::shaping
