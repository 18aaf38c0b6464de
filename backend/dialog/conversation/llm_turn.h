#pragma once
// One caller turn through the language model: up to `max_rounds` streamed
// request rounds, the model's calendar tool calls between them, and the
// booking. The turn is a pull iterator: all its work happens inside next(),
// on the caller's thread, except the streaming (one reader thread per
// round). A booking runs to its outcome before the turn looks at the
// caller's barge-in again. Dropping or closing the turn while it is
// suspended in a stream stops the reader, closes its response and waits for
// it briefly.
#include "dialog/threads/background_threads.h"
#include "dialog/conversation/dialog_callbacks.h"
#include "dialog/conversation/llm_http.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::calendar {
class CalendarManager;
}

namespace orvane::dialog::conversation {

enum class TurnItemKind {
    delta,   // a raw piece of the streamed answer (incremental mode)
    text,    // a finished sentence, or one of the turn's own texts
    end,     // incremental mode: the streamed answer of a round is complete
    hangup,  // an appointment was booked: speak the success text and hang up, barge-in or not
};

std::string_view kind_name(TurnItemKind kind);  // "delta", "text", "end", "hangup"

struct TurnItem {
    TurnItemKind kind;
    std::string text;
    bool operator==(const TurnItem&) const = default;
};

inline constexpr const char* kConnectionFailedText = "Entschuldigung, die Verbindung zum KI-Server ist fehlgeschlagen.";
inline constexpr const char* kStreamBrokenText = "Entschuldigung, die Verbindung zum KI-Server wurde unterbrochen.";
inline constexpr const char* kFallbackText = "Ich konnte die Anfrage leider nicht abschließen.";
// Spoken when a refused booking could not be talked over with the model any
// more (no round left, or the model failed after the refusal).
inline constexpr const char* kBookingFailedText =
    "Es tut mir leid, der Termin konnte leider nicht gebucht werden. Bitte versuchen Sie es später noch einmal.";
inline constexpr const char* kCutOffSuffix = " [vom Anrufer unterbrochen]";
inline constexpr const char* kInterruptedMarker = "[Antwort während der Verarbeitung unterbrochen]";

struct LlmTurnArgs {
    std::string llm_url;
    std::string llm_model;
    double llm_temperature = 0.7;
    Json* history = nullptr;  // the call's chat history; appended to in place, must outlive the turn
    std::shared_ptr<const calendar::CalendarManager> cal_manager;  // shared with a booking that outlives the turn
    std::string caller_number;
    LogFn log_fn;
    int max_rounds = 3;
    CalSyncFn cal_sync_fn;
    ToolStartFn on_tool_start;
    bool incremental = false;
    CancelCheck cancel_event;

    // What tests replace: the reader's request limits, the turn's waits and
    // the owner of the threads that may outlive the turn.
    HttpLimits limits;
    std::chrono::milliseconds reader_wait{1000};
    std::chrono::milliseconds cancelled_reader_wait{300};
    std::chrono::milliseconds poll{50};
    dialog::threads::BackgroundThreads* threads = nullptr;  // dialog::threads::dialog_threads() when null
};

class LlmTurn {
public:
    explicit LlmTurn(LlmTurnArgs args);  // does nothing yet: the first round starts at the first pull
    ~LlmTurn();
    LlmTurn(LlmTurn&&) noexcept;
    LlmTurn& operator=(LlmTurn&&) noexcept;

    // The next item, or nullopt once the turn has ended. An error that the
    // turn does not turn into an item (a failing calendar or log callable)
    // leaves here after the round's clean-up and ends the turn.
    std::optional<TurnItem> next();

    // Ends the turn where it stands; appends nothing to the history.
    void close();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

LlmTurn run_llm_turn(LlmTurnArgs args);

}  // namespace orvane::dialog::conversation
