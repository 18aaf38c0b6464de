/*
 * Keeps the replies that hold the engine and the queue of those that wait under one mutex, and
 * decides for a new reply whether it may start. A reply calls admit first; if that gives no share,
 * await_turn queues an id and plans again until that id is at the front and the plan lets it go.
 * Either way the reply becomes a holder entry, which its Share erases by id on release or
 * destruction. An erasure wakes the waiting threads, which then plan afresh.
 */
#include "voicebot/reply_admission.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace orvane::voicebot {

ReplyAdmission::Share& ReplyAdmission::Share::operator=(Share&& other) noexcept {
    if (this != &other) {
        release();
        // The old entry is gone by now, so overwriting the id loses nothing. Emptying the other
        // side leaves one owner per entry.
        admission_ = std::exchange(other.admission_, nullptr);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

void ReplyAdmission::Share::release() {
    if (admission_ == nullptr) return;
    // The pointer is cleared before the call, so a second release, or the destructor after it,
    // stops at the check above.
    std::exchange(admission_, nullptr)->release(id_);
}

// Copied under the lock because account may be adding to the same entry. After release the entry
// is gone and the result is all zeros, so read it first.
ReplyAdmission::Generated ReplyAdmission::Share::generated() const {
    if (admission_ == nullptr) return {};
    const std::lock_guard guard(admission_->lock_);
    for (const Holder& h : admission_->holders_) {
        if (h.id == id_) return h.generated;
    }
    return {};
}

int ReplyAdmission::running() const {
    const std::lock_guard guard(lock_);
    return static_cast<int>(holders_.size());
}

int ReplyAdmission::waiting() const {
    const std::lock_guard guard(lock_);
    return static_cast<int>(waiting_.size());
}

ReplyPlan ReplyAdmission::plan_locked(const StreamThroughput* throughput, const VoiceBotCall* besides) const {
    int replies = 0;
    bool streaming = false;
    for (const Holder& h : holders_) {
        // A null `besides` skips nobody, since a holder stores the address of a real call.
        if (h.call == besides) continue;
        ++replies;
        streaming = streaming || h.path == ReplyPath::stream;
    }
    // Utterances outside any reply (a preview, a text that was not recorded)
    // take the engine too; a reply between two sentences does not show there.
    const int running = std::max(replies, throughput != nullptr ? throughput->generating() : 0);
    // The larger count is taken, not the sum, as a reply that is generating may show in both: 2
    // holders and 3 generating give 3, not 5.
    return plan_reply(throughput, running, streaming);
}

ReplyAdmission::Share ReplyAdmission::hold_locked(const VoiceBotCall& call, std::uint64_t id, ReplyPath path) {
    Holder h;
    h.id = id;
    h.call = &call;
    h.path = path;
    holders_.push_back(h);
    return Share(this, id);
}

void ReplyAdmission::release(std::uint64_t id) {
    {
        const std::lock_guard guard(lock_);
        std::erase_if(holders_, [id](const Holder& h) { return h.id == id; });
    }
    // Wakes all, because only the front id may go and a single wake-up could reach a thread
    // further back.
    changed_.notify_all();
}

ReplyAdmission::Admission ReplyAdmission::admit(const VoiceBotCall& call, const StreamThroughput* throughput) {
    // Planning and taking the share happen under one lock, so two replies cannot both count on the
    // same free place.
    const std::lock_guard guard(lock_);
    Admission a;
    a.plan = plan_locked(throughput, nullptr);
    // Only the path is overwritten; the plan's other figures stay for the caller's log.
    if (!waiting_.empty()) a.plan.path = ReplyPath::wait;
    if (a.plan.path != ReplyPath::wait) a.share = hold_locked(call, ++next_id_, a.plan.path);
    return a;
}

ReplyAdmission::Admission ReplyAdmission::await_turn(const VoiceBotCall& call, const StreamThroughput* throughput,
                                                     const std::function<bool()>& give_up) {
    std::uint64_t id = 0;
    {
        const std::lock_guard guard(lock_);
        id = ++next_id_;
        waiting_.push_back(id);
    }
    Admission a;
    while (true) {
        if (give_up && give_up()) {
            {
                const std::lock_guard guard(lock_);
                std::erase(waiting_, id);
            }
            // The next in line may fit now.
            changed_.notify_all();
            a.plan.path = ReplyPath::wait;
            return a;
        }
        std::unique_lock guard(lock_);
        // The id stays queued until one of the two exits removes it, so front() has an element
        // here.
        if (waiting_.front() == id) {
            a.plan = plan_locked(throughput, nullptr);
            if (a.plan.path != ReplyPath::wait) {
                waiting_.pop_front();
                a.share = hold_locked(call, id, a.plan.path);
                guard.unlock();
                changed_.notify_all();
                return a;
            }
        }
        // Measurements change with time too, so the wait also ends by itself.
        changed_.wait_for(guard, std::chrono::milliseconds(20));
    }
}

ReplyPlan ReplyAdmission::plan_beside(const VoiceBotCall& call, const StreamThroughput* throughput) const {
    const std::lock_guard guard(lock_);
    return plan_locked(throughput, &call);
}

void ReplyAdmission::account(const VoiceBotCall& call, double seconds, double audio_seconds, int streams) {
    const std::lock_guard guard(lock_);
    for (Holder& h : holders_) {
        if (h.call != &call) continue;
        h.generated.seconds += seconds;
        h.generated.audio_seconds += audio_seconds;
        h.generated.most_streams = std::max(h.generated.most_streams, streams);
        // Seconds add up while streams keep their peak: accounts with 2, 4 and 3 streams leave 4.
        return;
    }
}

}  // namespace orvane::voicebot
