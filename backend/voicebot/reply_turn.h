#pragma once
// The reply turn: the second half of every dialog turn. It asks the
// language-model step for an answer (with the calendar tools), speaks the
// answer as it arrives through the turn's reply player, reacts to the caller
// cutting in, ends the call after a booking, speaks an error text when the
// answer fails, and leaves the history, the unanswered-message flag and the
// echo reference consistent for the next turn.
//
// Before the model is asked, the reply takes its share of the streaming
// engine beside the replies of the other calls (reply_admission.h): it
// streams when the engine keeps it ahead of playback with the short
// pre-roll, goes sentence by sentence behind the long pre-roll when only
// that keeps up, and otherwise waits for its turn; the wait text bridges the
// silence of both.
//
// Speaking itself belongs to the call's speech output; the turn reaches it
// through two ports: ReplySpeaker (the engine and speaking a text on the
// call) and ReplyFeedback (one reply's player, its open text feed and the
// feedback callables that bridge silences).
#include "voicebot/call_audio_input.h"
#include "voicebot/voicebot_manager.h"

#include "dialog/conversation/llm_turn.h"
#include "tts/qwen/text_feed.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace orvane::voicebot {

// A reply part: a finished text, or the feed the call thread is still filling.
using ReplyPart = std::variant<std::string, std::shared_ptr<tts::qwen::TextFeed>>;

// One reply's player and feedback callables; made anew for every reply.
class ReplyFeedback {
public:
    virtual ~ReplyFeedback() = default;
    // The think text after the silence, unless output comes first.
    virtual void start_think_timer() = 0;
    // Output came (any number of calls): no think text any more.
    virtual void mark_first_chunk() = 0;
    // Reply text came: no bridge text after it.
    virtual void set_text_yielded() = 0;
    // Appends the stripped text to what the bot said; blank: nothing.
    virtual void record_bot_text(const std::string& text) = 0;
    // The model starts a tool (its stream-reading thread).
    virtual void on_tool_start(const std::string& tool_name) = 0;
    // The open feed (call thread only); null when none is open.
    virtual std::shared_ptr<tts::qwen::TextFeed>& feed() = 0;
    // Closes the open feed once; its stripped text is recorded and logged.
    virtual void close_feed() = 0;
    // After a barge-in drops what waits; otherwise plays everything and waits
    // until the line has played it.
    virtual void finish_reply() = 0;
    // What was queued for speaking in this turn; read after finish_reply.
    virtual std::vector<std::string> spoken_parts() const = 0;
    // The player: queue a part, drop what waits, end its thread (having
    // spoken every part, so the reply's share ends there too).
    virtual void put(ReplyPart part) = 0;
    virtual void cancel_player() = 0;
    virtual void finish_player() = 0;
    // The wait text as this turn's bridge text (unless one was queued), for a
    // reply that waits for the engine; `reason` is its detail line.
    virtual void play_wait_text(const std::string& reason) = 0;
    // The reply's share of the engine: it ends once the player has spoken
    // every part (in finish_reply before the wait for playback, or in
    // finish_player) or with the feedback.
    virtual void hold_share(ReplyAdmission::Share share) = 0;
};

// What the turn needs of the call's speech output.
class ReplySpeaker {
public:
    virtual ~ReplySpeaker() = default;
    // The streaming engine is loaded, so it can speak a growing feed.
    virtual bool streaming_engine_active() = 0;
    // Its speed with one and several replies at once; null: not known.
    virtual std::shared_ptr<const StreamThroughput> throughput() = 0;
    // A new feed of the loaded streaming engine.
    virtual std::shared_ptr<tts::qwen::TextFeed> new_feed() = 0;
    // The player and feedback of one reply; its player thread runs.
    virtual std::unique_ptr<ReplyFeedback> begin_reply() = 0;
    // Speaks `text` on the call and waits until it has played; `interrupt`
    // null: the caller cannot cut it. Caller audio heard meanwhile is kept.
    virtual void speak(const std::string& text, const InterruptEvent* interrupt) = 0;
};

// What the dialog keeps across turns.
struct ReplyTurnState {
    bool pending_unanswered_user = false;
    std::string last_bot_spoken;
};

enum class ReplyOutcome {
    next_turn,  // back to listening
    hung_up,    // a booking ended the call
};

// One pull of the language-model step: the next pair, or none at its end.
using ReplyPairs = std::function<std::optional<dialog::conversation::TurnItem>()>;

struct ReplyRunOptions {
    // Starts the language-model step; empty: dialog::conversation::run_llm_turn.
    std::function<ReplyPairs(dialog::conversation::LlmTurnArgs)> start_turn;
    // Ends the call; empty: the SIP call's hang-up (nothing without one).
    std::function<void()> hang_up;
    // Monotonic seconds for the duration lines; monotonic_seconds when empty.
    std::function<double()> clock;
    // Handed on to the language-model step (tests shorten them).
    dialog::conversation::HttpLimits limits;
    dialog::threads::BackgroundThreads* threads = nullptr;
};

struct ReplyTurnContext {
    VoiceBotManager& manager;
    VoiceBotCall& call;
    CallAudioInput& audio_input;
    ReplySpeaker& speaker;
    dialog::conversation::Json& history;  // the dialog's, shared with the language-model step
    std::shared_ptr<const calendar::CalendarManager> cal_manager;
    std::string caller_number;
    // The calendar sync the language-model step starts in the background.
    dialog::conversation::CalSyncFn cal_sync_fn;
};

// Runs one reply turn on the call thread and updates `state`. An error of
// the preparation, or of the error reply itself, reaches the caller after
// the clean-up.
ReplyOutcome run_reply_turn(const ReplyTurnContext& ctx, ReplyTurnState& state, const ReplyRunOptions& options = {});

inline constexpr const char* kTimeoutReply = "Das Antwortmodell hat zu lange gebraucht. Bitte versuchen Sie es erneut.";
inline constexpr const char* kUnreachableReply =
    "Das Praxissystem ist gerade nicht erreichbar. Bitte versuchen Sie es erneut.";

}  // namespace orvane::voicebot
