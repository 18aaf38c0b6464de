#pragma once
// How an engine's waveform becomes telephone PCM16: one mono waveform,
// resampled to the line's rate by a polyphase filter that matches SciPy's
// resample_poly (the filter the voice's level and timing were tuned with),
// limited to a peak of 0.85 of full scale and rounded to 16-bit samples.
#include "tts/shaping/pcm_bytes.h"

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace orvane::voicebot {

// Samples as an engine hands them over: float32 values and their shape
// (an empty shape means one axis of `samples.size()`).
struct Waveform {
    std::vector<float> samples;
    std::vector<std::size_t> shape;
};

inline constexpr double kPcmPeakCeiling = 0.85;
inline constexpr double kPcmScale = 32767.0;

// resample_poly with its default filter: up and down reduced by their
// greatest common divisor; a Kaiser-windowed (beta 5) sinc low-pass of
// 2 * 10 * max(up, down) + 1 taps at 1 / max(up, down) of Nyquist, scaled by
// up; zero padding at both ends; ceil(n * up / down) samples. Taps and
// results are float32 as SciPy keeps them for float32 input; sums are
// accumulated in double. Throws std::invalid_argument for a factor below 1.
std::vector<float> resample_poly(std::span<const float> samples, int up, int down);

// The taps resample_poly uses for the reduced factors (already times up).
std::vector<float> resample_poly_taps(int up, int down);

// The samples of a waveform that is one axis once axes of size one are
// dropped; std::invalid_argument "TTS lieferte keine gültigen
// Mono-Audiodaten." otherwise (values are not looked at).
std::span<const float> mono_samples(const Waveform& waveform);

// PCM16 of exactly one waveform. Throws std::invalid_argument
// "TTS muss genau eine Audiowellenform liefern." for a list of another size,
// "TTS lieferte keine gültigen Mono-Audiodaten." for a waveform that is not
// one axis after dropping axes of size one, is empty or not finite, and
// "Ungültige TTS-Abtastrate." for a rate <= 0 (checked after the waveform).
tts::shaping::PcmBytes pcm16_audio(const std::vector<Waveform>& waveforms, int sample_rate, int target_rate = 8000);
tts::shaping::PcmBytes pcm16_audio(const Waveform& waveform, int sample_rate, int target_rate = 8000);
tts::shaping::PcmBytes pcm16_audio(std::span<const float> samples, int sample_rate, int target_rate = 8000);

}  // namespace orvane::voicebot
