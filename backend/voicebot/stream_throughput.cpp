#include "voicebot/stream_throughput.h"

#include <algorithm>
#include <iterator>
#include <map>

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

MeasuredThroughput::MeasuredThroughput(std::vector<ThroughputPoint> warmup, const EngineSpeed* engine)
    : warmup_(std::move(warmup)), engine_(engine) {}

int MeasuredThroughput::generating() const {
    const std::lock_guard guard(lock_);
    return engine_ != nullptr ? engine_->generating() : 0;
}

void MeasuredThroughput::detach_engine() {
    const std::lock_guard guard(lock_);
    engine_ = nullptr;
}

std::optional<double> MeasuredThroughput::real_time_factor_with(int streams) const {
    std::map<int, double> points;
    for (const ThroughputPoint& p : warmup_) {
        if (p.streams >= 1 && p.real_time_factor > 0) points[p.streams] = p.real_time_factor;
    }
    int now = 0;
    std::optional<double> live;
    {
        const std::lock_guard guard(lock_);
        if (engine_ != nullptr) {
            now = engine_->generating();
            if (now >= 1) live = engine_->real_time_factor(now);
        }
    }
    if (live && *live > 0) {
        // A machine busier now than at the warm-up: the warm-up's figures for
        // more streams grow by the share the live figure lies above theirs
        // at this number (never shrink: numbers not running now stay as
        // cautious as measured).
        if (const std::optional<double> expected = estimate(points, now)) {
            const double busier = std::max(1.0, *live / *expected);
            for (auto& [n, v] : points) {
                if (n > now) v *= busier;
            }
        }
        points[now] = *live;
    }
    return estimate(points, std::max(1, streams));
}

ReplyPlan plan_reply(const StreamThroughput* throughput, int running, bool streaming_beside) {
    ReplyPlan plan;
    plan.streams = std::max(0, running) + 1;
    if (throughput != nullptr) plan.real_time_factor = throughput->real_time_factor_with(plan.streams);
    if (!plan.real_time_factor || *plan.real_time_factor <= STREAMING_RTF_LIMIT) {
        plan.path = ReplyPath::stream;
    } else if ((*plan.real_time_factor <= SENTENCE_RTF_LIMIT && !streaming_beside) || running <= 0) {
        plan.path = ReplyPath::sentences;
    } else {
        plan.path = ReplyPath::wait;
    }
    return plan;
}

}  // namespace orvane::voicebot
