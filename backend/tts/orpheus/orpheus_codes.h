#pragma once
// The Orpheus token stream and the SNAC decoder's code levels: the fixed
// vocabulary ids, the frame layout, and the two pure functions that turn
// generated tokens into frames and frames into the decoder's three levels.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace orvane::tts::orpheus {

// The single preset voice of the Orpheus model in use (a deployment setting,
// kept only here; the TTS front end reads it from this header).
inline constexpr std::array<std::string_view, 1> ORPHEUS_VOICES = {"jana"};

inline constexpr int SAMPLE_RATE = 24000;

// Vocabulary ids of the Orpheus model; they must keep exactly these values.
inline constexpr int64_t START_OF_HUMAN = 128259;
inline constexpr int64_t END_OF_TEXT = 128009;
inline constexpr int64_t END_OF_HUMAN = 128260;
inline constexpr int64_t START_OF_SPEECH = 128257;
inline constexpr int64_t END_OF_SPEECH = 128258;
// Id of audio code 0 at frame position 0; position p, code c is
// AUDIO_OFFSET + p * CODEBOOK_SIZE + c.
inline constexpr int64_t AUDIO_OFFSET = 128266;

inline constexpr int CODEBOOK_SIZE = 4096;
inline constexpr int FRAME_TOKENS = 7;
inline constexpr int FRAME_SAMPLES = 2048;
inline constexpr int LEFT_CONTEXT_FRAMES = 4;
inline constexpr int RIGHT_CONTEXT_FRAMES = 1;

// Seven codes c0..c6, each 0..4095. A vector rather than an array so that a
// frame of the wrong length can reach snac_layers and be refused there.
using Frame = std::vector<int32_t>;

// The decoder's code levels: n, 2n and 4n codes for n frames.
struct SnacLevels {
    std::vector<int32_t> first;
    std::vector<int32_t> second;
    std::vector<int32_t> third;
};

// Frames of the audio tokens after the last START_OF_SPEECH (all tokens when
// there is none). Tokens below AUDIO_OFFSET are dropped; the rest are walked
// in groups of seven at a fixed alignment, and a group with any code outside
// 0..4095 is dropped whole without resynchronising. A trailing partial group
// is ignored. Linear in the number of tokens.
std::vector<Frame> frames_from_tokens(std::span<const int64_t> tokens);

// Spreads frames over the three levels: c0 to the first; c1, c4 to the
// second; c2, c3, c5, c6 to the third. A frame not seven long throws
// std::invalid_argument.
SnacLevels snac_layers(std::span<const Frame> frames);

}  // namespace orvane::tts::orpheus
