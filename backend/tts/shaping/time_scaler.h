#pragma once
// Pitch-preserving WSOLA time-stretcher for mono float32 audio (supports streaming).
//
// Overlapping windows of the input are cross-faded with a raised-cosine fade;
// the output advances by a fixed hop H per window while the read position in
// the input advances by H x speed, and each window starts where it best
// continues the waveform being faded out.
#include <cstddef>
#include <span>
#include <vector>

namespace orvane::tts::shaping {

class TimeScaler {
public:
  static constexpr double kLowestSpeed = 0.5;
  static constexpr double kHighestSpeed = 1.5;
  static constexpr double kPassThroughTolerance = 0.001;
  static constexpr double kWindowSeconds = 0.04;
  static constexpr int kShortestWindow = 64;
  static constexpr double kSearchSeconds = 0.012;
  static constexpr int kNarrowestSearch = 16;
  static constexpr int kDecimationDivisor = 6000;
  static constexpr float kSilenceThreshold = 1e-10f;
  static constexpr float kEnergyFloor = 1e-12f;

  // `speed` is clamped into [0.5, 1.5] (NaN becomes 1.5); within 0.001 of 1
  // the instance passes audio through untouched and never looks at the rate.
  // Throws std::invalid_argument "Ungueltige Abtastrate fuer TimeScaler."
  // for a rate <= 0 with any other speed.
  explicit TimeScaler(int sample_rate, double speed = 1.0);

  // Output this chunk made possible; empty while nothing can be emitted yet.
  // Throws std::invalid_argument "TimeScaler erhielt ungueltige
  // Mono-Audiodaten." for a non-finite sample (state unchanged, also in
  // pass-through). An empty chunk gives an empty result.
  std::vector<float> process(std::span<const float> samples);

  // Everything still owed for the input so far; then the instance is back in
  // its initial state and may start a new stream. Input that never filled one
  // window comes back unstretched.
  std::vector<float> flush();

  double speed() const { return speed_; }
  bool bypass() const { return bypass_; }
  int win_len() const { return win_len_; }
  int hop_s() const { return hop_s_; }
  int delta() const { return delta_; }
  int ds_step() const { return ds_step_; }
  const std::vector<float>& fade_in() const { return fade_in_; }
  const std::vector<float>& fade_out() const { return fade_out_; }
  // Samples held between calls (bounded by W + 2 x delta + 1 once running).
  std::size_t buffered() const { return buf_.size(); }

private:
  void start_step(std::vector<float>& out);
  void run_steps(std::vector<float>& out, long long end_target);
  std::size_t best_offset(std::size_t lo, std::size_t hi, std::size_t target);
  void emit_step(std::vector<float>& out, std::size_t cand);
  void reset_stream();

  double speed_ = 1.0;
  bool bypass_ = true;
  int win_len_ = 0;
  int hop_s_ = 0;
  int delta_ = 0;
  int ds_step_ = 1;
  std::vector<float> fade_in_;
  std::vector<float> fade_out_;

  std::vector<float> buf_;
  bool started_ = false;
  double in_pos_ = 0.0;
  std::vector<float> overlap_;
  std::vector<float> nat_;

  // Scratch of the similarity search, kept to avoid an allocation per step.
  std::vector<float> ref_;
  std::vector<float> lane_;
  std::vector<float> scores_;
  std::vector<float> lane_dots_;
  std::vector<float> lane_energies_;
};

// Runs one TimeScaler over a whole buffer. A speed within 0.001 of 1 (before
// clamping) returns the input unchanged without building a scaler.
std::vector<float> stretch_audio(std::span<const float> samples, int sample_rate, double speed);

}  // namespace orvane::tts::shaping
