#pragma once
// Which replies of the calls in progress the streaming engine is generating,
// so that one more reply starts only on a way the engine can keep ahead of
// playback (stream_throughput.h), and the line of replies waiting for their
// turn. A reply holds a share from its admission until its audio is all
// generated (not until it has played: the engine is free by then); the
// replies of a call follow each other, so a call holds one share at most.
// Replies are let in in the order they asked: one never overtakes another
// that waits.
#include "voicebot/stream_throughput.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace orvane::voicebot {

struct VoiceBotCall;

class ReplyAdmission {
public:
    // What a reply had generated when its share ended.
    struct Generated {
        double seconds = 0;        // from each utterance's start to its last chunk, summed
        double audio_seconds = 0;  // of audio, summed
        int most_streams = 0;      // the most replies that generated beside it, itself included
    };

    class Share {
    public:
        Share() = default;
        Share(Share&& other) noexcept { *this = std::move(other); }
        Share& operator=(Share&& other) noexcept;
        Share(const Share&) = delete;
        Share& operator=(const Share&) = delete;
        ~Share() { release(); }

        explicit operator bool() const { return admission_ != nullptr; }
        // Ends the share (once): the next reply in line may go.
        void release();
        // What the reply generated so far.
        Generated generated() const;

    private:
        friend class ReplyAdmission;
        Share(ReplyAdmission* admission, std::uint64_t id) : admission_(admission), id_(id) {}
        ReplyAdmission* admission_ = nullptr;
        std::uint64_t id_ = 0;
    };

    struct Admission {
        ReplyPlan plan;
        Share share;  // empty when the plan is to wait
    };

    // Replies holding a share now, and replies waiting in line.
    int running() const;
    int waiting() const;
    // The plan of `call`'s next reply, and its share unless it must wait
    // (also when others wait already: it queues behind them).
    Admission admit(const VoiceBotCall& call, const StreamThroughput* throughput);
    // Waits in line until `call`'s reply may go, and returns its share; or
    // returns without one once `give_up` answers true (asked about every
    // 20 ms, without the admission's lock).
    Admission await_turn(const VoiceBotCall& call, const StreamThroughput* throughput,
                         const std::function<bool()>& give_up);
    // The plan of one more utterance of `call` beside the replies of the
    // other calls: its own reply's share (if any) counts as this utterance.
    ReplyPlan plan_beside(const VoiceBotCall& call, const StreamThroughput* throughput) const;
    // `audio_seconds` of `call`'s reply took `seconds` with `streams`
    // replies generating; nothing when the call holds no share.
    void account(const VoiceBotCall& call, double seconds, double audio_seconds, int streams);

private:
    struct Holder {
        std::uint64_t id = 0;
        const VoiceBotCall* call = nullptr;
        ReplyPath path = ReplyPath::stream;  // the way it was admitted on
        Generated generated;
    };
    // The plan of one more reply beside the holders but `besides`' own.
    ReplyPlan plan_locked(const StreamThroughput* throughput, const VoiceBotCall* besides) const;
    Share hold_locked(const VoiceBotCall& call, std::uint64_t id, ReplyPath path);
    void release(std::uint64_t id);

    mutable std::mutex lock_;  // everything below; taken before a throughput's own lock
    std::condition_variable changed_;
    std::vector<Holder> holders_;
    std::deque<std::uint64_t> waiting_;
    std::uint64_t next_id_ = 0;
};

}  // namespace orvane::voicebot
