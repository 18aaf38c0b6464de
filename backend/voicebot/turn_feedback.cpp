/*
 * Carries a reply turn from the wait for the model to the end of playback, and gives the
 * transcription workers their access to the manager. Bridge texts go through the turn's player,
 * which by default speaks through CallFeedback::play. The turn lock decides between the timer
 * thread, the model's stream reader and the call thread when they compete to queue a bridge text.
 * At the end the order matters: the text feed is closed, the player finished, the engine share
 * released, and then the line is waited for.
 */
#include "voicebot/turn_feedback.h"

#include "voicebot/fixed_text.h"

#include "orvane/common/unicode_text.h"

namespace orvane::voicebot {
namespace {

// An exception_ptr gives no direct access to its message, so it is rethrown and caught here. A
// null pointer and an exception not derived from std::exception both end at the fixed text.
std::string message_of(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return "unbekannter Fehler";
}

}  // namespace

CallFeedback::CallFeedback(VoiceBotManager& manager_, std::shared_ptr<VoiceBotCall> call_,
                           const InterruptEvent& interrupt_, int rate_)
    : manager(manager_), call(std::move(call_)), interrupt(interrupt_), rate(rate_) {}

void CallFeedback::set_language(std::string language) {
    std::lock_guard guard(language_lock_);
    language_ = std::move(language);
}

std::string CallFeedback::language() const {
    std::lock_guard guard(language_lock_);
    return language_;
}

std::string CallFeedback::transcribe(const std::string& audio) const {
    // The language is copied out under its lock before recognition starts, so set_language never
    // waits for a running transcription and takes effect with the next one.
    return manager.transcribe_audio(audio, rate, language());
}

void CallFeedback::publish(const std::string& text) const { manager.add_log("Patient (vorläufig): " + text, true); }

void CallFeedback::report_partial_error(const std::exception_ptr& error) const {
    manager.add_log("Teiltranskription fehlgeschlagen: " + message_of(error));
}

void CallFeedback::report_pause_error(const std::exception_ptr& error) const {
    manager.add_log("Vorabtranskription fehlgeschlagen; transkribiere nach Sprachende erneut: " + message_of(error), true);
}

void CallFeedback::play(const TtsText& part) const {
    VoiceBotManager::SpeakOptions options;
    options.wait = false;
    options.interrupt_event = &interrupt;
    options.discard_after = false;
    manager.speak(*call, part, options);
}

// The default callable copies call_, not the parameter, which has been moved from by then; call_
// is declared before player_ and so is already set.
ReplyTurn::ReplyTurn(std::shared_ptr<CallFeedback> call, ReplyTurnOptions options)
    : call_(std::move(call)),
      think_delay_(options.think_delay_seconds),
      player_(options.play ? std::move(options.play)
                           : ReplyPlayer::Play([c = call_](const TtsText& part) { c->play(part); })) {}

ReplyTurn::~ReplyTurn() {
    timer_.cancel();
    // Joined before the members go, because the timer's body uses call_, the turn lock and
    // player_.
    timer_.join();
}

void ReplyTurn::start_think_timer() {
    timer_.start(think_delay_, [this] { play_think_text(); });
}

void ReplyTurn::record_bot_text(const std::string& txt) {
    std::string text = orvane::common::py_strip(txt);
    if (text.empty()) return;
    std::lock_guard guard(turn_lock_);
    spoken_parts_.push_back(std::move(text));
}

std::vector<std::string> ReplyTurn::spoken_parts() const {
    std::lock_guard guard(turn_lock_);
    return spoken_parts_;
}

void ReplyTurn::mark_first_chunk() {
    {
        std::lock_guard guard(turn_lock_);
        // The flag, not the cancel below, keeps out a late think text: a timer body that is
        // already running takes the turn lock in play_bridge and finds the flag set.
        first_chunk_received_ = true;
    }
    timer_.cancel();
}

bool ReplyTurn::first_chunk_received() const {
    std::lock_guard guard(turn_lock_);
    return first_chunk_received_;
}

void ReplyTurn::play_bridge(const std::string& bridge_text, const std::string& reason, bool before_first_chunk) {
    // Held from the checks to the queueing, so that when the timer and a tool start meet, one of
    // them queues its text and the other finds bridge_played_ set.
    std::lock_guard guard(turn_lock_);
    if (before_first_chunk && first_chunk_received_) return;
    if (bridge_played_.load() || text_yielded.load()) return;
    std::string stripped = orvane::common::py_strip(bridge_text);
    if (stripped.empty() || call_->interrupt.is_set()) return;
    bridge_played_.store(true);
    call_->manager.add_log(reason, true);
    // Pushed directly, since record_bot_text would lock the turn lock a second time on the same
    // thread.
    spoken_parts_.push_back(std::move(stripped));
    player_.put(bridge_text);
}

void ReplyTurn::play_think_text() {
    if (!call_->call->port->answered()) return;
    if (call_->manager.run_signal()->is_set()) return;
    if (call_->interrupt.is_set()) return;
    // The text is looked up when the timer fires, not when it was started.
    play_bridge(call_->manager.config()->thinkText, "Lange LLM-Latenz (>1.5s). Spiele Denk-Text ab...", true);
}

void ReplyTurn::on_tool_start(const std::string& tool_name) {
    mark_first_chunk();
    if (tool_name != "check_availability") return;
    // Passes false because mark_first_chunk has just set the flag; with true the wait text would
    // never be queued.
    play_bridge(call_->manager.config()->waitText, "KI sucht im Kalender. Spiele Wartetext ab...", false);
}

void ReplyTurn::play_wait_text(const std::string& reason) {
    play_bridge(call_->manager.config()->waitText, reason, false);
}

void ReplyTurn::hold_share(ReplyAdmission::Share share) { share_ = std::move(share); }

void ReplyTurn::end_share() {
    if (!share_) return;
    const ReplyAdmission::Generated made = share_.generated();
    share_.release();
    // Also keeps the division below from a zero divisor. 6 s of audio made in 3 s logs a factor of
    // 0.5, so values below 1 are faster than real time.
    if (made.audio_seconds <= 0) return;
    call_->manager.add_log("Antwort erzeugt: " + fixed_text(made.audio_seconds) + " s Audio in " +
                               fixed_text(made.seconds) + " s (Echtzeitfaktor " +
                               fixed_text(made.seconds / made.audio_seconds) + ", bis zu " +
                               std::to_string(made.most_streams) + " Antworten zugleich).",
                           true);
}

void ReplyTurn::close_feed() {
    if (!feed) return;
    // Taken out of the member first, so a second call returns at the check above, while this
    // pointer keeps the feed alive for reading its text.
    const std::shared_ptr<tts::qwen::TextFeed> open = std::move(feed);
    feed.reset();
    {
        // The writer closes the feed as it stands when the final commit
        // fails: the engine speaking it holds the synthesis lock until the
        // feed is closed, so it must close on every way out.
        tts::qwen::TextFeedWriter writer(open);
        try {
            writer.close();
        } catch (const std::exception& e) {
            call_->manager.add_log(std::string("Letzter Teil der gestreamten Antwort nicht sprechbar: ") + e.what());
        }
    }
    // Read after the writer is gone, so the last commit is included; when that commit failed, what
    // the feed holds is still recorded.
    const std::string text = orvane::common::py_strip(open->text());
    if (text.empty()) return;
    record_bot_text(text);
    call_->manager.add_log("KI: " + text);
}

void ReplyTurn::finish_reply() {
    if (call_->interrupt.is_set()) {
        // Cancelled before the feed is closed, so that parts still waiting are dropped instead of
        // spoken.
        player_.cancel();
        close_feed();
        player_.finish();
        end_share();
        return;
    }
    // Before finish: a feed being spoken is spoken until it is closed.
    close_feed();
    player_.finish();
    end_share();
    call_->manager.wait_for_playback(*call_->call, &call_->interrupt);
}

}  // namespace orvane::voicebot
