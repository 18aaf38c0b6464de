#pragma once
// How fast the streaming engine generates while several utterances generate
// at once, and which way one more reply can take with that speed.
//
// The figure is the per-stream real-time factor: seconds of generating per
// second of audio, for each of the utterances generating together. One
// engine pass serves every utterance that generates, so the factor grows
// with their number; a reply keeps ahead of its playback only while the
// factor stays below 1, and streamed with the short pre-roll only with some
// room to spare.
//
// MeasuredThroughput answers from the warm-up's figures (one, two and four
// streams at once) and from the engine's own measurement while it works
// (EngineSpeed): the engine's figure at the number of utterances generating
// now takes the warm-up's place there, and one above what the warm-up's
// figures give for that number (a machine busier than at the start) raises
// the warm-up's figures for more streams by the same share. Only the figure
// at the number generating now is taken: for other numbers the engine
// estimates from those it has seen, which would hide the warm-up's.
// Between measured numbers it draws the straight line through the nearest
// two (one pass over the weights plus a share of arithmetic per stream grows
// about linearly), beyond the last the line through the last two, and it
// never answers less for more streams than it has seen for fewer.
#include <mutex>
#include <optional>
#include <vector>

namespace orvane::voicebot {

// Up to this factor a reply streams with the short pre-roll.
inline constexpr double STREAMING_RTF_LIMIT = 0.9;
// Up to this factor a reply keeps ahead of playback when it is prepared
// sentence by sentence behind the long pre-roll; beyond it, a reply that
// would join others waits until one of them is done.
inline constexpr double SENTENCE_RTF_LIMIT = 1.0;

// A per-stream real-time factor with `streams` utterances generating.
struct ThroughputPoint {
    int streams = 1;
    double real_time_factor = 0;
};

// What the streaming engine tells about its speed. Any thread.
class StreamThroughput {
public:
    virtual ~StreamThroughput() = default;
    // Each stream's real-time factor with `streams` (1 or more) utterances
    // generating at once; none while nothing is known.
    virtual std::optional<double> real_time_factor_with(int streams) const = 0;
    // Utterances generating now.
    virtual int generating() const = 0;
    // What the warm-up measured, fewest streams first; empty when it did not.
    virtual std::vector<ThroughputPoint> warmup() const { return {}; }
};

// What an engine that measures itself tells while it works. Any thread;
// cheap enough to ask under the reply admission's lock.
class EngineSpeed {
public:
    virtual ~EngineSpeed() = default;
    // Utterances generating now, waiting for text included.
    virtual int generating() const = 0;
    // Each stream's real-time factor with `streams` utterances generating at
    // once, as the engine measured it (estimated for numbers it has not
    // seen); none before it has measured anything.
    virtual std::optional<double> real_time_factor(int streams) const = 0;
};

class MeasuredThroughput final : public StreamThroughput {
public:
    // Without an engine: the warm-up's figures alone, nothing generating.
    explicit MeasuredThroughput(std::vector<ThroughputPoint> warmup = {}, const EngineSpeed* engine = nullptr);

    std::optional<double> real_time_factor_with(int streams) const override;
    int generating() const override;
    std::vector<ThroughputPoint> warmup() const override { return warmup_; }

    // The engine is going away: from now on the warm-up's figures alone.
    // Waits for a question to the engine that is under way.
    void detach_engine();

private:
    const std::vector<ThroughputPoint> warmup_;
    mutable std::mutex lock_;       // engine_, and every question to it
    const EngineSpeed* engine_;     // not owned; null once detached
};

// The way one more reply goes.
enum class ReplyPath {
    stream,     // streamed from the growing text, short pre-roll
    sentences,  // sentence by sentence, long pre-roll
    wait,       // behind the replies running now, until one is done
};

struct ReplyPlan {
    ReplyPath path = ReplyPath::stream;
    // The replies generating once this one joins (itself included).
    int streams = 1;
    // Each one's real-time factor as the engine expects it; none: unknown.
    std::optional<double> real_time_factor;
};

// The plan of one more reply beside `running` ones, of which some stream
// (`streaming_beside`). An unknown speed streams (as an engine that was not
// measured always did); a reply that would be alone never waits, since
// nothing would end to make room. A reply too slow to stream goes sentence
// by sentence only beside replies that do not stream either: every reply
// generating beside it slows to the figure at the new number, and a stream
// has only its short pre-roll to lose.
ReplyPlan plan_reply(const StreamThroughput* throughput, int running, bool streaming_beside);

}  // namespace orvane::voicebot
