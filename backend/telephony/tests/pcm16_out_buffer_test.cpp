/*
 * Tests an outgoing queue that takes PCM16 pieces of any even length and returns 20 ms frames,
 * each with a flag telling audio from silence. A remainder shorter than a frame stays queued until
 * flush pads it with zeros; until then read_frame gives a silent frame and false.
 */
#include "telephony/pcm16_out_buffer.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace orvane::telephony {
namespace {

// Values wrap at 256, and neighbouring bytes differ, so shifted or swapped bytes show up in a
// comparison.
Bytes ramp(std::size_t n, std::uint8_t from = 1) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(from + i);
    return b;
}

TEST(Pcm16OutBuffer, PartialFrameWaitsForFlushThenLeavesPadded) {
    Pcm16OutBuffer b(16000);
    EXPECT_EQ(b.frame_bytes(), 640u);
    const Bytes audio = ramp(1000);
    b.write(audio);
    // 1000 bytes are 500 samples, and 500 / 16000 is 0.03125 s.
    EXPECT_DOUBLE_EQ(b.pending_seconds(), 0.03125);
    auto [f1, a1] = b.read_frame();
    EXPECT_TRUE(a1);
    EXPECT_EQ(f1, Bytes(audio.begin(), audio.begin() + 640));
    auto [f2, a2] = b.read_frame();
    EXPECT_FALSE(a2);
    EXPECT_EQ(f2, Bytes(640, 0));
    b.write(Bytes{});
    b.flush();
    // The 360 bytes left over are padded to 640, one frame of 20 ms; the empty write before did
    // not disturb them.
    EXPECT_DOUBLE_EQ(b.pending_seconds(), 0.02);
    auto [f3, a3] = b.read_frame();
    EXPECT_TRUE(a3);
    Bytes want(audio.begin() + 640, audio.end());
    want.resize(640, 0);
    EXPECT_EQ(f3, want);
}

TEST(Pcm16OutBuffer, FlushOfWholeFramesOrNothingAppendsNothing) {
    Pcm16OutBuffer b(16000);
    b.flush();
    EXPECT_EQ(b.pending_seconds(), 0.0);
    b.write(ramp(1280));
    b.flush();
    EXPECT_DOUBLE_EQ(b.pending_seconds(), 0.04);
}

TEST(Pcm16OutBuffer, OddWriteIsRefusedAndClearDropsEverything) {
    Pcm16OutBuffer b(8000);
    try {
        b.write(ramp(641));
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "PCM16-Ausgabedaten muessen eine gerade Byteanzahl haben.");
    }
    EXPECT_EQ(b.pending_seconds(), 0.0);
    b.write(ramp(480));
    EXPECT_DOUBLE_EQ(b.pending_seconds(), 0.03);
    b.clear();
    EXPECT_EQ(b.pending_seconds(), 0.0);
    EXPECT_FALSE(b.read_frame().second);
}

TEST(Pcm16OutBuffer, PiecesComeOutInOrderCutAtFrameBoundaries) {
    Pcm16OutBuffer b(8000);  // 320-byte frames
    Bytes all;
    for (std::size_t n : {100u, 250u, 2u, 600u, 328u}) {
        // Each piece goes on where the last one's values stopped, so the joined bytes form one
        // ramp.
        Bytes piece = ramp(n, static_cast<std::uint8_t>(all.size()));
        all.insert(all.end(), piece.begin(), piece.end());
        b.write(piece);
    }
    Bytes out;
    for (;;) {
        auto [f, audio] = b.read_frame();
        if (!audio) break;
        out.insert(out.end(), f.begin(), f.end());
    }
    // The pieces add up to 1280 bytes, exactly four frames, so no flush is needed.
    EXPECT_EQ(out, Bytes(all.begin(), all.begin() + 1280));
}

}  // namespace
}  // namespace orvane::telephony
