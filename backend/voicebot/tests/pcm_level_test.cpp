// PCM level, 8-bit conversion and the WAV tempo change.
#include "voicebot/pcm_level.h"

#include "tts/shaping/wav_encoding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace orvane::voicebot {
namespace {

std::string pcm(const std::vector<std::int16_t>& samples) {
    std::string out(samples.size() * 2, '\0');
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!samples.empty()) std::memcpy(out.data(), samples.data(), out.size());
    return out;
}

// A canonical WAV header with any channel count and sample width.
std::string wav(int channels, int bits, int rate, const std::string& frames) {
    // Writes the low n bytes of v, lowest first: le(16, 4) gives 10 00 00 00.
    auto le = [](std::uint32_t v, int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
        return s;
    };
    // Bytes per frame over all channels: 2 channels of 16 bits make 4.
    const int block = channels * bits / 8;
    // The RIFF size leaves out its own first 8 bytes, so the 44-byte header counts as 36.
    std::string out = "RIFF" + le(static_cast<std::uint32_t>(36 + frames.size()), 4) + "WAVEfmt " + le(16, 4) + le(1, 2) +
                      le(static_cast<std::uint32_t>(channels), 2) + le(static_cast<std::uint32_t>(rate), 4) +
                      le(static_cast<std::uint32_t>(rate * block), 4) + le(static_cast<std::uint32_t>(block), 2) +
                      le(static_cast<std::uint32_t>(bits), 2) + "data" + le(static_cast<std::uint32_t>(frames.size()), 4);
    return out + frames;
}

TEST(PcmLevel, RmsRemovesTheOffsetAndCutsToAWholeNumber) {
    // The mean is taken off first: {1400, 600} has mean 1000 and deviations of 400, and a constant
    // 5000 has level 0, as does a single sample.
    const std::pair<std::string, std::int64_t> rows[] = {
        {"", 0},
        {pcm({1234}), 0},
        {pcm({1000, -1000}), 1000},
        {pcm(std::vector<std::int16_t>(160, 5000)), 0},
        {pcm({3, 0}), 1},            // 1.5 is cut, not rounded
        {pcm({-32768, 32767}), 32767},  // 32767.5 cut
        {pcm({1400, 600}), 400},     // offset 1000 removed
    };
    for (const auto& [bytes, rms] : rows) EXPECT_EQ(calculate_rms(bytes), rms) << bytes.size();
    // Three bytes do not make whole 16-bit samples.
    EXPECT_THROW(calculate_rms(std::string(3, '\0')), std::invalid_argument);
}

TEST(PcmLevel, EightBitAudioBecomesPcm16) {
    const std::string in = {'\x00', '\x80', '\xff'};
    // The input is unsigned with its midpoint at 0x80: (b - 128) * 256 turns 0 into -32768 and 255
    // into 32512, so the top value stays short of 32767.
    EXPECT_EQ(pcm8_to_pcm16(in), pcm({-32768, 0, 32512}));
    EXPECT_EQ(pcm8_to_pcm16(""), "");
}

TEST(PcmLevel, TempoChangeLeavesOtherFormatsAlone) {
    std::vector<float> tone(24000);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<float>(0.5 * std::sin(0.05 * static_cast<double>(i)));
    const std::string mono = tts::shaping::wav_bytes(tone, 24000);
    const std::string stereo = wav(2, 16, 8000, std::string(400, '\x01'));
    const std::string eight_bit = wav(1, 8, 8000, std::string(200, '\x80'));
    const std::string empty = wav(1, 16, 8000, "");
    // These must come back byte for byte: a speed of 1.0009 is too close to 1 to act on, and
    // stereo, 8-bit and empty audio pass through even at 1.2.
    const std::pair<const std::string*, double> unchanged[] = {
        {&mono, 1.0}, {&mono, 1.0009}, {&stereo, 1.2}, {&eight_bit, 1.2}, {&empty, 1.2},
    };
    for (const auto& [data, speed] : unchanged) EXPECT_EQ(stretch_wav_bytes(*data, speed), *data) << speed;

    const std::string faster = stretch_wav_bytes(mono, 1.2);
    // Stops the test before the fixed header offsets are read from a result that is too short.
    ASSERT_GT(faster.size(), 44u);
    EXPECT_EQ(faster.compare(0, 4, "RIFF"), 0);
    std::uint16_t channels = 0, bits = 0;
    std::uint32_t rate = 0;
    // Offsets 22, 24 and 34 hold the channel count, sample rate and sample width in a canonical
    // header. The rate must stay at 24000, so the speed-up has to come from fewer samples.
    std::memcpy(&channels, faster.data() + 22, 2);
    std::memcpy(&rate, faster.data() + 24, 4);
    std::memcpy(&bits, faster.data() + 34, 2);
    EXPECT_EQ(channels, 1);
    EXPECT_EQ(rate, 24000u);
    EXPECT_EQ(bits, 16);
    EXPECT_LT(faster.size(), mono.size());
    // Input that is not a WAV file is refused, not passed through like the formats above.
    EXPECT_THROW(stretch_wav_bytes("not a wav file", 1.2), std::invalid_argument);
}

}  // namespace
}  // namespace orvane::voicebot
