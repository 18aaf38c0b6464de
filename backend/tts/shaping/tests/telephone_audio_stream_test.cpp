/*
 * Checks the stream that turns float audio into 16-bit line samples: its filter design, exact
 * output, level limits, chunk handling, refused input and spectrum. Golden files supply the
 * reference taps, input and output for six rate pairs. Most tests feed a stream through convert
 * and then call finish, which releases the samples the filter still holds back, so a complete
 * output is the converted chunks plus that tail.
 */
#include "tts/shaping/telephone_audio_stream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <random>
#include <stdexcept>

#include "audio_test_support.h"
#include "orvane/testing/isolated_home.h"

namespace {

using orvane::tts::shaping::PcmBytes;
using orvane::tts::shaping::TelephoneAudioStream;
using orvane::tts::shaping::test::pcm_values;

// One golden file of the reference design (see golden/make_resampler_golden.py).
struct Golden {
  int sample_rate = 0;
  int target_rate = 0;
  int up = 0;
  int down = 0;
  // Full length of the filter. The list below may hold fewer taps, because the file gives its own
  // count for them.
  std::size_t taps = 0;
  std::vector<double> listed_taps;
  std::vector<float> input;
  std::vector<std::int16_t> output;
};

// Reads a golden file in its fixed order: rates, factors, tap count, listed taps, input, output.
// Each label is read into `key` and dropped, so the order of the values is what counts, not their
// names.
Golden read_golden(int in, int out) {
  const auto path = orvane::testing::source_dir() / "backend/tts/shaping/tests/golden" /
                    ("resampler_" + std::to_string(in) + "_" + std::to_string(out) + ".txt");
  std::ifstream f(path);
  if (!f) throw std::runtime_error("missing golden file " + path.string());
  Golden g;
  std::string line;
  std::getline(f, line);  // provenance comment
  std::string key;
  std::size_t listed = 0;
  std::size_t count = 0;
  f >> key >> g.sample_rate >> key >> g.target_rate >> key >> g.up >> key >> g.down >> key >> g.taps >> listed;
  g.listed_taps.resize(listed);
  for (auto& v : g.listed_taps) f >> v;
  f >> key >> count;
  g.input.resize(count);
  for (auto& v : g.input) {
    double d = 0.0;
    f >> d;
    // Parsed as double and then rounded to float, the type that convert takes.
    v = static_cast<float>(d);
  }
  f >> key >> count;
  g.output.resize(count);
  for (auto& v : g.output) {
    int i = 0;
    f >> i;
    v = static_cast<std::int16_t>(i);
  }
  // One check at the end is enough, since a stream that failed once stays failed for all later
  // reads.
  if (!f) throw std::runtime_error("broken golden file " + path.string());
  return g;
}

// Feeds x in pieces whose sizes repeat in turn, then adds the tail. With {3, 1000, 17, 2} the
// fifth piece has 3 samples again. The list must not be empty and the sizes must not be 0.
PcmBytes run_chunked(TelephoneAudioStream& s, std::span<const float> x, const std::vector<std::size_t>& sizes) {
  PcmBytes out;
  std::size_t at = 0;
  std::size_t i = 0;
  while (at < x.size()) {
    // The last piece is cut to what is left of the input.
    const std::size_t n = std::min(sizes[i++ % sizes.size()], x.size() - at);
    out += s.convert(x.subspan(at, n));
    at += n;
  }
  return out + s.finish();
}

const std::pair<int, int> kGoldenPairs[] = {{24000, 8000}, {24000, 16000}, {16000, 8000},
                                            {24000, 48000}, {22050, 8000},  {8000, 8000}};

TEST(TelephoneAudioStreamDesign, FactorsTapsAndTailFollowTheRates) {
  struct Row {
    int in, out, up, down;
    std::size_t taps, tail_samples;  // line samples that finish releases
  };
  // The factors are the rates divided by their greatest common divisor: 22050 and 8000 share 50,
  // which gives 441 down and 160 up. Where the rates differ, the filter has 20 times the larger
  // factor plus one taps, here 20 x 441 + 1 = 8821. Equal rates need a single tap.
  const Row rows[] = {{24000, 8000, 1, 3, 61, 10}, {24000, 16000, 2, 3, 61, 10}, {16000, 8000, 1, 2, 41, 10},
                      {24000, 48000, 2, 1, 41, 20}, {8000, 8000, 1, 1, 1, 0},    {22050, 8000, 160, 441, 8821, 11}};
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.in << "->" << r.out);
    TelephoneAudioStream s(r.in, r.out);
    EXPECT_EQ(s.up(), r.up);
    EXPECT_EQ(s.down(), r.down);
    EXPECT_EQ(s.filter().size(), r.taps);
    EXPECT_EQ(s.position(), 0);
    double sum = 0.0;
    for (double t : s.filter()) sum += t;
    EXPECT_NEAR(sum, r.up, 1e-9);  // unit gain at zero frequency, times up
    // No audio was converted before, yet the tail has its full length. Each sample takes two
    // bytes.
    const PcmBytes tail = s.finish();
    EXPECT_EQ(tail.size(), 2 * r.tail_samples);
  }
}

TEST(TelephoneAudioStreamDesign, TapsEqualTheReferenceDesign) {
  for (auto [in, out] : kGoldenPairs) {
    SCOPED_TRACE(testing::Message() << in << "->" << out);
    const Golden g = read_golden(in, out);
    TelephoneAudioStream s(in, out);
    ASSERT_EQ(s.filter().size(), g.taps);
    for (std::size_t i = 0; i < g.listed_taps.size(); ++i) {
      // The relative part allows about two rounding steps of a double. The small fixed part is for
      // taps close to zero, where a relative limit would leave almost no room.
      EXPECT_NEAR(s.filter()[i], g.listed_taps[i], 1e-17 + 4e-16 * std::abs(g.listed_taps[i])) << i;
    }
  }
}

TEST(TelephoneAudioStreamGolden, SamplesAndTailEqualTheReferenceWhateverTheChunking) {
  for (auto [in, out] : kGoldenPairs) {
    SCOPED_TRACE(testing::Message() << in << "->" << out);
    const Golden g = read_golden(in, out);
    // The whole input at once, single samples, even blocks of 480 and an uneven mix. Each must
    // give the same samples, so no result may depend on where a chunk ends.
    for (const std::vector<std::size_t>& sizes : std::vector<std::vector<std::size_t>>{
             {g.input.size()}, {1}, {480}, {3, 1000, 17, 2}}) {
      SCOPED_TRACE(testing::Message() << "first chunk " << sizes[0]);
      TelephoneAudioStream s(in, out);
      const auto values = pcm_values(run_chunked(s, g.input, sizes));
      ASSERT_EQ(values.size(), g.output.size());
      for (std::size_t i = 0; i < values.size(); ++i) ASSERT_EQ(values[i], g.output[i]) << "sample " << i;
    }
  }
}

TEST(TelephoneAudioStreamLevels, GainAndLimiterAtEqualRates) {
  struct Row {
    float in;
    std::int16_t out;
  };
  // Full scale comes out as 27852, about 0.85 of 32767, and 0.5 as half of that. Louder input
  // stops at 31129, about 0.95 of 32767, and even -1e30 ends at that limit instead of wrapping
  // around.
  const Row rows[] = {{1.0f, 27852}, {-1.0f, -27852}, {2.0f, 31129}, {10.0f, 31129}, {-1e30f, -31129},
                      {0.5f, 13926}, {0.0f, 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    TelephoneAudioStream s(8000, 8000);
    const std::vector<float> x = {r.in};
    const auto v = pcm_values(s.convert(x));
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0], r.out);
    EXPECT_TRUE(s.finish().empty());
  }
}

TEST(TelephoneAudioStreamLevels, LimiterBoundsLoudFilteredAudio) {
  TelephoneAudioStream s(24000, 8000);
  const auto x = orvane::tts::shaping::test::sine(300.0, 24000, 4800, 5.0f);
  // std::abs works on int here, so even -32768 would give its true size and fail the check.
  for (std::int16_t v : pcm_values(s.convert(x) + s.finish())) EXPECT_LE(std::abs(v), 31129);
}

TEST(TelephoneAudioStreamChunks, OneSamplePerCallReleasesEveryThirdCall) {
  TelephoneAudioStream s(24000, 8000);
  const auto x = orvane::tts::shaping::test::sine(500.0, 24000, 30);
  for (std::size_t i = 0; i < x.size(); ++i) {
    // Three input samples make one line sample. Calls 0, 3, 6 and so on return its two bytes and
    // the calls between return nothing.
    EXPECT_EQ(s.convert(std::span<const float>(x).subspan(i, 1)).size(), i % 3 == 0 ? 2u : 0u) << i;
  }
  // The ten samples of the tail, two bytes each.
  EXPECT_EQ(s.finish().size(), 20u);
}

TEST(TelephoneAudioStreamChunks, BadChunksAreRefusedAndTheStreamGoesOn) {
  const auto x = orvane::tts::shaping::test::sine(700.0, 24000, 2400);
  TelephoneAudioStream clean(24000, 16000);
  const PcmBytes expected = run_chunked(clean, x, {240});

  TelephoneAudioStream s(24000, 16000);
  PcmBytes out;
  std::vector<float> with_nan(5, 0.2f);
  // The bad value sits behind two good samples, so a convert that took in samples before checking
  // would disturb the audio that follows.
  with_nan[2] = std::numeric_limits<float>::quiet_NaN();
  for (std::size_t at = 0; at < x.size(); at += 240) {
    // Both an empty chunk and one with a NaN are offered before every good chunk. The stream must
    // refuse them and keep its filter history and position.
    for (const std::vector<float>& bad : {std::vector<float>{}, with_nan}) {
      try {
        s.convert(bad);
        ADD_FAILURE() << "bad chunk accepted";
      } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Streaming-TTS lieferte ungueltige Mono-Audiodaten.");
      }
    }
    out += s.convert(std::span<const float>(x).subspan(at, 240));
  }
  EXPECT_EQ(out + s.finish(), expected);
}

TEST(TelephoneAudioStreamRates, NonPositiveRatesAreRefusedByName) {
  // The text names both rates as given, whichever of the two is wrong.
  const std::pair<std::pair<int, int>, const char*> rows[] = {
      {{24000, 0}, "Streaming-TTS: Abtastrate 24000->0 nicht unterstuetzt."},
      {{-8000, 8000}, "Streaming-TTS: Abtastrate -8000->8000 nicht unterstuetzt."},
      {{0, 0}, "Streaming-TTS: Abtastrate 0->0 nicht unterstuetzt."}};
  for (const auto& [rates, message] : rows) {
    try {
      TelephoneAudioStream s(rates.first, rates.second);
      ADD_FAILURE() << message;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
}

TEST(TelephoneAudioStreamSpectrum, SpeechBandPassesAndAliasesAreRemoved) {
  // 1 kHz stays 1 kHz on the 8 kHz line; a 6 kHz tone above the line's band is
  // filtered out instead of folding back to 2 kHz.
  const int rate = 24000;
  const auto pass = orvane::tts::shaping::test::sine(1000.0, rate, rate);
  const auto stop = orvane::tts::shaping::test::sine(6000.0, rate, rate);
  TelephoneAudioStream a(rate, 8000);
  TelephoneAudioStream b(rate, 8000);
  const auto to_float = [](const PcmBytes& bytes) {
    std::vector<float> v;
    for (std::int16_t s : pcm_values(bytes)) v.push_back(static_cast<float>(s) / 32768.0f);
    return v;
  };
  const auto pa = to_float(a.convert(pass) + a.finish());
  const auto pb = to_float(b.convert(stop) + b.finish());
  // The search ends at 3900 Hz, just under the 4000 Hz that an 8 kHz signal can carry.
  EXPECT_NEAR(orvane::tts::shaping::test::dominant_frequency(pa, 8000, 200.0, 3900.0, 5.0, 1024), 1000.0, 10.0);
  double ea = 0.0;
  double eb = 0.0;
  for (float v : pa) ea += static_cast<double>(v) * v;
  for (float v : pb) eb += static_cast<double>(v) * v;
  // Both outputs have the same length, so their plain sums can be compared. A factor of 1e-3 means
  // the 6 kHz tone is at least 30 dB weaker.
  EXPECT_LT(eb, ea * 1e-3);
}

}  // namespace
