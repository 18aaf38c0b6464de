// PCM16 preparation against SciPy's golden vectors, its error table, and
// the language names and instruction every synthesis hands the engine.
#include "voicebot/pcm16_audio.h"
#include "voicebot/tts_voice.h"

#include "orvane/testing/error_of.h"
#include "orvane/testing/isolated_home.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <numeric>
#include <sstream>

namespace orvane::voicebot {
namespace {

using orvane::testing::error_of;

// One golden file in memory. The resampled floats are the resampler's expected output before the
// conversion to integers, so a failure can be placed in one stage or the other.
struct Golden {
    int rate = 0, target = 0;
    std::vector<float> input, resampled;
    std::vector<int> pcm;
};

// Each line of the file is a key followed by its numbers. A file that can't be opened only records
// a failure here, because ASSERT macros can't return from a function with a result. The caller's
// check for an empty input is what then stops the test.
Golden read_golden(const std::string& name) {
    std::ifstream in(orvane::testing::source_dir() / "backend/voicebot/tests/golden" / ("pcm16_" + name + ".txt"));
    EXPECT_TRUE(in) << name;
    Golden g;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string key;
        words >> key;
        if (key == "rates") {
            words >> g.rate >> g.target;
        } else if (key == "pcm") {
            for (int v; words >> v;) g.pcm.push_back(v);
        } else {
            // A key other than rates, pcm and input also lands in the resampled list.
            auto& into = key == "input" ? g.input : g.resampled;
            for (double v; words >> v;) into.push_back(static_cast<float>(v));
        }
    }
    return g;
}

// Joins byte pairs, low byte first, into signed samples. The bytes 00 E0 give 0xE000 = 57344,
// which as a 16-bit signed value is -8192. An odd last byte is dropped.
std::vector<int> samples_of(const tts::shaping::PcmBytes& bytes) {
    std::vector<int> out;
    // Written as i + 1 < size because size() - 1 would wrap around on an empty buffer.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        // Plain char may be signed. Without the cast to unsigned char a low byte from 0x80 up
        // would fill the high byte with ones.
        const auto u = static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[i]) |
                                                  static_cast<unsigned char>(bytes[i + 1]) << 8);
        out.push_back(static_cast<std::int16_t>(u));
    }
    return out;
}

TEST(Pcm16Audio, MatchesSciPyResamplePolyAndTheLineConversion) {
    for (const std::string name :
         {"24000_8000_loud", "24000_16000_quiet", "24000_48000", "16000_8000_short", "22050_8000", "24000_24000_loud"}) {
        SCOPED_TRACE(name);
        const Golden g = read_golden(name);
        ASSERT_FALSE(g.input.empty());
        // With equal rates there is no resampling to compare, and only the integer conversion
        // below is checked.
        if (g.rate != g.target) {
            // The factors are the rates divided by their greatest common divisor: 22050 to 8000
            // has 50, so up 160 and down 441.
            const int d = std::gcd(g.rate, g.target);
            const std::vector<float> got = resample_poly(g.input, g.target / d, g.rate / d);
            // Has to stop the test on a mismatch, since the loop indexes both vectors by the same
            // i.
            ASSERT_EQ(got.size(), g.resampled.size());
            for (std::size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], g.resampled[i], 2e-6) << i;
        }
        // SciPy sums in float32, we in double: a sample may land one step
        // away where the product sits at a rounding boundary.
        const std::vector<int> pcm = samples_of(pcm16_audio(std::span<const float>(g.input), g.rate, g.target));
        ASSERT_EQ(pcm.size(), g.pcm.size());
        int off_by_one = 0;
        for (std::size_t i = 0; i < pcm.size(); ++i) {
            ASSERT_LE(std::abs(pcm[i] - g.pcm[i]), 1) << i;
            off_by_one += pcm[i] != g.pcm[i];
        }
        // Multiplying by 100 keeps the limit in whole numbers. Of 334 samples 3 may differ (300 <=
        // 334) but not 4, and below 100 samples none may.
        EXPECT_LE(off_by_one * 100, static_cast<int>(pcm.size())) << "at most 1 % of the samples";
    }
}

// 1000 samples by 1/3 are 333.3, so 334, and by 2/3 are 666.7, so 667. Rounding down would lose
// the tail of the audio.
TEST(Pcm16Audio, LengthIsTheCeilingOfTheRateRatio) {
    const std::vector<float> x(1000, 0.1f);
    EXPECT_EQ(resample_poly(x, 1, 3).size(), 334u);  // 24 kHz -> 8 kHz
    EXPECT_EQ(resample_poly(x, 2, 3).size(), 667u);  // 24 kHz -> 16 kHz
    EXPECT_EQ(resample_poly(x, 16000, 24000).size(), 667u) << "factors reduced first";
    // Two bytes for each of the 334 samples.
    EXPECT_EQ(pcm16_audio(std::span<const float>(x), 24000, 8000).size(), 2u * 334u);
    // SciPy's default filter has 2 * 10 * max(up, down) + 1 taps. The larger factor is 3 in both
    // cases, hence 61 twice.
    EXPECT_EQ(resample_poly_taps(1, 3).size(), 61u);
    EXPECT_EQ(resample_poly_taps(2, 3).size(), 61u);
}

TEST(Pcm16Audio, GainOnlyBringsLoudAudioDown) {
    // Equal rates, peak 0.5: each sample times 32767 to the nearest integer.
    const std::vector<float> quiet = {0.5f, -0.25f, 0.1f, 0.0f};
    // 0.5 * 32767 is 16383.5 and goes to 16384, -8191.75 goes to -8192 and 3276.7 to 3277. The
    // peak of 0.5 isn't raised to 0.85.
    EXPECT_EQ(samples_of(pcm16_audio(std::span<const float>(quiet), 8000, 8000)),
              (std::vector<int>{16384, -8192, 3277, 0}));
    // Peak 1.7: everything scaled by 0.85 / 1.7 = 0.5 first.
    const std::vector<float> loud = {1.7f, -0.85f, 0.34f};
    // After halving, 0.85 * 32767 = 27851.95 gives 27852, and 0.17 * 32767 = 5570.39 gives 5570.
    EXPECT_EQ(samples_of(pcm16_audio(std::span<const float>(loud), 8000, 8000)),
              (std::vector<int>{27852, -13926, 5570}));
}

TEST(Pcm16Audio, ShapesListsAndRates) {
    // Shape and sample count are passed separately and must agree in each row. The samples are
    // finite, so rows built with this can fail only by shape, list length or rate.
    const auto wave = [](std::vector<std::size_t> shape, std::size_t n) {
        return Waveform{std::vector<float>(n, 0.2f), std::move(shape)};
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Row {
        const char* what;
        std::function<void()> call;
        std::string error;
    };
    // Axes of length 1 don't count: 1 x 4 and 1 x 4 x 1 pass as mono, 2 x 4 does not. A single
    // sample is refused just like an empty waveform.
    const Row rows[] = {
        {"two waveforms", [&] { pcm16_audio(std::vector<Waveform>{wave({4}, 4), wave({4}, 4)}, 8000); },
         "TTS muss genau eine Audiowellenform liefern."},
        {"no waveform", [&] { pcm16_audio(std::vector<Waveform>{}, 8000); }, "TTS muss genau eine Audiowellenform liefern."},
        {"1 x N", [&] { pcm16_audio(std::vector<Waveform>{wave({1, 4}, 4)}, 8000, 8000); }, "(no error)"},
        {"1 x N x 1", [&] { pcm16_audio(wave({1, 4, 1}, 4), 8000, 8000); }, "(no error)"},
        {"2 x N", [&] { pcm16_audio(wave({2, 4}, 8), 8000); }, "TTS lieferte keine gültigen Mono-Audiodaten."},
        {"one sample", [&] { pcm16_audio(wave({1}, 1), 8000); }, "TTS lieferte keine gültigen Mono-Audiodaten."},
        {"empty", [&] { pcm16_audio(wave({0}, 0), 8000); }, "TTS lieferte keine gültigen Mono-Audiodaten."},
        {"not finite", [&] { pcm16_audio(Waveform{{0.1f, nan}, {}}, 8000); }, "TTS lieferte keine gültigen Mono-Audiodaten."},
        {"rate 0", [&] { pcm16_audio(wave({4}, 4), 0); }, "Ungültige TTS-Abtastrate."},
        {"target -1", [&] { pcm16_audio(wave({4}, 4), 8000, -1); }, "Ungültige TTS-Abtastrate."},
        // The waveform is judged before the rate.
        {"rate 0, bad wave", [&] { pcm16_audio(wave({2, 4}, 8), 0); }, "TTS lieferte keine gültigen Mono-Audiodaten."},
    };
    for (const Row& r : rows) EXPECT_EQ(error_of(r.call), r.error) << r.what;
}

TEST(TtsVoiceText, LanguageNamesAndInstruction) {
    // Case is ignored, but the code must otherwise match exactly: a region suffix or a leading
    // space falls back to Auto.
    const std::pair<const char*, const char*> rows[] = {
        {"de", "German"}, {"DE", "German"}, {"en", "English"}, {"fr", "French"},   {"es", "Spanish"},
        {"it", "Italian"}, {"pt", "Portuguese"}, {"ru", "Russian"}, {"ja", "Japanese"}, {"ko", "Korean"},
        {"zh", "Chinese"}, {"de-DE", "Auto"}, {" de", "Auto"}, {"", "Auto"},         {"nl", "Auto"},
    };
    for (const auto& [code, name] : rows) EXPECT_EQ(tts_language_name(code), name) << code;
    EXPECT_EQ(tts_instruction("German"),
              "Speak in clear, natural standard German with precise pronunciation, at a calm conversational pace.");
    // Auto names no language in the sentence, so the word "Auto" never reaches the instruction.
    EXPECT_EQ(tts_instruction("Auto"),
              "Speak in clear, natural speech with precise pronunciation, at a calm conversational pace.");
    // Quoting follows Python's repr: single quotes, or double quotes when the text itself holds a
    // single quote.
    EXPECT_EQ(python_list_text({"serena", "o'neil", ""}), "['serena', \"o'neil\", '']");
    EXPECT_EQ(python_list_text({}), "[]");
}

}  // namespace
}  // namespace orvane::voicebot
