#include "dialog/conversation/llm_turn.h"

#include "calendar/calendar_manager.h"
#include "dialog/conversation/calendar_tools.h"
#include "dialog/conversation/chat_payload.h"
#include "dialog/conversation/py_repr.h"
#include "dialog/conversation/stream_reader.h"
#include "orvane/common/unicode_text.h"

#include <exception>

namespace orvane::dialog::conversation {
namespace {

std::string tool_name_of(const Json& call) {
    if (!call.is_object()) return {};
    auto fn = call.find("function");
    if (fn == call.end() || !fn->is_object()) return {};
    auto n = fn->find("name");
    return n == fn->end() ? std::string() : py_str(*n);
}

}  // namespace

std::string_view kind_name(TurnItemKind kind) {
    switch (kind) {
        case TurnItemKind::delta: return "delta";
        case TurnItemKind::text: return "text";
        case TurnItemKind::end: return "end";
        case TurnItemKind::hangup: return "hangup";
    }
    return "text";
}

struct LlmTurn::Impl {
    enum class Phase {
        round_start,     // step 2: start a round or finish the loop
        streaming,       // step 8: the consumption loop
        after_http_error,// the connection-failure text was delivered: clean up and end
        after_end,       // the "end" of step 11 was delivered: go on at step 12
        finished,
    };

    LlmTurnArgs a;
    dialog::threads::BackgroundThreads& threads;
    Phase phase = Phase::round_start;
    int rounds = 0;
    std::optional<std::string> stream_error;
    bool cancelled = false;
    std::shared_ptr<RoundState> round;
    bool round_cleaned = true;
    Json last_tool_calls = Json::array();
    bool booking_refused = false;  // a booking of this turn was refused

    explicit Impl(LlmTurnArgs args) : a(std::move(args)), threads(a.threads ? *a.threads : dialog::threads::dialog_threads()) {
        if (!a.history || !a.history->is_array()) throw std::invalid_argument("run_llm_turn: history must be a list");
    }

    bool cancel_set() const { return a.cancel_event && a.cancel_event(); }
    void log(const std::string& line) const { log_line(a.log_fn, line, false); }
    Json& history() { return *a.history; }

    void append(const std::string& role, const std::string& content) {
        history().push_back(Json{{"role", role}, {"content", content}});
    }

    // Marker rule: the history never ends with a tool result that no
    // assistant message follows.
    void apply_marker_rule() {
        if (!history().empty() && history().back().is_object() && history().back().value("role", "") == "tool") {
            append("assistant", kInterruptedMarker);
        }
    }

    void start_round() {
        const Json payload = chat_payload(a.llm_model, a.llm_temperature, history());
        auto state = std::make_shared<RoundState>();
        state->url = chat_url(a.llm_url);
        state->body = chat_body(payload);
        state->incremental = a.incremental;
        state->log_fn = a.log_fn;
        state->on_tool_start = a.on_tool_start;
        state->cancel_event = a.cancel_event;
        state->limits = a.limits;
        round = state;
        round_cleaned = false;
        threads.start("llm-stream", [state] { run_stream_reader(*state); });
        stream_error.reset();
        cancelled = false;
        phase = Phase::streaming;
    }

    // Step 9: stop the reader, close its response, wait for it a bounded time.
    void clean_up() noexcept {
        if (round_cleaned || !round) return;
        round_cleaned = true;
        round->reader_stop.store(true);
        {
            std::lock_guard lock(round->res_lock);
            if (round->res) round->res->close();
        }
        bool hurry = cancelled;
        try {
            hurry = hurry || cancel_set();
        } catch (...) {
        }
        round->wait_finished(hurry ? a.cancelled_reader_wait : a.reader_wait);
    }

    std::optional<TurnItem> finish(std::optional<TurnItem> item = std::nullopt) {
        phase = Phase::finished;
        return item;
    }

    std::optional<TurnItem> step() {
        for (;;) {
            switch (phase) {
                case Phase::finished:
                    return std::nullopt;
                case Phase::after_http_error:
                    clean_up();
                    return finish();
                case Phase::round_start:
                    if (rounds >= a.max_rounds) return after_rounds();
                    if (cancel_set()) {  // checkpoint A
                        apply_marker_rule();
                        return finish();
                    }
                    ++rounds;
                    start_round();
                    break;
                case Phase::streaming:
                    if (auto item = consume()) return item;
                    if (phase != Phase::streaming) break;
                    clean_up();
                    if (auto item = after_stream()) return item;
                    break;
                case Phase::after_end:
                    if (auto item = after_end_item()) return item;
                    break;
            }
        }
    }

    // Step 8. An item to deliver, or nullopt when the loop was left.
    std::optional<TurnItem> consume() {
        for (;;) {
            if (cancel_set()) {  // checkpoint B
                cancelled = true;
                return std::nullopt;
            }
            std::optional<ReaderEvent> e = round->events.take(a.poll);
            if (!e) continue;
            switch (e->kind) {
                case ReaderEvent::Kind::sentence:
                    return TurnItem{TurnItemKind::text, e->value};
                case ReaderEvent::Kind::delta:
                    return TurnItem{TurnItemKind::delta, e->value};
                case ReaderEvent::Kind::http_error:
                    if (cancel_set()) {  // checkpoint C
                        cancelled = true;
                        return std::nullopt;
                    }
                    log("Ollama API Fehler: " + e->value);
                    phase = Phase::after_http_error;
                    return TurnItem{TurnItemKind::text, booking_refused ? kBookingFailedText : kConnectionFailedText};
                case ReaderEvent::Kind::error:
                    stream_error = e->value;
                    break;
                case ReaderEvent::Kind::done:
                    return std::nullopt;
            }
        }
    }

    // Steps 10 and 11, after the clean-up.
    std::optional<TurnItem> after_stream() {
        const RoundState::Collected got = round->collected();
        if (cancelled || cancel_set()) {  // checkpoint D
            const std::string partial = orvane::common::py_strip(got.content);
            if (!partial.empty()) append("assistant", partial + kCutOffSuffix);
            else apply_marker_rule();
            if (a.incremental && !got.tool_start_triggered) return finish(TurnItem{TurnItemKind::end, {}});
            return finish();
        }
        phase = Phase::after_end;
        if (a.incremental) return TurnItem{TurnItemKind::end, {}};
        return std::nullopt;
    }

    // Steps 12 to 18.
    std::optional<TurnItem> after_end_item() {
        if (stream_error) {
            log("Ollama Stream-Fehler: " + *stream_error);
            return finish(TurnItem{TurnItemKind::text, booking_refused ? kBookingFailedText : kStreamBrokenText});
        }
        const RoundState::Collected got = round->collected();
        Json answer = Json{{"role", "assistant"}, {"content", got.content}};
        if (!got.tool_calls.empty()) answer["tool_calls"] = got.tool_calls;
        history().push_back(std::move(answer));
        last_tool_calls = got.tool_calls;
        if (got.tool_calls.empty()) return after_rounds();

        for (const Json& call : got.tool_calls) {
            if (cancel_set()) {  // checkpoint E
                apply_marker_rule();
                return finish();
            }
            if (tool_name_of(call) == "book_appointment") {
                if (book(call)) return finish(TurnItem{TurnItemKind::hangup, {}});
                booking_refused = true;
                continue;
            }
            const std::string result =
                execute_calendar_tool(call, a.cal_manager, a.caller_number, a.log_fn, a.cal_sync_fn, threads);
            log("<- Ergebnis der System-Aktion: " + result);
            append("tool", result);
        }
        if (cancel_set()) {  // checkpoint F
            apply_marker_rule();
            return finish();
        }
        phase = Phase::round_start;
        return std::nullopt;
    }

    // A booking, once started, runs to its outcome on the turn's thread,
    // whatever the caller says meanwhile (the calendar bounds its own wait
    // for another writer), and the outcome enters the history as the tool's
    // result: the model must never see a booking without its answer, or it
    // books the same patient again or tells the caller that a refused
    // booking worked. Only afterwards may a barge-in end the turn (at the
    // next checkpoint). A confirmed booking ends the call; a refusal goes
    // back to the model like any other tool's result. True when booked.
    bool book(const Json& call) {
        log("-> KI bestätigt Buchung! Verabschiedung wird eingeleitet, Buchung läuft im Hintergrund.");
        const std::string result =
            execute_calendar_tool(call, a.cal_manager, a.caller_number, a.log_fn, a.cal_sync_fn, threads);
        append("tool", result);
        try {
            log("<- Ergebnis der System-Aktion: " + result);
        } catch (...) {
            // The outcome is recorded; a failing log line must not turn a
            // written booking into an error the caller hears.
        }
        return result.find(kBookingSuccessMarker) != std::string::npos;
    }

    // After a refused booking the caller must learn that nothing was booked;
    // the tool's own text is written for the model, not for the caller.
    std::optional<TurnItem> booking_failed() {
        append("assistant", kBookingFailedText);
        return finish(TurnItem{TurnItemKind::text, kBookingFailedText});
    }

    // Step 19.
    std::optional<TurnItem> after_rounds() {
        if (rounds >= a.max_rounds && !last_tool_calls.empty()) {
            if (booking_refused) return booking_failed();
            append("assistant", kFallbackText);
            return finish(TurnItem{TurnItemKind::text, kFallbackText});
        }
        return finish();
    }

    std::optional<TurnItem> next() {
        try {
            return step();
        } catch (...) {
            clean_up();
            phase = Phase::finished;
            throw;
        }
    }

    void close() noexcept {
        if (phase == Phase::streaming || phase == Phase::after_http_error) clean_up();
        phase = Phase::finished;
    }
};

LlmTurn::LlmTurn(LlmTurnArgs args) : impl_(std::make_unique<Impl>(std::move(args))) {}

LlmTurn::~LlmTurn() {
    if (impl_) impl_->close();
}

LlmTurn::LlmTurn(LlmTurn&&) noexcept = default;

LlmTurn& LlmTurn::operator=(LlmTurn&& other) noexcept {
    if (this != &other) {
        if (impl_) impl_->close();
        impl_ = std::move(other.impl_);
    }
    return *this;
}

std::optional<TurnItem> LlmTurn::next() {
    if (!impl_) return std::nullopt;
    return impl_->next();
}

void LlmTurn::close() {
    if (impl_) impl_->close();
}

LlmTurn run_llm_turn(LlmTurnArgs args) { return LlmTurn(std::move(args)); }

}  // namespace orvane::dialog::conversation
