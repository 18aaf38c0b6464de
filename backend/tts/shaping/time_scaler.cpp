#include "tts/shaping/time_scaler.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace orvane::tts::shaping {
namespace {

// Python's round() on a double: nearest integer, halves to the even neighbour
// (the default floating-point rounding mode).
long long round_even(double x) { return static_cast<long long>(std::nearbyint(x)); }

void require_finite(std::span<const float> samples) {
  for (float v : samples) {
    if (!std::isfinite(v)) throw std::invalid_argument("TimeScaler erhielt ungueltige Mono-Audiodaten.");
  }
}

// Correlation of one decimated lane with the reference, vectorised across
// candidates: each candidate still sums its products in increasing j, one
// accumulator per candidate, so no reassociation is needed for SIMD.
__attribute__((target_clones("avx2", "default")))
void correlate_lane(const float* lane, const float* ref, std::size_t m, std::size_t count, float* dots,
                    float* energies) {
  std::fill(dots, dots + count, 0.0f);
  std::fill(energies, energies + count, 0.0f);
  for (std::size_t j = 0; j < m; ++j) {
    const float r = ref[j];
    const float* x = lane + j;
    for (std::size_t q = 0; q < count; ++q) {
      const float v = x[q];
      dots[q] += v * r;
      energies[q] += v * v;
    }
  }
}

}  // namespace

TimeScaler::TimeScaler(int sample_rate, double speed) {
  if (std::isnan(speed) || speed > kHighestSpeed) speed = kHighestSpeed;
  if (speed < kLowestSpeed) speed = kLowestSpeed;
  speed_ = speed;
  bypass_ = std::abs(speed_ - 1.0) < kPassThroughTolerance;
  if (bypass_) return;
  if (sample_rate <= 0) throw std::invalid_argument("Ungueltige Abtastrate fuer TimeScaler.");

  long long w = round_even(sample_rate * kWindowSeconds);
  w &= ~1LL;
  win_len_ = static_cast<int>(std::max<long long>(w, kShortestWindow));
  hop_s_ = win_len_ / 2;
  delta_ = static_cast<int>(std::max<long long>(round_even(sample_rate * kSearchSeconds), kNarrowestSearch));
  ds_step_ = std::max(1, sample_rate / kDecimationDivisor);

  // Periodic Hann window in single precision, so that fade_in + fade_out is 1
  // within float rounding and identical overlapping segments keep their level.
  const auto two_pi = static_cast<float>(2.0 * std::numbers::pi);
  const auto wf = static_cast<float>(win_len_);
  fade_in_.resize(static_cast<std::size_t>(hop_s_));
  fade_out_.resize(static_cast<std::size_t>(hop_s_));
  for (int n = 0; n < win_len_; ++n) {
    const float t = (two_pi * static_cast<float>(n)) / wf;
    const float v = 0.5f * (1.0f - std::cos(t));
    if (n < hop_s_) {
      fade_in_[static_cast<std::size_t>(n)] = v;
    } else {
      fade_out_[static_cast<std::size_t>(n - hop_s_)] = v;
    }
  }
  reset_stream();
}

void TimeScaler::reset_stream() {
  buf_.clear();
  started_ = false;
  in_pos_ = 0.0;
  overlap_.assign(static_cast<std::size_t>(hop_s_), 0.0f);
  nat_.assign(static_cast<std::size_t>(hop_s_), 0.0f);
}

void TimeScaler::start_step(std::vector<float>& out) {
  const auto h = static_cast<std::size_t>(hop_s_);
  // The very first H samples go out unchanged: there is nothing to fade from.
  out.insert(out.end(), buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(h));
  for (std::size_t k = 0; k < h; ++k) {
    nat_[k] = buf_[h + k];
    overlap_[k] = buf_[h + k] * fade_out_[k];
  }
  in_pos_ = static_cast<double>(hop_s_) * speed_;
  started_ = true;
}

std::size_t TimeScaler::best_offset(std::size_t lo, std::size_t hi, std::size_t target) {
  if (lo >= hi) return lo;
  const auto s = static_cast<std::size_t>(ds_step_);
  const auto h = static_cast<std::size_t>(hop_s_);
  const std::size_t m = (h + s - 1) / s;

  ref_.resize(m);
  float energy = 0.0f;
  for (std::size_t j = 0; j < m; ++j) {
    ref_[j] = nat_[j * s];
    energy += ref_[j] * ref_[j];
  }
  // A silent continuation sounds the same wherever the window starts.
  if (energy < kSilenceThreshold) return std::min(std::max(target, lo), hi);

  const std::size_t n_cand = hi - lo + 1;
  scores_.resize(n_cand);
  std::vector<float>& scores = scores_;
  for (std::size_t res = 0; res < s && res < n_cand; ++res) {
    // Candidates lo + res, lo + res + s, ...: their decimated samples form one
    // contiguous lane, so every candidate is a window of that lane.
    const std::size_t count = (n_cand - res + s - 1) / s;
    lane_.resize(count + m - 1);
    const float* base = buf_.data() + lo + res;
    for (std::size_t i = 0; i < lane_.size(); ++i) lane_[i] = base[i * s];
    lane_dots_.resize(count);
    lane_energies_.resize(count);
    correlate_lane(lane_.data(), ref_.data(), m, count, lane_dots_.data(), lane_energies_.data());
    for (std::size_t q = 0; q < count; ++q) {
      scores[res + q * s] = lane_dots_[q] / std::sqrt(lane_energies_[q] + kEnergyFloor);
    }
  }
  // Highest score wins; among equal scores the earliest start (a NaN, as with
  // an array argmax, counts as the highest).
  std::size_t best = 0;
  for (std::size_t i = 0; i < n_cand; ++i) {
    if (std::isnan(scores[i])) return lo + i;
    if (scores[i] > scores[best]) best = i;
  }
  return lo + best;
}

void TimeScaler::emit_step(std::vector<float>& out, std::size_t cand) {
  const auto h = static_cast<std::size_t>(hop_s_);
  const float* x = buf_.data() + cand;
  const std::size_t at = out.size();
  out.resize(at + h);
  for (std::size_t k = 0; k < h; ++k) out[at + k] = overlap_[k] + x[k] * fade_in_[k];
  for (std::size_t k = 0; k < h; ++k) {
    nat_[k] = x[h + k];
    overlap_[k] = x[h + k] * fade_out_[k];
  }
  in_pos_ += static_cast<double>(hop_s_) * speed_;
}

void TimeScaler::run_steps(std::vector<float>& out, long long end_target) {
  const auto w = static_cast<long long>(win_len_);
  const auto d = static_cast<long long>(delta_);
  const auto len = static_cast<long long>(buf_.size());
  // One step per nominal position below `end_target`.
  for (long long target = round_even(in_pos_); target < end_target; target = round_even(in_pos_)) {
    const long long lo = std::max(0LL, target - d);
    const long long hi = std::min(len - w, target + d);
    emit_step(out, best_offset(static_cast<std::size_t>(lo), static_cast<std::size_t>(hi),
                               static_cast<std::size_t>(target)));
  }
}

std::vector<float> TimeScaler::process(std::span<const float> samples) {
  if (samples.empty()) return {};
  require_finite(samples);
  if (bypass_) return {samples.begin(), samples.end()};

  buf_.insert(buf_.end(), samples.begin(), samples.end());
  std::vector<float> out;
  // About (buffered - position) / speed samples follow, plus the start hop.
  out.reserve(static_cast<std::size_t>(static_cast<double>(buf_.size()) / speed_) + static_cast<std::size_t>(hop_s_));
  if (!started_) {
    if (buf_.size() < static_cast<std::size_t>(win_len_)) return {};
    start_step(out);
  }
  // Only steps whose window and whole search region lie in samples already
  // received: a step never waits for or guesses future input.
  run_steps(out, static_cast<long long>(buf_.size()) - delta_ - win_len_ + 1);

  // Keep only the delta + 1 samples before the next nominal position: enough
  // for the next search region, so the buffer stays bounded.
  const long long drop = std::max(0LL, round_even(in_pos_) - delta_ - 1);
  if (drop > 0) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(drop));
    in_pos_ -= static_cast<double>(drop);
  }
  return out;
}

std::vector<float> TimeScaler::flush() {
  if (bypass_) return {};
  const std::size_t orig_len = buf_.size();
  if (orig_len == 0 && !started_) return {};
  if (!started_ && orig_len < static_cast<std::size_t>(win_len_)) {
    std::vector<float> unstretched;
    unstretched.swap(buf_);
    return unstretched;
  }
  // Trailing silence lets every remaining window and search region fit.
  buf_.resize(orig_len + static_cast<std::size_t>(win_len_ + delta_), 0.0f);
  std::vector<float> out;
  if (!started_) start_step(out);
  run_steps(out, static_cast<long long>(orig_len));
  out.insert(out.end(), overlap_.begin(), overlap_.end());
  reset_stream();
  return out;
}

std::vector<float> stretch_audio(std::span<const float> samples, int sample_rate, double speed) {
  if (std::abs(speed - 1.0) < TimeScaler::kPassThroughTolerance) return {samples.begin(), samples.end()};
  TimeScaler scaler(sample_rate, speed);
  std::vector<float> head = scaler.process(samples);
  std::vector<float> tail = scaler.flush();
  if (head.empty()) return tail;
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

}  // namespace orvane::tts::shaping
