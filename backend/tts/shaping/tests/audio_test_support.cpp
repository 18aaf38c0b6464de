/*
 * Generates test tones, turns little-endian PCM and WAV bytes into samples, and finds the
 * strongest frequency of a signal. The WAV reader walks the chunk list with the two integer
 * readers and returns float samples like those of the tone generator, so both can be handed to the
 * frequency search. Nothing is kept between calls.
 */
#include "audio_test_support.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace orvane::tts::shaping::test {

std::vector<float> sine(double freq, int rate, std::size_t n, float amplitude) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * freq * static_cast<double>(i) / rate));
  }
  return x;
}

std::vector<std::int16_t> pcm_values(const tts::shaping::PcmBytes& bytes) {
  // Two bytes make one value, so an odd last byte is ignored.
  std::vector<std::int16_t> v(bytes.size() / 2);
  for (std::size_t i = 0; i < v.size(); ++i) {
    const auto lo = static_cast<std::uint8_t>(bytes[2 * i]);
    const auto hi = static_cast<std::uint8_t>(bytes[2 * i + 1]);
    // The bytes FF FF join to 65535 and become -1 as a signed value. Going through uint8_t first
    // keeps a negative char from filling the upper bits.
    v[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
  }
  return v;
}

std::uint32_t u32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  // Starts at the highest byte, s[at + 3]. The caller makes sure that four bytes exist from `at`
  // on.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(s[at + static_cast<std::size_t>(i)]);
  return v;
}
std::uint16_t u16(const std::string& s, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(s[at]) | (static_cast<std::uint8_t>(s[at + 1]) << 8));
}

WavAudio read_wav(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (s.size() < 12 || s.compare(0, 4, "RIFF") != 0 || s.compare(8, 4, "WAVE") != 0) {
    throw std::runtime_error("not a WAV file: " + path.string());
  }
  WavAudio wav;
  std::size_t at = 12;
  while (at + 8 <= s.size()) {
    const std::string id = s.substr(at, 4);
    std::size_t size = u32(s, at + 4);
    const std::size_t body = at + 8;
    // Streamed writers leave the data size open (0 or 0xFFFFFFFF).
    if (id == "data" && (size == 0 || size == 0xFFFFFFFFu || body + size > s.size())) size = s.size() - body;
    if (id == "fmt ") {
      wav.channels = u16(s, body + 2);
      wav.rate = static_cast<int>(u32(s, body + 4));
      wav.bits = u16(s, body + 14);
    } else if (id == "data") {
      // The bound i + 1 < size leaves out half a sample at the end of an odd-sized chunk.
      for (std::size_t i = 0; i + 1 < size; i += 2) {
        wav.samples.push_back(static_cast<float>(static_cast<std::int16_t>(u16(s, body + i))) / 32768.0f);
      }
    }
    // RIFF chunks are padded to an even length: a chunk of 5 bytes moves on by 6.
    at = body + size + (size & 1);
  }
  return wav;
}

double dominant_frequency(std::span<const float> x, int rate, double lo, double hi, double step, std::size_t frame) {
  std::vector<double> window(frame);
  for (std::size_t n = 0; n < frame; ++n) window[n] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * n / frame);
  double best_f = lo;
  double best_p = -1.0;
  for (double f = lo; f <= hi; f += step) {
    // Goertzel over every frame, powers summed.
    const double w = 2.0 * std::numbers::pi * f / rate;
    const double coeff = 2.0 * std::cos(w);
    double power = 0.0;
    // Frames overlap by half and an incomplete last frame is left out. A signal shorter than one
    // frame gives power 0 everywhere, and the result is then `lo`.
    for (std::size_t start = 0; start + frame <= x.size(); start += frame / 2) {
      double s1 = 0.0;
      double s2 = 0.0;
      for (std::size_t n = 0; n < frame; ++n) {
        const double s0 = x[start + n] * window[n] + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
      }
      power += s1 * s1 + s2 * s2 - coeff * s1 * s2;
    }
    // The strict comparison keeps the lowest of several equally strong frequencies.
    if (power > best_p) {
      best_p = power;
      best_f = f;
    }
  }
  return best_f;
}

}  // namespace orvane::tts::shaping::test
