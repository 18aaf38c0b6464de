/*
 * Checks the samples and the rate, then builds the whole WAV image in memory, header first.
 * Writing a file starts only once that image is complete, so refused input never reaches the
 * target path.
 */
#include "tts/shaping/wav_encoding.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "orvane/common/atomic_file.h"

namespace orvane::tts::shaping {
namespace {

// Low byte first, whatever the host's byte order: 48000 (0xBB80) becomes 80 BB 00 00.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

}  // namespace

std::string wav_bytes(std::span<const float> samples, int rate) {
  // A single sample is no audio stream (it has no axis left once squeezed).
  if (samples.size() < 2) throw std::invalid_argument(kInvalidTtsAudio);
  for (float v : samples) {
    if (!std::isfinite(v)) throw std::invalid_argument(kInvalidTtsAudio);
  }
  if (rate <= 0) throw std::invalid_argument(kInvalidTtsAudio);
  // Computed in 64 bits so that the limit check sees the true size before it is narrowed.
  const std::uint64_t data_size = 2ULL * samples.size();
  // RIFF sizes are 32-bit: a longer buffer cannot be one WAV file.
  if (data_size > 0xFFFFFFFFULL - 36) throw std::invalid_argument(kInvalidTtsAudio);

  std::string out;
  out.reserve(44 + data_size);
  out.append("RIFF");
  put_u32(out, static_cast<std::uint32_t>(36 + data_size));
  out.append("WAVE");
  out.append("fmt ");
  put_u32(out, 16);
  put_u16(out, 1);  // PCM
  put_u16(out, 1);  // mono
  put_u32(out, static_cast<std::uint32_t>(rate));
  // Two bytes per frame; even the largest int rate doubled still fits into 32 bits.
  put_u32(out, static_cast<std::uint32_t>(2ULL * static_cast<std::uint64_t>(rate)));
  put_u16(out, 2);   // block alignment
  put_u16(out, 16);  // bits per sample
  out.append("data");
  put_u32(out, static_cast<std::uint32_t>(data_size));
  for (float v : samples) {
    // Clamping first keeps the product within ±32767, so the cast to int16_t cannot overflow.
    const float scaled = std::clamp(v, -1.0f, 1.0f) * 32767.0f;
    put_u16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::nearbyint(scaled))));
  }
  return out;
}

void write_wav_file(const std::filesystem::path& target, std::span<const float> samples, int rate) {
  orvane::common::write_file_atomic(target, wav_bytes(samples, rate));
}

}  // namespace orvane::tts::shaping
