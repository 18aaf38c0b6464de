/*
 * Stretches a complete buffer by overlap-add. Each step mixes the fading half of the previous
 * window with the rising half of a new one, chosen near a nominal read position. `nat` keeps the
 * unfaded continuation as the pattern to search for, `overlap` the same samples already faded;
 * both are renewed after each step.
 */
#pragma once
// The time-stretch written out step by step, one sample at a time, exactly as
// documented: the optimised TimeScaler must give the very same samples.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

namespace orvane::tts::shaping::test {

inline std::vector<float> reference_stretch(const std::vector<float>& input, int rate, double speed) {
  // NaN is tested explicitly because it fails every comparison and std::max would pass it on.
  speed = std::isnan(speed) || speed > 1.5 ? 1.5 : std::max(speed, 0.5);
  const auto rnd = [](double v) { return static_cast<long long>(std::nearbyint(v)); };
  // The window is made even so that two halves of h cover it. At 24000 Hz: w = 960, h = 480, delta
  // = 288, s = 4.
  const long long w = std::max<long long>(rnd(rate * 0.04) & ~1LL, 64);
  const long long h = w / 2;
  const long long delta = std::max<long long>(rnd(rate * 0.012), 16);
  const long long s = std::max(1, rate / 6000);
  if (static_cast<long long>(input.size()) < w) return input;

  std::vector<float> fade_in(static_cast<std::size_t>(h));
  std::vector<float> fade_out(static_cast<std::size_t>(h));
  for (long long n = 0; n < w; ++n) {
    const float t = (static_cast<float>(2.0 * std::numbers::pi) * static_cast<float>(n)) / static_cast<float>(w);
    const float v = 0.5f * (1.0f - std::cos(t));
    (n < h ? fade_in[static_cast<std::size_t>(n)] : fade_out[static_cast<std::size_t>(n - h)]) = v;
  }
  const long long orig = static_cast<long long>(input.size());
  std::vector<float> x = input;
  // With these zeros len - w is orig + delta, so even the last target, orig - 1, has its full
  // search range.
  x.resize(input.size() + static_cast<std::size_t>(w + delta), 0.0f);
  std::vector<float> out(x.begin(), x.begin() + h);
  std::vector<float> overlap(static_cast<std::size_t>(h));
  std::vector<float> nat(static_cast<std::size_t>(h));
  for (long long k = 0; k < h; ++k) {
    nat[k] = x[h + k];
    overlap[k] = x[h + k] * fade_out[k];
  }
  double pos = h * speed;
  const long long len = static_cast<long long>(x.size());
  while (rnd(pos) < orig) {
    const long long target = rnd(pos);
    const long long lo = std::max(0LL, target - delta);
    const long long hi = std::min(len - w, target + delta);
    long long cand = lo;
    if (lo < hi) {
      float energy = 0.0f;
      for (long long j = 0; j * s < h; ++j) energy += nat[j * s] * nat[j * s];
      if (energy < 1e-10f) {
        cand = std::min(std::max(target, lo), hi);
      } else {
        float best = -INFINITY;
        for (long long c = lo; c <= hi; ++c) {
          float d = 0.0f;
          float e = 0.0f;
          for (long long j = 0; j * s < h; ++j) {
            d += x[c + j * s] * nat[j * s];
            e += x[c + j * s] * x[c + j * s];
          }
          // The energy of `nat` is the same for all candidates and can be left out of the ranking;
          // the small constant prevents division by zero.
          const float score = d / std::sqrt(e + 1e-12f);
          if (score > best) {
            best = score;
            cand = c;
          }
        }
      }
    }
    for (long long k = 0; k < h; ++k) out.push_back(overlap[k] + x[cand + k] * fade_in[k]);
    for (long long k = 0; k < h; ++k) {
      nat[k] = x[cand + h + k];
      overlap[k] = x[cand + h + k] * fade_out[k];
    }
    // Advances from the nominal position, not from `cand`, so search offsets do not add up.
    pos += h * speed;
  }
  out.insert(out.end(), overlap.begin(), overlap.end());
  return out;
}

}  // namespace orvane::tts::shaping::test
