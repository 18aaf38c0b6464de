#pragma once
// Helpers shared by the audio-shaping tests: signals, PCM and WAV reading,
// the dominant frequency of a signal, and running the outside audio tools.
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <numbers>
#include <span>
#include <string>
#include <vector>

#include "tts/shaping/pcm_bytes.h"

namespace orvane::tts::shaping::test {

std::vector<float> sine(double freq, int rate, std::size_t n, float amplitude = 0.5f);

// Little-endian PCM16 bytes as integers.
std::vector<std::int16_t> pcm_values(const tts::shaping::PcmBytes& bytes);

struct WavAudio {
  int rate = 0;
  int channels = 0;
  int bits = 0;
  std::vector<float> samples;  // PCM16 / 32768
};
// A PCM16 WAV file as written by espeak-ng or ourselves (chunks other than
// "fmt " and "data" are skipped).
WavAudio read_wav(const std::filesystem::path& path);

// Frequency in [lo, hi] Hz with the most power, averaged over frames of
// `frame` samples (Hann window), evaluated on a grid of `step` Hz.
double dominant_frequency(std::span<const float> x, int rate, double lo, double hi, double step = 0.5,
                          std::size_t frame = 4096);

// Little-endian integers of a byte string at `at`.
std::uint32_t u32(const std::string& s, std::size_t at);
std::uint16_t u16(const std::string& s, std::size_t at);

}  // namespace orvane::tts::shaping::test
