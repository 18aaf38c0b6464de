/*
 * Checks the WAV encoder at two levels. The in-memory tests read header fields at fixed byte
 * offsets and compare the decoded 16-bit samples. The file tests write below home(), which the
 * fixture supplies, and read the result back through the external sox program or the test reader.
 * Refused input has to throw std::invalid_argument in both parts.
 */
#include "tts/shaping/wav_encoding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>

#include "audio_test_support.h"
#include "orvane/testing/child_process.h"
#include "orvane/testing/isolated_home.h"

namespace {

using orvane::tts::shaping::wav_bytes;

using orvane::tts::shaping::test::u16;
using orvane::tts::shaping::test::u32;

TEST(WavBytes, CanonicalHeaderAndRoundedSamples) {
  const std::vector<float> x = {0.5f, -0.5f, 1.0f, -1.0f};
  const std::string w = wav_bytes(x, 24000);
  // Fatal on purpose: the reads below use fixed offsets and need all 52 bytes.
  ASSERT_EQ(w.size(), 44u + 8u);
  EXPECT_EQ(w.substr(0, 4), "RIFF");
  // The RIFF size does not count the tag and the size field itself: 52 - 8 = 44.
  EXPECT_EQ(u32(w, 4), 36u + 8u);
  EXPECT_EQ(w.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32(w, 16), 16u);
  EXPECT_EQ(u16(w, 20), 1u);      // PCM
  EXPECT_EQ(u16(w, 22), 1u);      // mono
  EXPECT_EQ(u32(w, 24), 24000u);  // frame rate
  EXPECT_EQ(u32(w, 28), 48000u);  // byte rate
  EXPECT_EQ(u16(w, 32), 2u);      // block alignment
  EXPECT_EQ(u16(w, 34), 16u);     // bits
  EXPECT_EQ(w.substr(36, 4), "data");
  EXPECT_EQ(u32(w, 40), 8u);
  // 0.5 x 32767 = 16383.5 rounds to the even 16384.
  const std::vector<std::int16_t> expected = {16384, -16384, 32767, -32767};
  EXPECT_EQ(orvane::tts::shaping::test::pcm_values(w.substr(44)), expected);
}

TEST(WavBytes, LoudSamplesAreClippedToFullScale) {
  const std::vector<float> x = {1.7f, -3.0f, 1000.0f, 0.0f};
  // Clipping comes before scaling, so -3.0 ends at -32767 and not at -32768.
  const std::vector<std::int16_t> expected = {32767, -32767, 32767, 0};
  EXPECT_EQ(orvane::tts::shaping::test::pcm_values(wav_bytes(x, 8000).substr(44)), expected);
}

TEST(WavBytes, BrokenAudioIsRefusedWithOneMessage) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Row {
    std::vector<float> samples;
    int rate;
  };
  // One sample, no samples, a NaN at the end, an infinity at the start, then two bad rates with
  // good samples, so that only the rate can cause the refusal.
  const Row rows[] = {{{0.1f}, 24000},        {{}, 24000},       {{0.1f, nan}, 24000}, {{inf, 0.1f}, 24000},
                      {{0.1f, 0.2f}, 0},      {{0.1f, 0.2f}, -1}};
  for (const Row& r : rows) {
    try {
      wav_bytes(r.samples, r.rate);
      ADD_FAILURE() << r.samples.size() << " samples at " << r.rate << " accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "TTS lieferte keine gueltigen Audiodaten.");
    }
  }
}

class WavFile : public orvane::testing::IsolatedHomeTest {};

TEST_F(WavFile, WrittenFileIsReadBackBySox) {
  ASSERT_TRUE(orvane::testing::program_on_path("sox")) << "sox is needed (scripts/packages.txt)";
  const auto x = orvane::tts::shaping::test::sine(440.0, 16000, 8000);
  const auto folder = home() / "previews";
  std::filesystem::create_directory(folder);
  const auto path = folder / "vorschau.wav";
  orvane::tts::shaping::write_wav_file(path, x, 16000);
  // Writing goes through a temporary file; one left in the folder would show up here.
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    EXPECT_EQ(entry.path().filename(), "vorschau.wav") << "left behind: " << entry.path();
  }
  for (const auto& [flag, value] : {std::pair{"-r", "16000"}, std::pair{"-c", "1"}, std::pair{"-b", "16"},
                                    std::pair{"-s", "8000"}, std::pair{"-e", "Signed Integer PCM"}}) {
    const auto sox = orvane::testing::run_program({"sox", "--i", flag, path.string()});
    ASSERT_EQ(sox.status, 0);
    // Only the first line counts, since sox ends its answer with a newline.
    EXPECT_EQ(sox.output.substr(0, sox.output.find('\n')), value) << flag;
  }
  const auto back = orvane::tts::shaping::test::read_wav(path);
  ASSERT_EQ(back.samples.size(), x.size());
  // Rounding moves a sample by at most half a step, so a full step of 1/32767 is enough tolerance.
  for (std::size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(back.samples[i], x[i], 1.0 / 32767.0);
}

TEST_F(WavFile, RefusedAudioLeavesTheOldFile) {
  const auto path = home() / "alt.wav";
  orvane::tts::shaping::write_wav_file(path, std::vector<float>{0.1f, 0.2f}, 8000);
  const auto before = std::filesystem::file_size(path);
  EXPECT_THROW(orvane::tts::shaping::write_wav_file(path, std::vector<float>{}, 8000), std::invalid_argument);
  // The old file has 44 + 4 = 48 bytes; a header without samples would have 44, so a replacement
  // would be noticed.
  EXPECT_EQ(std::filesystem::file_size(path), before);
}

}  // namespace
