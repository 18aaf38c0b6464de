#pragma once
// Synthesised audio leaving the backend as a file: a canonical 44-byte
// RIFF/WAVE header (PCM, mono, 16 bits) followed by the samples.
#include <filesystem>
#include <span>
#include <string>

namespace orvane::tts::shaping {

inline constexpr const char* kInvalidTtsAudio = "TTS lieferte keine gueltigen Audiodaten.";

// The bytes of a complete WAV file for `samples` (full scale 1.0) at `rate`.
// Samples are clipped to -1..1, scaled by 32767 and rounded half to even, so
// -32768 never occurs. Throws std::invalid_argument kInvalidTtsAudio for fewer
// than two samples, any NaN or infinity, or a rate <= 0 (broken synthesis
// output is refused, never clipped into a file).
std::string wav_bytes(std::span<const float> samples, int rate);

// wav_bytes written to `target` through a temporary file and a rename, so a
// reader never sees half a file. The folder must exist.
void write_wav_file(const std::filesystem::path& target, std::span<const float> samples, int rate);

}  // namespace orvane::tts::shaping
