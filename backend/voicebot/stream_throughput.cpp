#include "voicebot/stream_throughput.h"

#include <algorithm>
#include <iterator>

namespace orvane::voicebot {
namespace {

// The figure at `streams` from the measured ones (see the header).
std::optional<double> estimate(const std::map<int, double>& points, int streams) {
    if (points.empty()) return std::nullopt;
    const auto line = [streams](const auto& a, const auto& b) {
        return a.second + (b.second - a.second) * static_cast<double>(streams - a.first) /
                              static_cast<double>(b.first - a.first);
    };
    double rtf = 0;
    const auto above = points.lower_bound(streams);
    if (above != points.end() && above->first == streams) {
        rtf = above->second;
    } else if (above == points.begin()) {
        // Fewer streams than any measured: no faster than the fewest measured.
        rtf = above->second;
    } else if (above != points.end()) {
        rtf = line(*std::prev(above), *above);
    } else if (points.size() == 1) {
        // One figure only: nothing is known of what streams share, so each
        // one more costs as much as the first.
        const auto& only = *points.begin();
        rtf = only.second * static_cast<double>(streams) / static_cast<double>(only.first);
    } else {
        const auto last = std::prev(points.end());
        const auto before = std::prev(last);
        rtf = line(*before, *last);
    }
    for (const auto& [n, v] : points) {
        if (n <= streams) rtf = std::max(rtf, v);
    }
    return rtf;
}

}  // namespace

MeasuredThroughput::MeasuredThroughput(std::vector<ThroughputPoint> warmup) : warmup_(std::move(warmup)) {}

std::optional<double> MeasuredThroughput::real_time_factor_with(int streams) const {
    std::map<int, double> points;
    for (const ThroughputPoint& p : warmup_) {
        if (p.streams >= 1 && p.real_time_factor > 0) points[p.streams] = p.real_time_factor;
    }
    std::map<int, double> live;
    {
        const std::lock_guard guard(lock_);
        live = live_;
    }
    // A machine busier now than at the warm-up: the live figure at the most
    // streams the warm-up measured too tells by how much, and the warm-up's
    // figures for more streams grow by that share (never shrink: counts not
    // seen since stay as cautious as measured).
    double busier = 1.0;
    int seen = 0;
    for (const auto& [n, v] : live) {
        if (const auto w = points.find(n); w != points.end()) {
            busier = v / w->second;
            seen = n;
        }
    }
    for (auto& [n, v] : points) {
        if (n > seen && !live.contains(n)) v *= std::max(1.0, busier);
    }
    for (const auto& [n, v] : live) points[n] = v;
    return estimate(points, std::max(1, streams));
}

void MeasuredThroughput::record(int streams, double seconds, double audio_seconds) {
    if (streams < 1 || seconds <= 0 || audio_seconds < kShortestStretch) return;
    const double rtf = seconds / audio_seconds;
    const std::lock_guard guard(lock_);
    const auto [it, fresh] = live_.try_emplace(streams, rtf);
    if (!fresh) it->second = (1.0 - kLiveWeight) * it->second + kLiveWeight * rtf;
}

StreamPace::StreamPace(MeasuredThroughput& throughput, std::function<double()> clock)
    : throughput_(throughput), clock_(std::move(clock)) {}

StreamPace::~StreamPace() { close(); }

void StreamPace::chunk(double audio_seconds, bool text_complete) {
    const double now = clock_();
    const int streams = throughput_.generating();
    if (open_ && text_complete && streams == streams_) {
        audio_ += audio_seconds;
        end_ = now;
        if (audio_ >= MeasuredThroughput::kLongestStretch) {
            throughput_.record(streams_, end_ - start_, audio_);
            start_ = end_;
            audio_ = 0;
        }
        return;
    }
    close();
    if (!text_complete) return;
    open_ = true;
    streams_ = streams;
    start_ = end_ = now;
    audio_ = 0;
}

void StreamPace::close() {
    if (open_) throughput_.record(streams_, end_ - start_, audio_);
    open_ = false;
}

ReplyPlan plan_reply(const StreamThroughput* throughput, int running) {
    ReplyPlan plan;
    plan.streams = std::max(0, running) + 1;
    if (throughput != nullptr) plan.real_time_factor = throughput->real_time_factor_with(plan.streams);
    if (!plan.real_time_factor || *plan.real_time_factor <= STREAMING_RTF_LIMIT) {
        plan.path = ReplyPath::stream;
    } else if (*plan.real_time_factor <= SENTENCE_RTF_LIMIT || running <= 0) {
        plan.path = ReplyPath::sentences;
    } else {
        plan.path = ReplyPath::wait;
    }
    return plan;
}

}  // namespace orvane::voicebot
