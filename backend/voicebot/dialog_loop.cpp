// One telephone conversation: the call's calendar, system instruction and
// history, its audio reader, the greeting, and then turns while the call is
// connected: listen, take the pause transcript or transcribe, drop empty
// results and echoes, record the caller's words and let the reply turn
// answer. The history is one list, shared by reference with the reply turn
// and the language-model step.
#include "voicebot/voicebot_manager.h"

#include "voicebot/calendar_sync.h"
#include "voicebot/echo_filter.h"
#include "voicebot/listening.h"
#include "voicebot/llm_check.h"
#include "voicebot/reply_speech.h"
#include "voicebot/reply_turn.h"
#include "voicebot/scope_exit.h"
#include "voicebot/turn_feedback.h"

#include "calendar/calendar_manager.h"
#include "dialog/conversation/system_instruction.h"
#include "dialog/transcription/partial_transcription.h"
#include "dialog/transcription/pause_transcription.h"
#include "orvane/common/unicode_text.h"

#include <algorithm>
#include <cstdio>
#include <optional>

namespace orvane::voicebot {
namespace {

constexpr const char* kRecognitionDown = "Entschuldigung, die Spracherkennung ist gerade nicht erreichbar.";
constexpr const char* kNotUnderstood = "Ich konnte Sie leider nicht verstehen. Bitte wiederholen Sie Ihre Anfrage.";

// Fixed to two decimals for the log: 1.234 becomes "1.23 s".
std::string seconds_text(double seconds) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f s", seconds);
    return buf;
}

}  // namespace

// Blocks until the conversation is over. It returns early when the line is no longer answered
// after the greeting or when a reply turn hangs up; otherwise the loop ends on a dead line, an
// ended call or the stop signal.
void VoiceBotManager::run_dialog(const std::shared_ptr<VoiceBotCall>& call, const std::string& caller_number) {
    // The stop signal of the run the call began in, kept for the whole call.
    const std::shared_ptr<RunSignal> stop = run_signal();
    CallAudioPort& line = *call->port;
    // One snapshot serves the calendar, the system instruction and the greeting, so a
    // configuration change during the call does not touch them. Only the recognition language is
    // read again for each turn.
    const auto cfg = config();

    // The slot length is clamped before it is narrowed to int: 0 becomes 5 and 600 becomes 120
    // minutes.
    auto cal_manager = std::make_shared<const calendar::CalendarManager>(
        cfg->appointmentDbPath, static_cast<int>(std::clamp<long>(cfg->slotDurationMinutes, 5, 120)),
        cfg->openingHours);
    const std::string system_instruction = dialog::conversation::build_system_instruction(cfg->systemPrompt, cal_manager.get());
    dialog::conversation::Json history = dialog::conversation::Json::array();
    // The system message has to be the first entry, because the prewarmer below is given
    // history.front().
    history.push_back(dialog::conversation::Json{{"role", "system"}, {"content", system_instruction}});
    const int rate = line.receive_rate();
    debug_for_call(*call);
    // Lives across all turns: it carries the bot's last spoken text for the echo filter and the
    // mark that the caller's last words are still unanswered.
    ReplyTurnState state;

    const std::unique_ptr<CallAudioInput> audio_input = make_call_audio_input(call);
    audio_input->start();
    // From here on every way out stops the reader.
    ScopeExit stop_reader([&audio_input] { audio_input->stop(); },
                          [this](std::exception_ptr) { add_log("Audioeingang konnte nicht gestoppt werden.", true); });
    // A reference into the reader, so it is valid only while audio_input lives. The same event
    // goes to the feedback and to every speak call here, and the loop tests it before talking over
    // the caller.
    InterruptEvent& interrupt = audio_input->interrupt_event();
    const auto feedback = std::make_shared<CallFeedback>(*this, call, interrupt, rate);
    CallReplySpeaker speaker(feedback);
    // For fixed notices only. They are spoken but not added to the history, so the language model
    // does not see them as its own answers.
    const auto say = [&](const char* text) {
        speak(*call, TtsText(std::string(text)), SpeakOptions{true, &interrupt, false});
    };

    const std::string greeting = orvane::common::py_strip(cfg->greetingText);
    // Gets an array of its own holding just the system message, so the entries added to the
    // history later do not reach it. It starts before the greeting is spoken and also when there
    // is none.
    prewarmer().start(dialog::conversation::Json::array({history.front()}));
    if (!greeting.empty()) {
        history.push_back(dialog::conversation::Json{{"role", "assistant"}, {"content", greeting}});
        audio_input->start_monitoring(true);
        add_log("KI: " + greeting);
        speak(*call, TtsText(greeting), SpeakOptions{true, &interrupt, false});
        // The first utterance is compared with the greeting, which may come back through the line.
        state.last_bot_spoken = greeting;
    }
    add_log("Begrüßung beendet. Gehe in Empfangsschleife. Call-Status: " + line.state_name(), true);
    // The call can end while the greeting plays, so its state is tested before the first turn. The
    // return still stops the reader through the scope guard.
    if (!line.answered()) {
        add_log("Abbruch: Anruf-Status ist " + line.state_name() +
                    " statt ANSWERED (Die Telefonanlage hat den Anruf beendet oder abgelehnt).",
                true);
        return;
    }
    state.pending_unanswered_user = false;

    ReplyRunOptions reply_options;
    reply_options.clock = [this] { return monotonic_now(); };
    // Captures the shared pointer by value, so the call stays alive as long as this callback does.
    reply_options.hang_up = [call] { call->port->hang_up(); };
    ListenOptions listen_options;
    listen_options.clock = [this] { return monotonic_now(); };

    // Both conditions are tested between turns only; a stop signal set during a turn takes effect
    // here once that turn has come back.
    while (line.answered() && !stop->is_set()) {
        const std::string language = config()->sttLanguage;
        feedback->set_language(language);
        // Fresh per turn, so that no result of an earlier turn reaches this one.
        dialog::transcription::PartialTranscriptionOptions partial_options;
        partial_options.sample_rate = rate;
        // The callbacks hold the feedback by shared pointer, so it cannot vanish while one of them
        // still exists.
        dialog::transcription::PartialTranscription partial([feedback](const std::string& audio) { return feedback->transcribe(audio); },
                                              [feedback](const std::string& text) { feedback->publish(text); },
                                              [feedback](std::exception_ptr e) { feedback->report_partial_error(e); },
                                              partial_transcription_slot_, partial_options);
        dialog::transcription::PauseTranscription pause([feedback](const std::string& audio) { return feedback->transcribe(audio); },
                                          [feedback](std::exception_ptr e) { feedback->report_pause_error(e); });
        ListenResult heard;
        {
            // Closes the partial transcription on every way out of listening, exceptions included,
            // before the final text is chosen. The pause transcription stays outside this block
            // because its result is read later.
            ScopeExit close_partial([&partial] { partial.close(); });
            PauseTranscriptionSink pause_sink(pause);
            CallAudioInputSource source(*audio_input);
            heard = listen_for_utterance(*this, *call, source, ListenHooks::running(&partial, &pause_sink),
                                         listen_options);
        }
        // A line without RTP for so long has lost its BYE: the call thread
        // hangs it up.
        if (heard.line_dead) break;
        // The limit compares bytes with the sample rate: at a rate of 8000, anything under 8000
        // bytes is dropped without a transcription and the bot listens again, unless the call has
        // ended.
        if (heard.audio.size() < static_cast<std::size_t>(rate)) {
            if (!line.answered()) break;
            continue;
        }

        // Monitoring runs during the transcription, so the interrupt tests below can tell that the
        // caller has gone on speaking.
        audio_input->start_monitoring(true);
        add_log("Spracheingabe aufgenommen (" + std::to_string(heard.audio.size()) + " Bytes). Transkribiere...", true);
        log_transcription_audio(heard.audio, rate);
        const double processing_started = monotonic_now();
        set_audio_phase(*call, "transcribing");

        std::string text;
        try {
            // An empty string from the pause still counts as a result: it is not transcribed a
            // second time but ends in the "not understood" branch. Only a missing result leads to
            // transcribing the whole recording. Both ways can throw, hence the shared try block.
            std::optional<std::string> ready = pause.result();
            const bool prepared = ready.has_value();
            text = prepared ? std::move(*ready) : transcribe_audio(heard.audio, rate, language);
            add_log("Transkription abgeschlossen nach " + seconds_text(monotonic_now() - processing_started) +
                        (prepared ? " (bereits in der Sprechpause erstellt)" : "") + ".",
                    true);
        } catch (const std::exception& e) {
            add_log(std::string("Transkriptionsfehler: ") + e.what());
            // A caller who is already speaking again is not interrupted with an apology; the loop
            // just listens on.
            if (!interrupt.is_set()) say(kRecognitionDown);
            continue;
        }

        if (orvane::common::py_strip(text).empty()) {
            add_log("Spracherkennung lieferte leeren Text; keine Patienteneingabe an die KI übergeben.", true);
            if (!interrupt.is_set()) say(kNotUnderstood);
            continue;
        }
        // Only speech that began over the bot's own audio can be its echo.
        if (heard.was_tx_barge_in && is_probable_echo(text, state.last_bot_spoken)) {
            // The rejected text never enters the history, and a pending mark from an earlier turn
            // stays set for the next real utterance.
            add_log("[Echo-Filter] Transkript als Echo der Bot-Ausgabe verworfen (" + text + ").", true);
            continue;
        }
        add_log("Patient: " + text);

        // Joins a follow-up to the unanswered entry: "Ich brauche einen Termin" and then "am
        // Montag" become one user message instead of two in a row. The role is checked too, so
        // that text is never appended to a system or assistant entry.
        if (state.pending_unanswered_user && !history.empty() && history.back().is_object() &&
            history.back().value("role", std::string()) == "user") {
            dialog::conversation::Json& last = history.back();
            const std::string before = last.contains("content") && last["content"].is_string()
                                           ? last["content"].get<std::string>()
                                           : std::string();
            last["content"] = before + " " + text;
        } else {
            history.push_back(dialog::conversation::Json{{"role", "user"}, {"content", text}});
        }

        if (interrupt.is_set()) {
            // The caller went on while the bot transcribed: both parts are
            // answered at once, after the next utterance.
            add_log("Anrufer spricht bereits weiter; erfasse Nachtrag vor der KI-Antwort.", true);
            state.pending_unanswered_user = true;
            continue;
        }

        // Initialised by position, so the order must match the members of ReplyTurnContext. It is
        // built anew for each turn, while history, state and speaker live on outside the loop.
        ReplyTurnContext context{*this,
                                 *call,
                                 *audio_input,
                                 speaker,
                                 history,
                                 cal_manager,
                                 caller_number,
                                 [this] { return calendar_sync().sync_caldav_now(); }};
        // Any outcome other than hung_up goes back to the loop condition and listens for the next
        // utterance.
        if (run_reply_turn(context, state, reply_options) == ReplyOutcome::hung_up) return;
    }
}

}  // namespace orvane::voicebot
