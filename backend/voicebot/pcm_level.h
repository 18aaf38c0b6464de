#pragma once
// Small PCM helpers the call audio and the dialog share. All are pure
// functions and may be called from any thread.
#include <cstdint>
#include <string>
#include <string_view>

namespace orvane::voicebot {

// Loudness of a PCM16 frame: the root mean square after the frame's mean
// (DC offset) is removed, cut to a whole number. 0 for no samples; a constant
// signal gives 0 whatever its level. An odd byte count is refused
// (std::invalid_argument): it holds no whole number of samples.
std::int64_t calculate_rms(std::string_view pcm16);

// 8-bit unsigned call audio (128 = silence) to PCM16: u -> (u - 128) * 256.
std::string pcm8_to_pcm16(std::string_view pcm8);

// Changes the tempo of a WAV file's speech, keeping its pitch. Returns the
// input itself for a speed within 0.001 of 1.0, for anything but mono 16-bit
// and for a file without frames. Data that is not a readable WAV file throws
// std::invalid_argument. Taken by value, so that a caller handing its bytes
// over gets them back without a copy.
std::string stretch_wav_bytes(std::string wav_data, double speed);

// Seconds of one monotonic clock; every time the voice bot stores for later
// comparison is on it.
double monotonic_seconds();

}  // namespace orvane::voicebot
