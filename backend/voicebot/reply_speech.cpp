/*
 * Connects the reply turn's ports to the call's speech output. begin_reply wraps a fresh ReplyTurn
 * for each reply, and most calls on it are passed straight through, while new_feed and speak go to
 * the manager.
 */
#include "voicebot/reply_speech.h"

#include <stdexcept>

namespace orvane::voicebot {
namespace {

// One reply's turn feedback behind the reply turn's port.
class ReplyTurnFeedback final : public ReplyFeedback {
public:
    explicit ReplyTurnFeedback(std::shared_ptr<CallFeedback> call) : turn_(std::move(call)) {}

    void start_think_timer() override { turn_.start_think_timer(); }
    void mark_first_chunk() override { turn_.mark_first_chunk(); }
    void set_text_yielded() override { turn_.text_yielded.store(true); }
    void record_bot_text(const std::string& text) override { turn_.record_bot_text(text); }
    void on_tool_start(const std::string& tool_name) override { turn_.on_tool_start(tool_name); }
    // Returned by reference because run_reply_turn stores the feed it creates through it.
    std::shared_ptr<tts::qwen::TextFeed>& feed() override { return turn_.feed; }
    void close_feed() override { turn_.close_feed(); }
    void finish_reply() override { turn_.finish_reply(); }
    std::vector<std::string> spoken_parts() const override { return turn_.spoken_parts(); }
    void put(ReplyPart part) override { turn_.player().put(std::move(part)); }
    void cancel_player() override { turn_.player().cancel(); }
    void finish_player() override {
        // Once this returns the player's thread has ended, so no play call of this reply is still
        // running when its share is given up.
        turn_.player().finish();
        turn_.end_share();
    }
    void play_wait_text(const std::string& reason) override { turn_.play_wait_text(reason); }
    void hold_share(ReplyAdmission::Share share) override { turn_.hold_share(std::move(share)); }

private:
    ReplyTurn turn_;
};

}  // namespace

std::shared_ptr<tts::qwen::TextFeed> CallReplySpeaker::new_feed() {
    // The local copy holds its own shared_ptr, so the engine stays alive until new_feed has
    // returned.
    const LoadedTtsEngine engine = call_->manager.tts_engine();
    const auto* streaming = std::get_if<std::shared_ptr<StreamingTtsEngine>>(&engine);
    if (streaming == nullptr || !*streaming) throw std::runtime_error("Kein Streaming-TTS-Modell geladen.");
    return (*streaming)->new_feed();
}

std::unique_ptr<ReplyFeedback> CallReplySpeaker::begin_reply() { return std::make_unique<ReplyTurnFeedback>(call_); }

void CallReplySpeaker::speak(const std::string& text, const InterruptEvent* interrupt) {
    VoiceBotManager::SpeakOptions options;
    // run_reply_turn hangs up right after the goodbye, so speak has to wait. It passes no
    // interrupt event for that text, but does for an error reply.
    options.wait = true;
    options.interrupt_event = interrupt;
    options.discard_after = false;
    call_->manager.speak(*call_->call, TtsText(text), options);
}

}  // namespace orvane::voicebot
