/*
 * Tests a receive buffer that places 16-bit samples by RTP timestamp and hands them out from a
 * cursor that starts a fixed delay behind the first packet. Positions count in samples from the
 * anchoring timestamp, the origin, so at 16 kHz one tick of the 8 kHz clock is two samples. Many
 * cases write packets of one constant value, read through the 960 samples of delay and compare
 * what follows. Others watch origin, cursor, latest and held_samples to see packets dropped or the
 * buffer anchored anew.
 */
#include "telephony/pcm16_buffer.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace orvane::telephony {
namespace {

// 320 samples whose values name their packet: packet k holds k+1 everywhere.
Bytes packet_pcm(int k, std::size_t n = 320) {
    // The + 1 keeps packet 0 apart from silence, which reads as zeros.
    return pcm16_bytes(std::vector<std::int16_t>(n, static_cast<std::int16_t>(k + 1)));
}

// Reading moves the cursor even when the result is ignored, so several tests call this just to
// skip the delay.
std::vector<std::int16_t> read_samples(Pcm16Buffer& b, std::size_t n) { return pcm16_samples(b.read(n)); }

bool all_equal(const std::vector<std::int16_t>& s, std::int16_t v) {
    for (auto x : s) {
        if (x != v) return false;
    }
    return true;
}

// 16 kHz with the media session's 60 ms delay: scale 2, delay 960, window 64,000.
class WidebandBuffer : public ::testing::Test {
protected:
    Pcm16Buffer b{16000, 8000, 60};
};

TEST_F(WidebandBuffer, ReadsBeforeAnyPacketAreZerosAndLeaveTheCursor) {
    // 320 samples are 640 bytes. With no origin there is no position to advance from, so the
    // cursor stays at 0.
    EXPECT_EQ(b.read(320), Bytes(640, 0));
    EXPECT_EQ(b.cursor(), 0);
    EXPECT_FALSE(b.origin());
    EXPECT_EQ(b.read(0).size(), 0u);
}

TEST_F(WidebandBuffer, FirstPacketAnchorsAndPlaysAfterTheDelay) {
    b.write(1000, packet_pcm(0));
    EXPECT_EQ(b.origin(), 1000u);
    // 60 ms at 16 kHz is 960 samples of silence before position 0; latest is the position just
    // past the newest sample.
    EXPECT_EQ(b.cursor(), -960);
    EXPECT_EQ(b.latest(), 320);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(all_equal(read_samples(b, 320), 0)) << i;
    EXPECT_TRUE(all_equal(read_samples(b, 320), 1));
}

TEST_F(WidebandBuffer, PlacesByTimestampWhateverTheArrivalOrder) {
    b.write(1000, packet_pcm(0));
    b.write(1320, packet_pcm(2));  // before its predecessor
    b.write(1160, packet_pcm(1));
    b.write(1160, packet_pcm(1));  // a duplicate stores the same again
    // 1480 never arrives
    b.write(1640, packet_pcm(4));
    read_samples(b, 960);
    // Timestamp 1480 would start at (1480 − 1000) × 2 = 960, so the gap reads as one packet of
    // zeros between values 3 and 5.
    for (int k : {1, 2, 3, 0, 5}) EXPECT_TRUE(all_equal(read_samples(b, 320), static_cast<std::int16_t>(k))) << k;
}

TEST_F(WidebandBuffer, TimestampsWrapPast32Bits) {
    const std::uint32_t start = 0xFFFFFFFFu - 95;  // 2^32 − 96
    b.write(start, packet_pcm(0));
    b.write(64, packet_pcm(1));  // distance 160 ticks across the wrap
    read_samples(b, 960);
    // 160 ticks are 320 samples, so the second packet follows the first with no gap even though
    // its timestamp is smaller.
    EXPECT_TRUE(all_equal(read_samples(b, 320), 1));
    EXPECT_TRUE(all_equal(read_samples(b, 320), 2));
}

TEST_F(WidebandBuffer, WindowEdgeIsInsideOneSampleFurtherIsOut) {
    b.write(0, Bytes{});  // anchors, cursor −960
    // first sample exactly 64,000 from the cursor: timestamp (64000 − 960) / 2
    b.write((64000 - 960) / 2, packet_pcm(0, 2));
    // Tick 31520 lands at position 63040, and its two samples end at 63042. The next tick starts
    // at 63042, which is 64,002 from the cursor at −960.
    EXPECT_EQ(b.latest(), 64000 - 960 + 2);
    // 64,002 away (timestamps move in steps of two samples): out, dropped
    b.write((64002 - 960) / 2, packet_pcm(1, 2));
    EXPECT_EQ(b.latest(), 64000 - 960 + 2);
}

TEST_F(WidebandBuffer, FiveOutOfWindowPacketsInARowReanchor) {
    b.write(1000, packet_pcm(0));
    const std::uint32_t far = 1000 + 8000 * 10;  // 10 s ahead
    // 80,000 ticks ahead is position 160,000, far outside the window. Four such packets are one
    // short of a new anchor.
    for (int i = 0; i < 4; ++i) b.write(far + 160 * i, packet_pcm(9));
    EXPECT_EQ(b.origin(), 1000u);
    b.write(1160, packet_pcm(1));  // back in the window: the count starts again
    for (int i = 0; i < 4; ++i) b.write(far + 160 * i, packet_pcm(9));
    EXPECT_EQ(b.origin(), 1000u);
    b.write(far + 640, packet_pcm(5));  // the fifth in a row
    EXPECT_EQ(b.origin(), far + 640);
    EXPECT_EQ(b.cursor(), -960);
    // Re-anchoring throws away the audio of the old origin and stores the fifth packet itself, at
    // position 0.
    EXPECT_EQ(b.held_samples(), 320u);
    EXPECT_TRUE(all_equal(read_samples(b, 960), 0));
    EXPECT_TRUE(all_equal(read_samples(b, 320), 6));
}

TEST_F(WidebandBuffer, LatePacketsAreDroppedButABackwardStepReanchorsAfterFive) {
    for (int k = 0; k < 10; ++k) b.write(1000 + 160 * k, packet_pcm(k));
    read_samples(b, 960 + 3200);  // everything read: cursor at 3200
    // The sender steps back 100 ms: in the window, behind the cursor.
    const std::uint32_t back = 1000 + 160 * 10 - 800;
    // These start at position (1800 − 1000) × 2 = 1600, and the fourth ends at 2880, still behind
    // the cursor at 3200, so none of their samples is kept.
    for (int i = 0; i < 4; ++i) b.write(back + 160 * i, packet_pcm(20 + i));
    EXPECT_EQ(b.origin(), 1000u);
    EXPECT_EQ(b.held_samples(), 0u);
    // A read between late packets moves the cursor to 3520 but does not restart their count.
    EXPECT_TRUE(all_equal(read_samples(b, 320), 0));
    b.write(back + 640, packet_pcm(24));  // fifth all-late packet in a row
    EXPECT_EQ(b.origin(), back + 640);
    b.write(back + 800, packet_pcm(25));
    read_samples(b, 960);
    EXPECT_TRUE(all_equal(read_samples(b, 320), 25));
    EXPECT_TRUE(all_equal(read_samples(b, 320), 26));
}

TEST_F(WidebandBuffer, ALatePacketAmongFreshOnesDoesNotReanchor) {
    for (int k = 0; k < 6; ++k) b.write(1000 + 160 * k, packet_pcm(k));
    read_samples(b, 960 + 640);  // packets 0 and 1 read
    for (int i = 0; i < 3; ++i) {
        b.write(1000, packet_pcm(0));  // late repeat
        // A packet with fresh samples after each late one keeps the late ones from forming a row.
        b.write(1000 + 160 * (6 + i), packet_pcm(6 + i));
    }
    EXPECT_EQ(b.origin(), 1000u);
    // The cursor is at 640, where packet 2 with value 3 begins; the late repeats changed nothing
    // there.
    EXPECT_TRUE(all_equal(read_samples(b, 320), 3));
}

TEST_F(WidebandBuffer, DiscardResumesBehindTheNewestAudio) {
    for (int k = 0; k < 5; ++k) b.write(1000 + 160 * k, packet_pcm(k));
    b.discard();
    // Five packets end at 1600, and the cursor goes one full delay behind that, to 640. Packet 5
    // starts at 1600, so 960 zeros come first.
    EXPECT_EQ(b.cursor(), 1600 - 960);
    EXPECT_EQ(b.held_samples(), 0u);
    b.write(1000 + 160 * 5, packet_pcm(5));
    EXPECT_TRUE(all_equal(read_samples(b, 960), 0));
    EXPECT_TRUE(all_equal(read_samples(b, 320), 6));
}

TEST_F(WidebandBuffer, MemoryStaysBoundedWhenNobodyReads) {
    for (std::uint32_t k = 0; k < 2000; ++k) b.write(160 * k, packet_pcm(0));  // 40 s of audio
    // The window of 64,000 samples is four seconds at 16 kHz, a tenth of what was written.
    EXPECT_LE(b.held_samples(), 64000u);
}

TEST_F(WidebandBuffer, EmptyPayloadAnchorsAndCountsTowardsResync) {
    b.write(500, Bytes{});
    EXPECT_EQ(b.origin(), 500u);
    EXPECT_EQ(b.held_samples(), 0u);
    for (int i = 0; i < 5; ++i) b.write(500 + 80000 + i, Bytes{});
    // The fifth empty packet (i = 4) becomes the origin, though it carries no samples.
    EXPECT_EQ(b.origin(), 500u + 80004);
}

TEST(Pcm16Buffer, RefusesBlockingReadsAndOddPayloads) {
    Pcm16Buffer b(8000, 8000, 60);
    b.write(0, Bytes(320, 1));
    try {
        b.read(160, true);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "PCM16-SIP-Aufnahme muss nichtblockierend gelesen werden.");
    }
    // The refused read leaves the cursor at the start of the delay, 60 ms × 8 kHz = 480 samples
    // back.
    EXPECT_EQ(b.cursor(), -480);
    EXPECT_THROW(b.write(160, Bytes(3, 0)), std::invalid_argument);
    // The odd payload is refused before it changes anything: latest still marks the end of the
    // first 160 samples.
    EXPECT_EQ(b.latest(), 160);
}

TEST(Pcm16Buffer, NarrowbandFieldsFollowTheRate) {
    Pcm16Buffer b(8000, 8000, 60);
    EXPECT_EQ(b.scale(), 1);
    EXPECT_EQ(b.delay_samples(), 480);
    EXPECT_EQ(b.read().size(), 320u);  // default length 160 samples
}

}  // namespace
}  // namespace orvane::telephony
