/*
 * Checks the G.711 and G.722 codecs and the sample rate converter on synthetic samples, without
 * network or audio files. Byte-exact expectations cover silence, 8-bit widening, odd sample counts
 * and packet sizes; lossy round trips are judged by a tolerance or by correlation with the input.
 * G.722 and rate conversion keep state between packets, so their tests feed several frames through
 * one codec instance or hand the returned state to the next call.
 */
#include "telephony/codecs.h"

#include "session_fixture.h"

#include <gtest/gtest.h>

#include <cmath>

namespace orvane::telephony {
namespace {

// Normalised by both energies, so a codec that only changes the level still scores 1. The longer
// input is cut to the shorter one; an input of zeros would divide 0 by 0 and give NaN.
double correlation(const std::vector<std::int16_t>& a, const std::vector<std::int16_t>& b) {
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        ab += double(a[i]) * b[i];
        aa += double(a[i]) * a[i];
        bb += double(b[i]) * b[i];
    }
    return ab / std::sqrt(aa * bb);
}

TEST(G711, SilenceAndRoundTrip) {
    const Bytes zeros(320, 0);
    EXPECT_EQ(alaw_from_pcm16(zeros), Bytes(160, 0xD5));
    EXPECT_EQ(ulaw_from_pcm16(zeros), Bytes(160, 0xFF));
    const auto tone = testing::sine(160, 8000, 440, 12000);
    // The unary plus turns each lambda into a plain function pointer; without it the two would
    // have different types and could not share one initializer list.
    for (auto round : {+[](ByteView p) { return pcm16_from_alaw(alaw_from_pcm16(p)); },
                       +[](ByteView p) { return pcm16_from_ulaw(ulaw_from_pcm16(p)); }}) {
        const auto back = pcm16_samples(round(pcm16_bytes(tone)));
        ASSERT_EQ(back.size(), tone.size());
        // Companding steps grow with the level: near the 12000 peak a step is 512 wide in both
        // laws, so rounding alone can cost about 256.
        for (std::size_t i = 0; i < tone.size(); ++i) EXPECT_NEAR(back[i], tone[i], 400) << i;
    }
}

TEST(G711, EightBitAudioWidensAroundItsZeroLevel) {
    const auto s = pcm16_samples(pcm16_from_u8(Bytes{0, 127, 128, 129, 255}));
    EXPECT_EQ(s, (std::vector<std::int16_t>{-32768, -256, 0, 256, 32512}));
}

TEST(G722, TwentyMillisecondsGiveOneHundredSixtyBytesAndDecodeBack) {
    G722Encoder enc;
    G722Decoder dec;
    std::vector<std::int16_t> in, out;
    for (int f = 0; f < 10; ++f) {
        const auto frame = testing::sine(320, 16000, 1000, 10000, 320 * f);
        const Bytes g = enc.encode(frame);
        // 320 samples at 16 kHz are 20 ms, and G.722 packs two samples into one byte: 64 kbit/s.
        ASSERT_EQ(g.size(), 160u);
        const auto pcm = pcm16_samples(dec.decode(g));
        ASSERT_EQ(pcm.size(), 320u);
        in.insert(in.end(), frame.begin(), frame.end());
        out.insert(out.end(), pcm.begin(), pcm.end());
    }
    // The codec delays its output by a few samples; find the best lag.
    double best = 0;
    for (int lag = 0; lag < 40; ++lag) {
        // Dropping `lag` samples from the front of the output undoes a delay of that length;
        // correlation() ignores the input's surplus tail.
        std::vector<std::int16_t> shifted(out.begin() + lag, out.end());
        best = std::max(best, correlation(in, shifted));
    }
    EXPECT_GT(best, 0.95);
}

TEST(G722, OddSampleCountsEncodeAsIfTheLastSampleWereRepeated) {
    for (const std::size_t n : {std::size_t{1}, std::size_t{3}, std::size_t{321}}) {
        SCOPED_TRACE(n);
        // The sample just past the span differs from the last one, so a read
        // beyond the span changes the code words.
        std::vector<std::int16_t> storage = testing::sine(n, 16000, 1000, 10000);
        storage.back() = -20000;
        storage.push_back(30000);
        const std::span<const std::int16_t> odd(storage.data(), n);
        std::vector<std::int16_t> padded(odd.begin(), odd.end());
        padded.push_back(padded.back());
        // Two fresh encoders, because G.722 adapts to what it has already coded: a second run on
        // the same instance would start from another state and give other bytes.
        G722Encoder a, b;
        const Bytes got = a.encode(odd);
        EXPECT_EQ(got.size(), (n + 1) / 2);
        EXPECT_EQ(got, b.encode(padded));
    }
    testing::SessionFixture s({{9, PayloadType::G722}});
    EXPECT_EQ(s.audio->encode_g722_pcm16(pcm16_bytes(testing::sine(321, 16000))).size(), 161u);
}

struct RateCase {
    int in_rate, out_rate;
    // Upsampling 160 samples gives 2 * 160 - 1 = 319 at first, as the last one has no successor to
    // interpolate towards; the next packet supplies it and yields 320.
    std::size_t first_out, next_out;  // samples out for 160 / 320 samples in
};

TEST(RateConverter, ExactSampleCountsCarryOverPacketBorders) {
    for (const RateCase c : {RateCase{8000, 16000, 319, 320}, RateCase{16000, 8000, 160, 160}}) {
        const std::size_t n = c.in_rate == 8000 ? 160 : 320;
        auto first = convert_rate(pcm16_bytes(testing::sine(n, c.in_rate)), c.in_rate, c.out_rate, std::nullopt);
        EXPECT_EQ(first.pcm16.size() / 2, c.first_out) << c.in_rate;
        auto next =
            convert_rate(pcm16_bytes(testing::sine(n, c.in_rate, 440, 8000, n)), c.in_rate, c.out_rate, first.state);
        EXPECT_EQ(next.pcm16.size() / 2, c.next_out) << c.in_rate;
    }
}

TEST(RateConverter, UpsamplingInterpolatesBetweenInputSamples) {
    const auto r = convert_rate(pcm16_bytes(std::vector<std::int16_t>{100, 200, -100, -200}), 8000, 16000, std::nullopt);
    // Midpoints round towards minus infinity, as the 32-bit interpolation does.
    EXPECT_EQ(pcm16_samples(r.pcm16), (std::vector<std::int16_t>{100, 150, 200, 50, -100, -150, -200}));
    // Halving the rate keeps the first of each pair, without averaging: 1, 2, 3, 4 becomes 1, 3.
    const auto d = convert_rate(pcm16_bytes(std::vector<std::int16_t>{1, 2, 3, 4}), 16000, 8000, std::nullopt);
    EXPECT_EQ(pcm16_samples(d.pcm16), (std::vector<std::int16_t>{1, 3}));
}

}  // namespace
}  // namespace orvane::telephony
