#include "voicebot/reply_turn.h"

#include "voicebot/fixed_text.h"
#include "voicebot/pcm_level.h"
#include "voicebot/scope_exit.h"

#include "orvane/common/unicode_text.h"

#include <cstdio>
#include <exception>

namespace orvane::voicebot {
namespace {

bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

ReplyPairs start_llm_turn(dialog::conversation::LlmTurnArgs args) {
    auto turn = std::make_shared<dialog::conversation::LlmTurn>(dialog::conversation::run_llm_turn(std::move(args)));
    return [turn] { return turn->next(); };
}

bool is_timeout(const std::exception& e) {
    const auto* http = dynamic_cast<const dialog::conversation::LlmHttpError*>(&e);
    return http != nullptr && http->kind() == dialog::conversation::LlmHttpError::Kind::timeout;
}

// An answer the caller cut into is marked once, so that the model knows it
// was not heard to its end.
void mark_interrupted_answer(dialog::conversation::Json& history) {
    if (!history.is_array() || history.empty()) return;
    dialog::conversation::Json& last = history.back();
    if (!last.is_object() || last.value("role", std::string()) != "assistant") return;
    const auto it = last.find("content");
    const std::string content = it != last.end() && it->is_string() ? it->get<std::string>() : std::string();
    if (content.empty()) return;
    const std::string suffix = dialog::conversation::kCutOffSuffix;
    if (ends_with(content, "[vom Anrufer unterbrochen]")) return;
    last["content"] = content + suffix;
}

constexpr const char* kBusyBridgeReason = "Sprachausgabe ausgelastet. Spiele Wartetext ab...";

std::string speed_of(const ReplyPlan& plan) {
    return "Echtzeitfaktor " + (plan.real_time_factor ? fixed_text(*plan.real_time_factor) : std::string("?")) +
           " bei " + std::to_string(plan.streams) + " Antworten zugleich";
}

// How this reply goes beside the other calls' replies: streamed, sentence
// by sentence after the wait text, or, when the engine cannot take it now,
// after the wait text and its turn. A wait that ends without a turn (the caller cut in, hung up,
// or the bot stops) leaves the reply to end as a cut-in does.
ReplyPath take_engine_share(const ReplyTurnContext& ctx, ReplyFeedback& reply, const InterruptEvent& interrupt,
                            const RunSignal& stop, const std::function<double()>& clock) {
    VoiceBotManager& manager = ctx.manager;
    if (!ctx.speaker.streaming_engine_active()) return ReplyPath::sentences;
    const std::shared_ptr<const StreamThroughput> speed = ctx.speaker.throughput();
    ReplyAdmission& admission = manager.reply_admission();
    ReplyAdmission::Admission a = admission.admit(ctx.call, speed.get());
    if (a.plan.path == ReplyPath::wait) {
        manager.add_log("Sprachausgabe ausgelastet (" + speed_of(a.plan) + "): Antwort wartet, bis eine andere erzeugt ist.");
        reply.play_wait_text(kBusyBridgeReason);
        const double since = clock();
        a = admission.await_turn(ctx.call, speed.get(), [&] {
            return interrupt.is_set() || !ctx.call.port->answered() || stop.is_set();
        });
        if (!a.share) return ReplyPath::sentences;
        manager.add_log("Antwort startet nach " + fixed_text(clock() - since) + " s Wartezeit.", true);
    }
    if (a.plan.path == ReplyPath::sentences) {
        manager.add_log("Antwort wird satzweise vorbereitet (" + speed_of(a.plan) + ").", true);
        // Its first words come only once the long pre-roll is made: the wait
        // text (once a turn) bridges it, and counts towards that pre-roll.
        reply.play_wait_text(kBusyBridgeReason);
    }
    reply.hold_share(std::move(a.share));
    return a.plan.path;
}

}  // namespace

ReplyOutcome run_reply_turn(const ReplyTurnContext& ctx, ReplyTurnState& state, const ReplyRunOptions& options) {
    VoiceBotManager& manager = ctx.manager;
    const std::function<double()> clock = options.clock ? options.clock : std::function<double()>(monotonic_seconds);
    const std::shared_ptr<RunSignal> stop = manager.run_signal();
    InterruptEvent& interrupt = ctx.audio_input.interrupt_event();

    manager.add_log("Generiere Antwort (LLM mit Kalender-Tools)...", true);
    manager.set_audio_phase(ctx.call, "thinking");
    const double llm_started = clock();
    std::unique_ptr<ReplyFeedback> reply = ctx.speaker.begin_reply();
    // An open feed stalls every later synthesis, so it is closed on every
    // way out of the turn, errors included.
    ScopeExit clean_up(
        [&reply] {
            reply->mark_first_chunk();
            reply->cancel_player();
            reply->close_feed();
            reply->finish_player();
        },
        [&manager](std::exception_ptr error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                manager.add_log(std::string("Aufräumen der Antwort fehlgeschlagen: ") + e.what(), true);
            } catch (...) {
            }
        });
    // Only the streaming engine can speak a text while it is still written,
    // and only a reply it can keep ahead of playback is streamed.
    const ReplyPath path = take_engine_share(ctx, *reply, interrupt, *stop, clock);
    const bool incremental = path == ReplyPath::stream && manager.config()->streamReplies;
    reply->start_think_timer();
    state.pending_unanswered_user = true;

    try {
        const auto cfg = manager.config();
        dialog::conversation::LlmTurnArgs args;
        args.llm_url = cfg->llmUrl;
        args.llm_model = cfg->llmModel;
        args.llm_temperature = cfg->llmTemperature;
        args.history = &ctx.history;
        args.cal_manager = ctx.cal_manager;
        args.caller_number = ctx.caller_number;
        const std::shared_ptr<VoiceBotLog> log = manager.log();
        args.log_fn = [log](const std::string& line, bool detail) { log->add(line, detail); };
        args.cal_sync_fn = ctx.cal_sync_fn;
        ReplyFeedback* feedback = reply.get();
        args.on_tool_start = [feedback](const std::string& tool_name) { feedback->on_tool_start(tool_name); };
        args.incremental = incremental;
        args.cancel_event = [&interrupt] { return interrupt.is_set(); };
        args.limits = options.limits;
        args.threads = options.threads;
        ReplyPairs pairs = options.start_turn ? options.start_turn(std::move(args)) : start_llm_turn(std::move(args));

        while (std::optional<dialog::conversation::TurnItem> item = pairs()) {
            reply->mark_first_chunk();
            if (!ctx.call.port->answered() || stop->is_set()) break;
            // A booking's outcome is final: the caller who spoke meanwhile
            // still hears the goodbye, and the call ends as booked.
            if (interrupt.is_set() && item->kind != dialog::conversation::TurnItemKind::hangup) break;
            switch (item->kind) {
                case dialog::conversation::TurnItemKind::delta: {
                    reply->set_text_yielded();
                    state.pending_unanswered_user = false;
                    std::shared_ptr<tts::qwen::TextFeed>& feed = reply->feed();
                    if (!feed) {
                        feed = ctx.speaker.new_feed();
                        reply->put(feed);
                    }
                    feed->push(item->text);
                    break;
                }
                case dialog::conversation::TurnItemKind::end:
                    reply->close_feed();
                    break;
                case dialog::conversation::TurnItemKind::text:
                    reply->set_text_yielded();
                    state.pending_unanswered_user = false;
                    reply->close_feed();
                    reply->record_bot_text(item->text);
                    manager.add_log("KI: " + item->text);
                    reply->put(item->text);
                    break;
                case dialog::conversation::TurnItemKind::hangup: {
                    state.pending_unanswered_user = false;
                    // The confirmation the model has produced is heard to its
                    // end. A turn that queued nothing to say has nothing on the
                    // line to wait for (the wait would only add its fixed
                    // tail): the goodbye follows the booking at once.
                    reply->close_feed();
                    if (reply->spoken_parts().empty()) {
                        reply->finish_player();
                    } else {
                        reply->finish_reply();
                    }
                    ctx.audio_input.start_monitoring(false);
                    const std::string success = manager.config()->successText;
                    if (!orvane::common::py_strip(success).empty()) {
                        manager.add_log("KI: " + success);
                        ctx.speaker.speak(success, nullptr);
                    }
                    try {
                        if (options.hang_up) {
                            options.hang_up();
                        } else if (ctx.call.sip) {
                            ctx.call.sip->hangup();
                        }
                    } catch (...) {
                        // The call ends either way; a lost BYE is the SIP layer's to retry.
                    }
                    return ReplyOutcome::hung_up;
                }
            }
        }

        reply->finish_reply();
        const std::vector<std::string> parts = reply->spoken_parts();
        if (!parts.empty()) {
            std::string joined;
            for (const std::string& p : parts) joined += (joined.empty() ? "" : " ") + p;
            state.last_bot_spoken = joined;
        }
        if (!interrupt.is_set()) {
            manager.add_log("LLM-Antwort vollständig gesprochen nach " + fixed_text(clock() - llm_started) + " s.", true);
        } else {
            if (!state.pending_unanswered_user) mark_interrupted_answer(ctx.history);
            manager.add_log("Antwort nach " + fixed_text(clock() - llm_started) + " s durch Anrufer unterbrochen.", true);
        }
    } catch (const std::exception& e) {
        reply->mark_first_chunk();
        manager.add_log(std::string("Antwortgenerierung fehlgeschlagen: ") + e.what());
        const std::string error_reply = is_timeout(e) ? kTimeoutReply : kUnreachableReply;
        ctx.history.push_back(dialog::conversation::Json{{"role", "assistant"}, {"content", error_reply}});
        reply->finish_reply();
        manager.add_log("KI: " + error_reply);
        ctx.speaker.speak(error_reply, &interrupt);
        state.pending_unanswered_user = false;
        state.last_bot_spoken = error_reply;
    }
    return ReplyOutcome::next_turn;
}

}  // namespace orvane::voicebot
