#pragma once
// The small callables a call's dialog hands to its other threads, and the
// state they share. The state lives in two objects that every callable holds
// by pointer, so each sees the values of the moment it runs:
//
//   CallFeedback  per call: the manager, the call, the reader's barge-in
//                 event, the rate and the turn's recognition language; the
//                 transcription callables and the play callable
//   ReplyTurn     per reply turn: which bridge text was queued, whether reply
//                 text came, what the bot said, the first output of the
//                 model, the turn's reply player, its open text feed and the
//                 think-text timer
//
// The reader's callables (thresholds, live levels, barge-in) are the
// manager's own (make_call_audio_input).
//
// Threads: the timer runs play_think_text, the model's stream reader runs
// on_tool_start, the player runs the play callable, the transcription
// workers the transcription callables; everything else runs on the call
// thread. The turn lock orders mark_first_chunk against play_bridge, so a
// think text is never queued after the model's first output.
#include "voicebot/call_audio_input.h"
#include "voicebot/one_shot_timer.h"
#include "voicebot/reply_player.h"
#include "voicebot/voicebot_manager.h"

#include "tts/qwen/text_feed.h"

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orvane::voicebot {

class CallFeedback {
public:
    // `interrupt` is the reader's barge-in event; the reader outlives the
    // dialog's turns.
    CallFeedback(VoiceBotManager& manager, std::shared_ptr<VoiceBotCall> call, const InterruptEvent& interrupt, int rate);

    VoiceBotManager& manager;
    const std::shared_ptr<VoiceBotCall> call;
    const InterruptEvent& interrupt;
    const int rate;

    // The recognition language of the current turn (call thread writes,
    // transcription workers read).
    void set_language(std::string language);
    std::string language() const;

    // Transcription callables.
    std::string transcribe(const std::string& audio) const;
    void publish(const std::string& text) const;
    void report_partial_error(const std::exception_ptr& error) const;
    void report_pause_error(const std::exception_ptr& error) const;

    // One reply part, spoken without waiting for it to play and without
    // dropping caller audio: the wait comes once per reply, in finish_reply.
    void play(const TtsText& part) const;

private:
    mutable std::mutex language_lock_;
    std::string language_;
};

struct ReplyTurnOptions {
    // Speaks one part; empty: CallFeedback::play.
    ReplyPlayer::Play play;
    // The silence before the think text.
    double think_delay_seconds = 1.5;
};

class ReplyTurn {
public:
    explicit ReplyTurn(std::shared_ptr<CallFeedback> call, ReplyTurnOptions options = {});
    // Cancels and joins the think timer, then cancels and finishes the
    // player: nothing of the turn runs once it is gone.
    ~ReplyTurn();
    ReplyTurn(const ReplyTurn&) = delete;
    ReplyTurn& operator=(const ReplyTurn&) = delete;

    // Written by the reply turn when reply text arrives; only goes to true.
    std::atomic<bool> text_yielded{false};
    // A bridge text was queued in this turn.
    bool bridge_played() const { return bridge_played_.load(); }

    ReplyPlayer& player() { return player_; }
    // The open feed of a streamed reply (call thread only).
    std::shared_ptr<tts::qwen::TextFeed> feed;

    // Starts the think-text timer (before the model is asked).
    void start_think_timer();
    // Appends the stripped text to what the bot said; blank: nothing.
    void record_bot_text(const std::string& txt);
    std::vector<std::string> spoken_parts() const;
    // The model has produced output or started a tool: no think text any
    // more. Any number of calls.
    void mark_first_chunk();
    bool first_chunk_received() const;
    // Queues one bridge text unless one was queued already, reply text came,
    // the text is blank, the caller cut in, or (`before_first_chunk`) the
    // model has produced output.
    void play_bridge(const std::string& bridge_text, const std::string& reason, bool before_first_chunk);
    // The timer's body.
    void play_think_text();
    // The model starts a tool: no think text after it; the availability
    // search gets the wait text.
    void on_tool_start(const std::string& tool_name);
    // The wait text for a reply that waits for the speech engine; `reason`
    // is its detail line.
    void play_wait_text(const std::string& reason);
    // The reply's share of the speech engine (call thread): ended, with a
    // line of what it generated, once the player has spoken every part.
    void hold_share(ReplyAdmission::Share share);
    // Closes the open feed once; its whole text is recorded and logged.
    void close_feed();
    // Ends the reply: after a barge-in drops what waits and returns at once;
    // otherwise plays everything and waits until the line has played it.
    // Either way the engine share ends before any wait for playback.
    void finish_reply();
    // Ends the share (once) with its line, once the player has ended
    // without a wait for playback.
    void end_share();

private:

    const std::shared_ptr<CallFeedback> call_;
    const double think_delay_;
    mutable std::mutex turn_lock_;  // the three below
    bool first_chunk_received_ = false;
    std::vector<std::string> spoken_parts_;
    std::atomic<bool> bridge_played_{false};
    // Before the player: it ends after the player has stopped speaking.
    ReplyAdmission::Share share_;
    ReplyPlayer player_;
    // After the player: it puts on the player, so it goes first.
    OneShotTimer timer_;
};

}  // namespace orvane::voicebot
