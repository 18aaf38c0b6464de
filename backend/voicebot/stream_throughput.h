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
// streams at once) and from stretches of running utterances measured live;
// the live figure at a number of streams takes the warm-up's place there,
// and one above the warm-up's (a machine busier than at the start) raises
// the warm-up's figures for more streams by the same share.
// Between measured numbers it draws the straight line through the nearest
// two (one pass over the weights plus a share of arithmetic per stream grows
// about linearly), beyond the last the line through the last two, and it
// never answers less for more streams than it has seen for fewer.
#include <atomic>
#include <functional>
#include <map>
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

class MeasuredThroughput final : public StreamThroughput {
public:
    // How much of a new live figure goes into the one kept for its count.
    static constexpr double kLiveWeight = 0.3;
    // Stretches shorter than this (seconds of audio) are too noisy to keep.
    static constexpr double kShortestStretch = 1.0;
    // A stretch is recorded at least this often (seconds of audio), so that
    // a long reply's figure counts while it still speaks.
    static constexpr double kLongestStretch = 2.0;

    explicit MeasuredThroughput(std::vector<ThroughputPoint> warmup = {});

    std::optional<double> real_time_factor_with(int streams) const override;
    int generating() const override { return generating_.load(); }

    std::vector<ThroughputPoint> warmup() const override { return warmup_; }
    // `audio_seconds` of one utterance came in `seconds` while `streams`
    // generated; shorter stretches than kShortestStretch are dropped.
    void record(int streams, double seconds, double audio_seconds);

    // One utterance generating, counted for its life.
    class Generation {
    public:
        explicit Generation(MeasuredThroughput& t) : t_(t) { t_.generating_.fetch_add(1); }
        ~Generation() { t_.generating_.fetch_sub(1); }
        Generation(const Generation&) = delete;
        Generation& operator=(const Generation&) = delete;

    private:
        MeasuredThroughput& t_;
    };

private:
    const std::vector<ThroughputPoint> warmup_;
    std::atomic<int> generating_{0};
    mutable std::mutex lock_;     // live_
    std::map<int, double> live_;  // streams -> the kept live figure
};

// Turns the chunks of one utterance into measured stretches: from a chunk to
// a later one while the number of generating utterances stayed the same and
// the whole text was known (a feed still being written makes the engine wait
// for text, which is not its speed). The utterance's first chunk carries its
// prompt, so it only opens a stretch; so does the first chunk after a change.
// A stretch of kLongestStretch is recorded as it ends and the next begins.
class StreamPace {
public:
    // `clock`: seconds of a monotonic clock.
    StreamPace(MeasuredThroughput& throughput, std::function<double()> clock);
    // Records the open stretch.
    ~StreamPace();
    StreamPace(const StreamPace&) = delete;
    StreamPace& operator=(const StreamPace&) = delete;

    // A chunk of `audio_seconds` has arrived.
    void chunk(double audio_seconds, bool text_complete);

private:
    void close();

    MeasuredThroughput& throughput_;
    const std::function<double()> clock_;
    bool open_ = false;
    int streams_ = 0;
    double start_ = 0, end_ = 0, audio_ = 0;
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

// The plan of one more reply beside `running` ones. An unknown speed
// streams (as an engine that was not measured always did); a reply that
// would be alone never waits, since nothing would end to make room.
ReplyPlan plan_reply(const StreamThroughput* throughput, int running);

}  // namespace orvane::voicebot
