/*
 * Translates generated token ids into audio frames and frames into the decoder's three code
 * levels. Parsing is lenient, dropping what does not form a valid frame, whereas the level split
 * throws on a frame of the wrong length.
 */
#include "tts/orpheus/orpheus_codes.h"

#include <stdexcept>
#include <string>

namespace orvane::tts::orpheus {

std::vector<Frame> frames_from_tokens(std::span<const int64_t> tokens) {
    size_t begin = 0;
    // Searching backwards finds the last marker; without one, the whole list is scanned.
    for (size_t i = tokens.size(); i > 0; --i) {
        if (tokens[i - 1] == START_OF_SPEECH) {
            begin = i;
            break;
        }
    }
    std::vector<int64_t> codes;
    codes.reserve(tokens.size() - begin);
    for (size_t i = begin; i < tokens.size(); ++i) {
        // Other tokens are removed before grouping, so one in the middle of a frame does not shift
        // its positions.
        if (tokens[i] >= AUDIO_OFFSET) codes.push_back(tokens[i] - AUDIO_OFFSET);
    }
    std::vector<Frame> frames;
    frames.reserve(codes.size() / FRAME_TOKENS);
    // An incomplete tail is left out: 16 codes give two groups of 7, and 2 remain unused.
    for (size_t start = 0; start + FRAME_TOKENS <= codes.size(); start += FRAME_TOKENS) {
        Frame frame(FRAME_TOKENS);
        bool valid = true;
        for (int p = 0; p < FRAME_TOKENS; ++p) {
            // Removes the band of position p. One code outside its band discards the whole group,
            // and reading resumes at the next group boundary.
            const int64_t code = codes[start + static_cast<size_t>(p)] - int64_t{p} * CODEBOOK_SIZE;
            if (code < 0 || code >= CODEBOOK_SIZE) {
                valid = false;
                break;
            }
            frame[static_cast<size_t>(p)] = static_cast<int32_t>(code);
        }
        if (valid) frames.push_back(std::move(frame));
    }
    return frames;
}

SnacLevels snac_layers(std::span<const Frame> frames) {
    SnacLevels levels;
    levels.first.reserve(frames.size());
    levels.second.reserve(2 * frames.size());
    levels.third.reserve(4 * frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        const Frame& f = frames[i];
        if (f.size() != FRAME_TOKENS) {
            throw std::invalid_argument("SNAC frame " + std::to_string(i) + " has " + std::to_string(f.size()) +
                                        " codes, expected 7");
        }
        // One coarse, two middle and four fine codes per frame, appended in time order.
        levels.first.push_back(f[0]);
        levels.second.insert(levels.second.end(), {f[1], f[4]});
        levels.third.insert(levels.third.end(), {f[2], f[3], f[5], f[6]});
    }
    return levels;
}

}  // namespace orvane::tts::orpheus
