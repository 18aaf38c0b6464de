#include "tts/shaping/telephone_audio_stream.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <numeric>
#include <stdexcept>
#include <string>

namespace orvane::tts::shaping {
namespace {

// Above this reduced factor the filter alone (20 taps per unit) would take
// hundreds of megabytes; no audio rate pair of this system comes near it.
constexpr long long kLargestFactor = 192000;

[[noreturn]] void invalid_audio() { throw std::invalid_argument("Streaming-TTS lieferte ungueltige Mono-Audiodaten."); }

// Sum in the order of a pairwise array sum (blocks of eight accumulators,
// halves above 128 elements), so that the designed taps are normalised by the
// very same divisor as the reference design.
double pairwise_sum(const double* a, std::size_t n) {
  if (n < 8) {
    double res = 0.0;
    for (std::size_t i = 0; i < n; ++i) res += a[i];
    return res;
  }
  if (n <= 128) {
    double r[8];
    for (std::size_t k = 0; k < 8; ++k) r[k] = a[k];
    std::size_t i = 8;
    for (; i < n - (n % 8); i += 8) {
      for (std::size_t k = 0; k < 8; ++k) r[k] += a[i + k];
    }
    double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) res += a[i];
    return res;
  }
  std::size_t n2 = n / 2;
  n2 -= n2 % 8;
  return pairwise_sum(a, n2) + pairwise_sum(a + n2, n - n2);
}

double sinc(double x) {
  const double y = std::numbers::pi * (x == 0.0 ? 1.0e-20 : x);
  return std::sin(y) / y;
}

void append_pcm(PcmBytes& out, double scaled) {
  double r = std::nearbyint(scaled);
  r = std::clamp(r, -32768.0, 32767.0);
  const auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(r));
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

// Gain and soft limiter: linear up to the knee, then a tanh curve with slope 1
// at the knee that approaches 0.95 of full scale without reaching it.
template <typename T>
T shape(T x) {
  const T s = static_cast<T>(TelephoneAudioStream::kGain) * x;
  const T mag = std::abs(s);
  const auto knee = static_cast<T>(TelephoneAudioStream::kKnee);
  if (!(mag > knee)) return s;
  const auto range = static_cast<T>(TelephoneAudioStream::kLimiterRange);
  const T limited = knee + range * std::tanh((mag - knee) / range);
  return s < 0 ? -limited : limited;
}

}  // namespace

std::vector<double> TelephoneAudioStream::design_lowpass(int taps, double cutoff) {
  const auto n_taps = static_cast<std::size_t>(taps);
  const double alpha = 0.5 * static_cast<double>(taps - 1);
  std::vector<double> h(n_taps);
  // Symmetric Hamming window as a cosine sum over an evenly spaced -pi..pi.
  const double step = (2.0 * std::numbers::pi) / static_cast<double>(taps - 1);
  for (std::size_t n = 0; n < n_taps; ++n) {
    const double m = static_cast<double>(n) - alpha;
    double fac = static_cast<double>(n) * step + -std::numbers::pi;
    if (n + 1 == n_taps && taps > 1) fac = std::numbers::pi;
    const double window = 0.54 * 1.0 + 0.46 * std::cos(fac);
    h[n] = cutoff * sinc(cutoff * m) * window;
  }
  const double sum = pairwise_sum(h.data(), h.size());
  for (double& v : h) v /= sum;
  return h;
}

TelephoneAudioStream::TelephoneAudioStream(int sample_rate, int target_rate) {
  const auto refuse = [&] {
    throw std::invalid_argument("Streaming-TTS: Abtastrate " + std::to_string(sample_rate) + "->" +
                                std::to_string(target_rate) + " nicht unterstuetzt.");
  };
  if (sample_rate <= 0 || target_rate <= 0) refuse();
  const int g = std::gcd(sample_rate, target_rate);
  up_ = target_rate / g;
  down_ = sample_rate / g;
  const long long max_factor = std::max(up_, down_);
  if (max_factor > kLargestFactor) refuse();

  if (up_ == 1 && down_ == 1) {
    filter_ = {1.0};
    return;
  }
  const int taps = static_cast<int>(kTapsPerFactor * max_factor + 1);
  filter_ = design_lowpass(taps, 1.0 / static_cast<double>(max_factor));
  // Restores the level lost by inserting up - 1 zeros after every sample.
  for (double& v : filter_) v *= static_cast<double>(up_);

  phases_.resize(static_cast<std::size_t>(up_));
  const auto up = static_cast<std::size_t>(up_);
  for (std::size_t p = 0; p < up; ++p) {
    auto& phase = phases_[p];
    for (std::size_t k = p; k < filter_.size(); k += up) phase.push_back(filter_[k]);
    std::reverse(phase.begin(), phase.end());
  }
  history_len_ = phases_[0].size() - 1;
  work_.assign(history_len_, 0.0);
}

void TelephoneAudioStream::filter_chunk(std::span<const float> samples, std::vector<double>& out) {
  const std::size_t n = samples.size();
  work_.resize(history_len_ + n);
  std::copy(samples.begin(), samples.end(), work_.begin() + static_cast<std::ptrdiff_t>(history_len_));

  // Only the interpolated samples whose index in the whole stream is a
  // multiple of `down` are computed; each touches only its phase's taps.
  const auto up = static_cast<long long>(up_);
  const auto down = static_cast<long long>(down_);
  const long long interpolated = static_cast<long long>(n) * up;
  const long long first = (down - position_ % down) % down;
  out.reserve(static_cast<std::size_t>((interpolated - first + down - 1) / down));
  for (long long t = first; t < interpolated; t += down) {
    const auto& taps = phases_[static_cast<std::size_t>(t % up)];
    const auto i = static_cast<std::size_t>(t / up);
    const double* x = work_.data() + history_len_ + i + 1 - taps.size();
    double acc = 0.0;
    for (std::size_t k = 0; k < taps.size(); ++k) acc += taps[k] * x[k];
    out.push_back(acc);
  }
  position_ = static_cast<int>((position_ + interpolated) % down);

  // Carry the newest inputs over as the next chunk's history.
  std::memmove(work_.data(), work_.data() + n, history_len_ * sizeof(double));
  work_.resize(history_len_);
}

PcmBytes TelephoneAudioStream::convert(std::span<const float> samples) {
  if (samples.empty()) invalid_audio();
  for (float v : samples) {
    if (!std::isfinite(v)) invalid_audio();
  }
  PcmBytes out;
  if (up_ == 1 && down_ == 1) {
    // Equal rates: no filter; gain and limiter work on the float samples.
    out.reserve(samples.size() * 2);
    for (float v : samples) append_pcm(out, static_cast<double>(shape(v) * 32767.0f));
    return out;
  }
  std::vector<double> filtered;
  filter_chunk(samples, filtered);
  out.reserve(filtered.size() * 2);
  for (double v : filtered) append_pcm(out, shape(v) * 32767.0);
  return out;
}

PcmBytes TelephoneAudioStream::finish() {
  if (filter_.size() <= 1) return {};
  const auto half = static_cast<long long>((filter_.size() - 1) / 2);
  const long long pad = std::max(1LL, (half + up_ - 1) / up_);
  const std::vector<float> silence(static_cast<std::size_t>(pad), 0.0f);
  return convert(silence);
}

}  // namespace orvane::tts::shaping
