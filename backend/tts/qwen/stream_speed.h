#pragma once
// What the engine measures of its own speed while it works, by the number of
// utterances generating at once: the period of the shared frame step and the
// time the codec decoder's pool spends on a frame (both moving averages).
// The decoders of several utterances take that pool a chunk at a time, so
// with n streams each frame of each stream waits for n frames' decoding. A
// stream keeps up with playback while both stay below a frame's 80 ms of
// audio.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace orvane::tts::qwen {

class StreamSpeed {
public:
    // One shared step that served `utterances` and took `seconds` from the
    // start of its gathering to its end.
    void note_step(int utterances, double seconds);
    // One chunk's decoding: `seconds` on the decoder's pool for `frames`
    // frames, while as many utterances generated as in the latest step.
    void note_decode(double seconds, int64_t frames);

    // Utterances served by the latest step (0 before the first).
    int utterances() const;
    // The numbers of utterances at once that steps were measured with, in order.
    std::vector<int> measured_counts() const;
    // The two averages behind a measured count's figure, in seconds a frame
    // (none where nothing was measured): the step's period, and the
    // decoder's pool time for one frame of one stream.
    struct Sides {
        std::optional<double> step;
        std::optional<double> decode;
    };
    Sides sides(int streams) const;
    // Seconds of computing per second of audio for each of `streams`
    // utterances generating at once: the larger of the step's period and
    // `streams` times the decoder's time per frame, over 80 ms. Counts not measured are estimated
    // from the measured ones: linearly between the nearest below and above,
    // beyond the largest in proportion to the count (as if the work grew with
    // every stream), below the smallest as the smallest. None before any
    // measurement, or for a count below 1.
    std::optional<double> real_time_factor(int streams) const;

private:
    struct Average {
        double value = 0.0;
        int samples = 0;
        void add(double v);
    };
    std::optional<double> measured(int streams) const;  // under mutex_

    mutable std::mutex mutex_;
    std::map<int, Average> step_;    // seconds a frame, by utterances
    std::map<int, Average> decode_;  // decoding seconds a frame, by utterances
    int latest_ = 0;
};

}  // namespace orvane::tts::qwen
