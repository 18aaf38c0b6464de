#pragma once
// The reply turn's ports on the manager's own speech output: speaking on
// the call, the loaded engine's text feed and the turn feedback of one
// reply (player, feed, think and wait texts).
#include "voicebot/reply_turn.h"

#include "voicebot/turn_feedback.h"

#include <memory>

namespace orvane::voicebot {

class CallReplySpeaker final : public ReplySpeaker {
public:
    explicit CallReplySpeaker(std::shared_ptr<CallFeedback> call) : call_(std::move(call)) {}

    bool streaming_engine_active() override { return call_->manager.mlx_active(); }
    std::shared_ptr<const StreamThroughput> throughput() override { return call_->manager.stream_throughput(); }
    // std::runtime_error when the streaming engine is not loaded (any more).
    std::shared_ptr<tts::qwen::TextFeed> new_feed() override;
    std::unique_ptr<ReplyFeedback> begin_reply() override;
    void speak(const std::string& text, const InterruptEvent* interrupt) override;

private:
    const std::shared_ptr<CallFeedback> call_;
};

}  // namespace orvane::voicebot
