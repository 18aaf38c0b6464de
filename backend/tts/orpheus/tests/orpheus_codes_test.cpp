/*
 * Checks the way from generated token ids to audio codes: tokens are cut into frames of seven
 * codes, and the frames are then spread over three code layers. Small builders make tokens whose
 * expected codes can be read off a base number, so a table can join valid, shifted and
 * out-of-range groups. Further tests grow a token list one by one, as during generation, and pass
 * frames of the wrong length.
 */
#include "tts/orpheus/orpheus_codes.h"

#include <gtest/gtest.h>

#include <vector>

using namespace orvane::tts::orpheus;

namespace {

// Each of the seven positions has its own band of ids: position 2 with code 5 is AUDIO_OFFSET + 2
// * 4096 + 5.
int64_t audio(int position, int64_t code) { return AUDIO_OFFSET + position * CODEBOOK_SIZE + code; }

// The seven tokens of a frame whose codes are base + p.
std::vector<int64_t> frame_tokens(int base) {
    std::vector<int64_t> t;
    for (int p = 0; p < 7; ++p) t.push_back(audio(p, base + p));
    return t;
}

Frame frame_of(int base) { return {base, base + 1, base + 2, base + 3, base + 4, base + 5, base + 6}; }

std::vector<int64_t> join(std::initializer_list<std::vector<int64_t>> parts) {
    std::vector<int64_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct FramesCase {
    const char* name;
    std::vector<int64_t> tokens;
    std::vector<Frame> expected;
};

TEST(FramesFromTokens, Table) {
    std::vector<int64_t> misaligned = frame_tokens(20);
    // Read at position 3 this token decodes to 5 - 4096 = -4091.
    misaligned[3] = audio(2, 5);  // position 3 in the band of position 2: negative value
    std::vector<int64_t> too_high = frame_tokens(30);
    too_high[6] = AUDIO_OFFSET + 7 * CODEBOOK_SIZE;  // code 4096 at position 6
    // In the lost-token row the 15 tokens form two groups and one leftover. Both groups hold
    // tokens one position away from their band, so neither yields a frame.
    const std::vector<FramesCase> cases = {
        {"empty", {}, {}},
        {"one frame between start and end", join({{START_OF_SPEECH}, frame_tokens(0), {END_OF_SPEECH}}), {frame_of(0)}},
        {"only after the last start", join({{START_OF_SPEECH}, frame_tokens(9), {START_OF_SPEECH}, frame_tokens(1)}),
         {frame_of(1)}},
        {"no start: text tokens fall away",
         join({{START_OF_HUMAN, 1000, 2000, END_OF_TEXT, END_OF_HUMAN}, frame_tokens(2)}), {frame_of(2)}},
        {"thirteen tokens give one frame",
         join({frame_tokens(3), {audio(0, 1), audio(1, 1), audio(2, 1), audio(3, 1), audio(4, 1), audio(5, 1)}}),
         {frame_of(3)}},
        {"misaligned group dropped, neighbours kept", join({frame_tokens(10), misaligned, frame_tokens(40)}),
         {frame_of(10), frame_of(40)}},
        {"code of 4096 drops its group", join({too_high, frame_tokens(50)}), {frame_of(50)}},
        {"a lost token shifts every later group", join({{audio(0, 7)}, frame_tokens(60), frame_tokens(61)}), {}},
        {"extremes of the band", join({{audio(0, 0), audio(1, 4095), audio(2, 0), audio(3, 4095), audio(4, 0),
                                        audio(5, 4095), audio(6, 0)}}),
         {{0, 4095, 0, 4095, 0, 4095, 0}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(frames_from_tokens(c.tokens), c.expected) << c.name;
    }
}

TEST(FramesFromTokens, GrowingListExtendsThePreviousResult) {
    const std::vector<int64_t> all = join({{START_OF_SPEECH}, frame_tokens(0), frame_tokens(8), frame_tokens(16)});
    std::vector<Frame> previous;
    // The first token is the start marker, so 8 tokens give one frame and all 22 give three. Zero
    // is handled apart because n - 1 would wrap around in size_t.
    for (size_t n = 0; n <= all.size(); ++n) {
        const auto now = frames_from_tokens(std::span(all).first(n));
        // Has to stop the test on failure, since std::equal would otherwise read past the end of a
        // shorter result.
        ASSERT_GE(now.size(), previous.size());
        EXPECT_TRUE(std::equal(previous.begin(), previous.end(), now.begin())) << n;
        EXPECT_EQ(now.size(), n == 0 ? 0 : (n - 1) / 7);
        previous = now;
    }
}

TEST(SnacLayers, SpreadsFramesOverThreeLevels) {
    const auto empty = snac_layers({});
    EXPECT_TRUE(empty.first.empty() && empty.second.empty() && empty.third.empty());

    const std::vector<Frame> one = {frame_of(0)};
    const auto l = snac_layers(one);
    EXPECT_EQ(l.first, (std::vector<int32_t>{0}));
    // Positions 1 and 4 of a frame go to the second layer and 2, 3, 5 and 6 to the third, so the
    // layers hold 1, 2 and 4 codes per frame.
    EXPECT_EQ(l.second, (std::vector<int32_t>{1, 4}));
    EXPECT_EQ(l.third, (std::vector<int32_t>{2, 3, 5, 6}));

    const std::vector<Frame> two = {frame_of(0), frame_of(10)};
    const auto m = snac_layers(two);
    EXPECT_EQ(m.first, (std::vector<int32_t>{0, 10}));
    EXPECT_EQ(m.second, (std::vector<int32_t>{1, 4, 11, 14}));
    EXPECT_EQ(m.third, (std::vector<int32_t>{2, 3, 5, 6, 12, 13, 15, 16}));
}

TEST(SnacLayers, RefusesFramesNotSevenLong) {
    for (const Frame& bad : {Frame{}, Frame{1, 2, 3, 4, 5, 6}, Frame{1, 2, 3, 4, 5, 6, 7, 8}}) {
        // The bad frame comes second, so checking just the first one would not pass.
        const std::vector<Frame> frames = {frame_of(0), bad};
        EXPECT_THROW(snac_layers(frames), std::invalid_argument) << bad.size();
    }
}

}  // namespace
