/*
 * Checks the time stretcher in its streaming form, process followed by flush, and as one call
 * through stretch_audio. Lengths are held against a counting formula, samples against a
 * step-by-step reference, and pitch against the strongest frequency before and after. Generated
 * voice-like noise is the usual input, and one test stretches a sentence spoken by espeak-ng and
 * lets sox read the result. A recurring rule is that flush ends a stream and leaves the scaler
 * ready for a new one.
 */
#include "tts/shaping/time_scaler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>

#include "audio_test_support.h"
#include "orvane/testing/child_process.h"
#include "orvane/testing/isolated_home.h"
#include "tts/shaping/wav_encoding.h"
#include "wsola_reference.h"

namespace {

using orvane::tts::shaping::stretch_audio;
using orvane::tts::shaping::TimeScaler;

// Output length as documented: H x (K + 2), K the number of analysis hops
// (accumulated step by step) whose position rounds below the input length.
std::size_t documented_length(int hop, double speed, std::size_t n) {
  double pos = 0.0;
  std::size_t k = 0;
  while (true) {
    // Added up step by step, not multiplied, so that rounding errors build up as in the documented
    // count. The step must be above 0 or the loop would not end.
    pos += hop * speed;
    if (std::nearbyint(pos) >= static_cast<double>(n)) break;
    ++k;
  }
  // With hop 480, speed 1.25 and 960 samples, position 600 counts and 1200 does not, so k is 1 and
  // the length is 480 x 3 = 1440. Input shorter than a window does not follow this formula, as it
  // comes back unstretched.
  return static_cast<std::size_t>(hop) * (k + 2);
}

std::vector<float> noise_speech(int rate, std::size_t n, unsigned seed = 7) {
  // Harmonics of a gliding voice plus noise: something the search has to work on.
  std::mt19937 gen(seed);
  // The generator has a fixed default seed, so repeated calls with the same arguments give the
  // same signal.
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> x(n);
  double phase = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double f0 = 120.0 + 30.0 * std::sin(2.0 * std::numbers::pi * 0.7 * i / rate);
    // The phase is summed from the current pitch, which glides between 90 and 150 Hz, so the wave
    // has no jumps when the pitch changes.
    phase += 2.0 * std::numbers::pi * f0 / rate;
    x[i] = static_cast<float>(0.4 * std::sin(phase) + 0.2 * std::sin(2 * phase) + 0.1 * std::sin(3 * phase)) +
           noise(gen);
  }
  return x;
}

// Streams x in pieces whose sizes repeat in turn and returns all output including the flushed
// tail. The sizes must be above 0, because a piece of 0 samples would not move the position
// forward.
std::vector<float> run_chunked(TimeScaler& scaler, const std::vector<float>& x, const std::vector<std::size_t>& sizes) {
  std::vector<float> out;
  std::size_t at = 0;
  std::size_t i = 0;
  while (at < x.size()) {
    const std::size_t n = std::min(sizes[i++ % sizes.size()], x.size() - at);
    const auto piece = scaler.process(std::span<const float>(x).subspan(at, n));
    out.insert(out.end(), piece.begin(), piece.end());
    at += n;
    // Between calls the buffer never holds more than one window and its search.
    EXPECT_LT(scaler.buffered(), static_cast<std::size_t>(scaler.win_len() + 2 * scaler.delta() + 1) + n);
  }
  const auto tail = scaler.flush();
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

TEST(TimeScalerSetup, DerivedSizesFollowTheRate) {
  struct Row {
    int rate;
    int win, hop, delta, ds;
  };
  // The hop is 20 ms, the window two hops and delta 12 ms: 22050 Hz gives 441, 882 and 264.6,
  // rounded to 265. In these rows ds is the rate divided by 6000, rounded down but at least 1. The
  // 1000 Hz row shows lower bounds, since 20 ms would be 20 samples but the hop is 32.
  const Row rows[] = {{8000, 320, 160, 96, 1},   {16000, 640, 320, 192, 2}, {22050, 882, 441, 265, 3},
                      {24000, 960, 480, 288, 4}, {44100, 1764, 882, 529, 7}, {48000, 1920, 960, 576, 8},
                      {1000, 64, 32, 16, 1}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.rate);
    TimeScaler s(r.rate, 0.8);
    EXPECT_FALSE(s.bypass());
    EXPECT_EQ(s.win_len(), r.win);
    EXPECT_EQ(s.hop_s(), r.hop);
    EXPECT_EQ(s.delta(), r.delta);
    EXPECT_EQ(s.ds_step(), r.ds);
    ASSERT_EQ(s.fade_in().size(), static_cast<std::size_t>(r.hop));
    EXPECT_EQ(s.fade_in()[0], 0.0f);
    // The two fades add up to one at each position, so overlapping equal pieces keeps their level.
    for (int k = 0; k < r.hop; ++k) EXPECT_NEAR(s.fade_in()[k] + s.fade_out()[k], 1.0f, 1e-6f);
  }
}

TEST(TimeScalerSetup, SpeedIsClampedAndNearOnePassesThrough) {
  struct Row {
    double speed;
    double stored;
    bool bypass;
  };
  // Speeds are held between 0.5 and 1.5, and NaN ends up at 1.5. A speed within about 0.001 of 1
  // passes the audio through, but its value is stored as given: 0.9995 does not become 1.0.
  const Row rows[] = {{0.2, 0.5, false},       {3.0, 1.5, false},  {std::nan(""), 1.5, false}, {0.9995, 0.9995, true},
                      {1.0009, 1.0009, true},  {0.998, 0.998, false}, {1.002, 1.002, false}, {1.0, 1.0, true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.speed);
    TimeScaler s(24000, r.speed);
    EXPECT_DOUBLE_EQ(s.speed(), r.stored);
    EXPECT_EQ(s.bypass(), r.bypass);
  }
}

TEST(TimeScalerSetup, BadRateIsRefusedOnlyWhenStretching) {
  // At speed 1.0 the audio passes through and no sizes are derived from the rate, so even 0 is
  // accepted.
  EXPECT_NO_THROW(TimeScaler(0, 1.0));
  for (auto [rate, speed] : {std::pair{0, 1.2}, std::pair{-8000, 0.8}}) {
    try {
      TimeScaler s(rate, speed);
      ADD_FAILURE() << "rate " << rate << " accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Ungueltige Abtastrate fuer TimeScaler.");
    }
  }
}

TEST(TimeScalerLength, OutputLengthMatchesTheDocumentedCount) {
  struct Row {
    int rate;
    double speed;
    std::size_t n;
    std::size_t expected;  // 0: from the formula
  };
  // At 24000 Hz and speed 0.75 the analysis step is 360 samples. 66 steps stay below 24000, which
  // gives 480 x 68 = 32640. The last row is exactly one window long, the shortest input that is
  // stretched at this rate.
  const Row rows[] = {{24000, 1.25, 24000, 19680}, {24000, 0.75, 24000, 32640}, {24000, 0.5, 24000, 48480},
                      {24000, 1.5, 24000, 16800},  {8000, 0.8, 12345, 0},       {16000, 1.1, 20000, 0},
                      {22050, 0.8, 30000, 0},      {22050, 1.37, 22050, 0},     {44100, 0.93, 50000, 0},
                      {24000, 1.25, 960, 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.rate << " Hz, speed " << r.speed << ", " << r.n << " samples");
    const auto x = noise_speech(r.rate, r.n);
    // Used for its derived hop and for the speed after clamping.
    TimeScaler probe(r.rate, r.speed);
    const std::size_t expected = r.expected ? r.expected : documented_length(probe.hop_s(), probe.speed(), r.n);
    EXPECT_EQ(stretch_audio(x, r.rate, r.speed).size(), expected);
    // Streamed in 20 ms chunks the count is the same.
    TimeScaler streamed(r.rate, r.speed);
    EXPECT_EQ(run_chunked(streamed, x, {static_cast<std::size_t>(r.rate / 50)}).size(), expected);
  }
}

TEST(TimeScalerReference, SamplesEqualTheStepByStepAlgorithm) {
  // A waveform with period 10 up to sample 500, then noise: within the first
  // searches many candidates tie exactly, and only the earliest of them gives
  // these samples.
  std::vector<float> periodic(3000);
  for (std::size_t i = 0; i < periodic.size(); ++i) {
    // The first part repeats a ramp from -1.35 to 1.35 every 10 samples, so shifts by 10 look
    // identical to the search.
    periodic[i] = i < 500 ? 0.3f * static_cast<float>((i % 10) - 4.5) : 0.2f * std::sin(0.37f * static_cast<float>(i * i % 97));
  }
  struct Row {
    int rate;
    double speed;
    std::vector<float> x;
  };
  const Row rows[] = {{8000, 1.5, periodic},  {8000, 0.7, periodic},  {24000, 0.75, noise_speech(24000, 20000)},
                      {22050, 1.13, noise_speech(22050, 15000)}, {16000, 0.55, noise_speech(16000, 9000)},
                      {44100, 1.45, noise_speech(44100, 30000)}};
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.rate << " Hz, speed " << r.speed);
    const auto expected = orvane::tts::shaping::test::reference_stretch(r.x, r.rate, r.speed);
    const auto whole = stretch_audio(r.x, r.rate, r.speed);
    ASSERT_EQ(whole.size(), expected.size());
    // Compared without tolerance, so another candidate or a different order of the float
    // operations already fails.
    for (std::size_t i = 0; i < whole.size(); ++i) ASSERT_EQ(whole[i], expected[i]) << "sample " << i;
  }
}

TEST(TimeScalerStream, FirstHopIsTheInputItself) {
  const auto x = noise_speech(24000, 5000);
  // One speed on each side of 1, since slowing down and speeding up must both begin without a
  // fade.
  for (double speed : {0.6, 1.3}) {
    TimeScaler s(24000, speed);
    const auto out = s.process(x);
    ASSERT_GE(out.size(), 480u);
    // 480 samples are one hop at 24 kHz.
    for (std::size_t i = 0; i < 480; ++i) ASSERT_EQ(out[i], x[i]) << i;
  }
}

TEST(TimeScalerStream, WholeNumberHopsGiveTheSameSamplesWhateverTheChunking) {
  // The extra 137 samples make the length no multiple of the hop, so the end of the input is
  // tested too.
  const auto x = noise_speech(24000, 24000 + 137);
  // Both speeds give whole analysis steps, 480 x 0.75 = 360 and 480 x 1.25 = 600.
  for (double speed : {0.75, 1.25}) {
    SCOPED_TRACE(speed);
    const auto whole = stretch_audio(x, 24000, speed);
    // One hop at a time, single samples, a mix that includes one sample more than a window of 960,
    // and blocks of several windows.
    const std::vector<std::vector<std::size_t>> splits = {{480}, {1}, {7, 300, 961, 13}, {5000}};
    for (const auto& sizes : splits) {
      TimeScaler s(24000, speed);
      const auto out = run_chunked(s, x, sizes);
      ASSERT_EQ(out.size(), whole.size());
      for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], whole[i]) << "sample " << i;
    }
  }
}

TEST(TimeScalerStream, PassThroughReturnsTheChunkAtOnce) {
  TimeScaler s(0, 1.0004);
  const std::vector<float> x = {0.1f, -0.2f, 0.3f};
  // Nothing is held back, so the flush that follows has nothing to return.
  EXPECT_EQ(s.process(x), x);
  EXPECT_TRUE(s.flush().empty());
  const std::vector<float> bad = {0.1f, std::numeric_limits<float>::quiet_NaN()};
  // Passing through skips the stretching but not the check of the samples.
  EXPECT_THROW(s.process(bad), std::invalid_argument);
}

TEST(TimeScalerStream, InputShorterThanAWindowComesBackUnstretched) {
  TimeScaler s(24000, 0.8);
  // One sample short of the window of 960, so process has to keep everything back.
  const auto x = noise_speech(24000, 959);
  EXPECT_TRUE(s.process(x).empty());
  EXPECT_EQ(s.flush(), x);
  // The first flush handed out the held samples and cleared them, so a second one finds nothing.
  EXPECT_TRUE(s.flush().empty());
  // The next stream starts fresh: its first hop is its own input again.
  const auto y = noise_speech(24000, 3000, 11);
  const auto out = s.process(y);
  ASSERT_GE(out.size(), 480u);
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 480, y.begin()));
}

TEST(TimeScalerStream, BadChunksLeaveTheStreamAsItWas) {
  const auto x = noise_speech(16000, 8000);
  TimeScaler clean(16000, 1.2);
  const auto expected = run_chunked(clean, x, {1000});

  TimeScaler s(16000, 1.2);
  std::vector<float> out;
  for (std::size_t at = 0; at < x.size(); at += 1000) {
    // The bad chunk comes in the middle of the stream, when there is buffered audio that it could
    // damage.
    if (at == 3000) {
      std::vector<float> bad(10, 0.1f);
      // Four good samples stand before the infinite one. If they were taken in before the check,
      // all later output would shift.
      bad[4] = std::numeric_limits<float>::infinity();
      try {
        s.process(bad);
        ADD_FAILURE() << "infinite sample accepted";
      } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "TimeScaler erhielt ungueltige Mono-Audiodaten.");
      }
      // An empty chunk is no error here and simply gives no output, unlike in
      // TelephoneAudioStream, which refuses it.
      EXPECT_TRUE(s.process(std::span<const float>()).empty());
    }
    const auto piece = s.process(std::span<const float>(x).subspan(at, 1000));
    out.insert(out.end(), piece.begin(), piece.end());
  }
  const auto tail = s.flush();
  out.insert(out.end(), tail.begin(), tail.end());
  EXPECT_EQ(out, expected);
}

TEST(TimeScalerStream, SilentContinuationTakesTheNominalPosition) {
  // The first window is silent, so the first search is skipped and the next
  // window starts exactly at round(H x speed) = 240; a search would have
  // picked the earliest of the equally silent candidates (144).
  std::vector<float> x(2000, 0.0f);
  // Silence fills the first window of 320 samples, and the values after it rise, so each position
  // can be told from its neighbours.
  for (std::size_t i = 320; i < x.size(); ++i) x[i] = 0.001f * static_cast<float>(i);
  TimeScaler s(8000, 1.5);
  const auto out = s.process(x);
  ASSERT_GE(out.size(), 320u);
  for (std::size_t k = 0; k < 160; ++k) {
    // The faded-out part is silent and adds 0. From k = 80 on the window reads the ramp at sample
    // 320 and later, while a window starting at 144 would read nothing but zeros over this hop.
    EXPECT_EQ(out[160 + k], 0.0f + x[240 + k] * s.fade_in()[k]) << k;
  }
}

TEST(TimeScalerStream, FlushOnAFreshInstanceIsEmpty) {
  TimeScaler s(24000, 1.2);
  // Flushing without any input must neither fail nor produce samples, and doing it twice changes
  // nothing.
  EXPECT_TRUE(s.flush().empty());
  EXPECT_TRUE(s.flush().empty());
}

TEST(TimeScalerWhole, StretchAudioEdgeCases) {
  // 500 samples are less than the window of 960, so they come back as they are.
  const auto shortx = noise_speech(24000, 500);
  EXPECT_TRUE(stretch_audio({}, 24000, 0.8).empty());
  EXPECT_EQ(stretch_audio(shortx, 24000, 0.8), shortx);
  EXPECT_EQ(stretch_audio(shortx, 0, 1.0005), shortx);  // pass-through never looks at the rate
  const auto x = noise_speech(24000, 24000);
  // A NaN speed is not pass-through: it stretches at 1.5.
  EXPECT_EQ(stretch_audio(x, 24000, std::nan("")).size(), 16800u);
  // With a speed that really stretches, the rate is needed and 0 is refused.
  EXPECT_THROW(stretch_audio(x, 0, 0.8), std::invalid_argument);
}

TEST(TimeScalerPitch, ToneKeepsItsFrequency) {
  const auto x = orvane::tts::shaping::test::sine(440.0, 24000, 48000);
  for (double speed : {0.75, 1.25}) {
    SCOPED_TRACE(speed);
    const auto out = stretch_audio(x, 24000, speed);
    // Plain resampling would move the tone to 330 or 550 Hz. Both lie inside the searched band, so
    // such a shift would be found and not hidden at its edge.
    const double f = orvane::tts::shaping::test::dominant_frequency(out, 24000, 300.0, 600.0);
    EXPECT_NEAR(f, 440.0, 440.0 * 0.01);
  }
}

// Fixture for the test that runs outside programs. Both of its WAV files are written below home().
class TimeScalerSpeech : public orvane::testing::IsolatedHomeTest {};

TEST_F(TimeScalerSpeech, GermanSentenceAtPointEightKeepsItsPitchAndLength) {
  ASSERT_TRUE(orvane::testing::program_on_path("espeak-ng")) << "espeak-ng is needed (scripts/packages.txt)";
  ASSERT_TRUE(orvane::testing::program_on_path("sox")) << "sox is needed (scripts/packages.txt)";
  const auto spoken = home() / "satz.wav";
  ASSERT_EQ(orvane::testing::run_program({"espeak-ng", "-v", "de", "-w", spoken.string(),
                                          "Guten Tag, hier ist die Praxis am Marktplatz. Wie kann ich Ihnen helfen?"})
                .status,
            0);
  const auto wav = orvane::tts::shaping::test::read_wav(spoken);
  // read_wav keeps channels interleaved, so the stretcher can use the samples directly only if
  // there is one channel.
  ASSERT_EQ(wav.channels, 1);
  ASSERT_GT(wav.samples.size(), static_cast<std::size_t>(wav.rate));

  const auto stretched = stretch_audio(wav.samples, wav.rate, 0.8);
  // Needed just for the hop that belongs to the rate espeak-ng has chosen.
  TimeScaler probe(wav.rate, 0.8);
  EXPECT_EQ(stretched.size(), documented_length(probe.hop_s(), 0.8, wav.samples.size()));

  const double before = orvane::tts::shaping::test::dominant_frequency(wav.samples, wav.rate, 60.0, 400.0);
  const double after = orvane::tts::shaping::test::dominant_frequency(stretched, wav.rate, 60.0, 400.0);
  EXPECT_GT(before, 70.0);  // a voice's peak, not the edge of the search band
  EXPECT_LT(before, 390.0);
  // Allows 2 percent, as the pitch of speech moves and stretching changes how long each part
  // counts.
  EXPECT_NEAR(after, before, before * 0.02) << "before " << before << " Hz";

  // The file that leaves the system: sox reads it back with the stretched duration.
  const auto out = home() / "satz-langsam.wav";
  orvane::tts::shaping::write_wav_file(out, stretched, wav.rate);
  // Prints the duration in seconds, as sox works it out from the written file.
  const auto sox = orvane::testing::run_program({"sox", "--i", "-D", out.string()});
  ASSERT_EQ(sox.status, 0);
  const std::string duration = sox.output;
  EXPECT_NEAR(std::stod(duration), static_cast<double>(stretched.size()) / wav.rate, 1e-4);
  // Playing time times speed gives back the original time, plus a little from the closing hops.
  // With K + 2 hops of 20 ms the surplus is about 16 to 32 ms, which stays within the 50 ms
  // allowed.
  EXPECT_NEAR(std::stod(duration) * 0.8, static_cast<double>(wav.samples.size()) / wav.rate, 0.05);
}

}  // namespace
