/*
 * Turns a stream of captured frames into one recorded utterance. listen_for_utterance switches the
 * source to listening, takes over audio that was already being captured, and then loops on the
 * calling thread. Each pass waits for a frame, measures its level and appends it to the recording
 * or to a short pre-roll. A voiced frame moves the deadline at which silence ends the utterance.
 * The same pass feeds the transcription hooks, updates the call's diagnostics and tests for an
 * end; a read that brought no frame goes through those tests too, so time counts without audio.
 */
#include "voicebot/listening.h"

#include "voicebot/fixed_text.h"
#include "voicebot/pcm_level.h"

#include "orvane/common/rounding.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>

namespace orvane::voicebot {
namespace {

// A number from the status snapshot (an integer 0 or a real), or none.
std::optional<double> snapshot_number(const nlohmann::ordered_json& snap, const char* key) {
    const auto it = snap.find(key);
    if (it == snap.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

// Whole seconds without decimals, anything else with one.
std::string seconds_text(double seconds) {
    if (seconds == std::floor(seconds)) return fixed_text(seconds, 0);
    return fixed_text(seconds, 1);
}

// Drops the oldest bytes and keeps the newest `keep`; a shorter buffer stays as it is.
void trim_front(std::string& buffer, std::size_t keep) {
    if (buffer.size() > keep) buffer.erase(0, buffer.size() - keep);
}

// How long the next read may wait for a frame: one frame time, but never
// past the end-of-speech deadline, so that the end is found when it falls
// and not up to a frame later, at the first frame after it.
double frame_wait(double frame_timeout, const std::optional<double>& deadline, double now) {
    if (!deadline) return frame_timeout;
    // With 0.005 s left and a frame time of 0.02 the wait is 0.005; a deadline already past gives
    // 0, not a negative wait.
    return std::clamp(*deadline - now, 0.0, frame_timeout);
}

}  // namespace

ListenResult listen_for_utterance(VoiceBotManager& manager, VoiceBotCall& call, UtteranceSource& source,
                                  const ListenHooks& hooks, const ListenOptions& options) {
    const std::function<double()> clock = options.clock ? options.clock : std::function<double()>(monotonic_seconds);
    const std::shared_ptr<RunSignal> stop = manager.run_signal();
    CallAudioPort& port = *call.port;

    const int rate = port.receive_rate() > 0 ? port.receive_rate() : 8000;
    const bool has_audio_obj = port.has_pcm16_reader();
    // Two bytes per PCM16 sample: 8000 Hz gives 16000 bytes per second, hence 3200 bytes of
    // pre-roll and a cap of 480000 bytes.
    const std::size_t bytes_per_second = static_cast<std::size_t>(rate) * 2;
    const auto cfg = manager.config();
    const long threshold = cfg->speechThreshold;
    const double end_silence = cfg->endOfSpeechSeconds;
    // Half the end silence at most, so the pause job can start before the utterance ends: 1.0 s
    // gives 0.3, 0.4 s gives 0.2.
    const double pause_after = std::min(0.3, end_silence / 2.0);

    ListeningStart start = source.switch_to_listening();
    ListenResult result;
    result.was_tx_barge_in = start.triggered_during_tx;
    // An alias of the result, so whatever was recorded is returned whichever way the loop ends.
    std::string& buffer = result.audio;
    std::string pre_roll;
    // Audio of a capture in progress is already part of the utterance; otherwise it is mere
    // lead-in, trimmed like any pre-roll.
    if (start.was_capturing) {
        buffer = std::move(start.audio);
    } else {
        pre_roll = std::move(start.audio);
    }
    const std::size_t pre_roll_bytes = bytes_per_second * 200 / 1000;
    trim_front(pre_roll, pre_roll_bytes);
    const std::size_t cap_bytes = 30 * bytes_per_second;

    double now = clock();
    const double entered_at = now;
    std::optional<double> last_voice, speech_deadline;
    if (start.was_capturing) {
        last_voice = now;
        // The handed-over speech counts as voiced until now, so silence from here on can end it
        // without another voiced frame.
        speech_deadline = now + end_silence;
    }
    bool is_speaking = start.was_capturing;
    double next_debug_log = now;
    std::int64_t max_rms = 0;
    bool pause_submitted = false;
    bool held = false;
    double hold_changed_at = entered_at;

    manager.debug_for_call(call);
    manager.set_audio_phase(call, "listening");
    if (start.was_capturing) {
        manager.add_log("Sprachaufnahme nahtlos übernommen (" + std::to_string(buffer.size()) +
                            " Bytes Vorlauf; Tx-Barge-In=" + (result.was_tx_barge_in ? "True" : "False") + ").",
                        true);
    } else {
        manager.add_log("Audioaufnahme aktiv. Warte auf Sprache (RMS-Schwelle " + std::to_string(threshold) + ").", true);
    }

    while (port.answered() && !stop->is_set()) {
        const std::string pcm_bytes = source.read_frame(frame_wait(options.frame_timeout, speech_deadline, clock()));
        now = clock();
        std::int64_t rms = 0;
        const bool tx_tail = !is_speaking && has_audio_obj && port.is_transmitting_audio(0.25);
        // Until speech has begun, a frame that coincides with the bot's own sending must exceed
        // the higher of both thresholds. Once is_speaking is set the normal one applies again, so
        // quieter speech still extends the recording. bargeInThreshold comes from the current
        // configuration, `threshold` from the one taken at the start.
        const std::int64_t active_threshold =
            tx_tail ? std::max<std::int64_t>(threshold, manager.config()->bargeInThreshold) : threshold;

        if (!pcm_bytes.empty()) {
            rms = calculate_rms(pcm_bytes);
            const bool voiced = rms > active_threshold;
            if (voiced) {
                if (!is_speaking) {
                    // The lead-in goes in ahead of the first voiced frame, which is appended
                    // further down; this keeps a soft onset below the threshold.
                    buffer += pre_roll;
                    pre_roll.clear();
                    manager.add_log("Sprachsignal erkannt (RMS " + std::to_string(rms) + "); Aufnahme gestartet.", true);
                }
                is_speaking = true;
                // The reader hands a frame over once it has been received
                // whole: it ends now, not a frame time later.
                last_voice = now;
                // Each voiced frame restarts the silence count: at 5.0 s with an end silence of
                // 0.8 the deadline becomes 5.8.
                speech_deadline = now + end_silence;
                if (hooks.on_pause != nullptr && pause_submitted) {
                    hooks.on_pause->speech();
                    pause_submitted = false;
                }
            }
            if (is_speaking) {
                // Unvoiced frames are kept as well, so pauses within the utterance retain their
                // length.
                buffer += pcm_bytes;
                if (voiced && hooks.on_partial) {
                    hooks.on_partial(buffer);
                } else if (!voiced && hooks.on_pause != nullptr && !pause_submitted && last_voice &&
                           now - *last_voice >= pause_after) {
                    // Submitted once per pause; the flag clears when a voiced frame reports speech
                    // again. With pause_after 0.3 and the last voice at 5.0, the first unvoiced
                    // frame from 5.3 on triggers it.
                    hooks.on_pause->pause(buffer);
                    pause_submitted = true;
                }
            } else {
                pre_roll += pcm_bytes;
                trim_front(pre_roll, pre_roll_bytes);
            }
        }
        max_rms = std::max(max_rms, rms);

        // Start and end of a hold both restart the dead-line count below.
        if (port.on_hold() != held) {
            held = !held;
            hold_changed_at = now;
        }

        const double recorded =
            orvane::common::round_half_even(static_cast<double>(buffer.size()) / static_cast<double>(bytes_per_second), 2);
        std::optional<double> last_packet_at;
        bool rtp_tracking = false;
        // Writes this pass's values and reads the packet state in the same edit; the dead-line
        // test below relies on what is read here.
        manager.edit_audio_debug(call, [&](AudioDebugRecord& r) {
            r.rms = rms;
            r.threshold = active_threshold;
            r.signal = rms > active_threshold;
            r.speech_deadline = speech_deadline;
            r.recorded_seconds = recorded;
            rtp_tracking = r.rtp_tracking;
            last_packet_at = r.last_packet_at;
        });

        // Due on the first pass, then at most once a second; max_rms is the peak since the
        // previous such line.
        if (now >= next_debug_log) {
            const nlohmann::ordered_json snap = manager.get_audio_debug();
            const auto remaining = snapshot_number(snap, "silence_remaining_seconds");
            const std::string countdown = remaining ? "Sprachende in " + fixed_text(*remaining, 2) + " s" : "warte auf Sprache";
            std::string reception = "nicht instrumentiert";
            if (snap.value("rtp_tracking", false)) {
                const auto age = snapshot_number(snap, "last_packet_age_seconds");
                reception = age ? "letztes Paket vor " + fixed_text(*age, 2) + " s" : "noch kein Paket";
            }
            const std::int64_t packets = snap.value("rtp_packets", std::int64_t{0});
            manager.add_log("Audio live: RTP " + std::to_string(packets) + " Pakete (" + reception + "); RMS " +
                                std::to_string(rms) + ", Maximum " + std::to_string(max_rms) + ", Schwelle " +
                                std::to_string(active_threshold) + "; " + countdown + "; Aufnahme " +
                                fixed_text(snapshot_number(snap, "recorded_seconds").value_or(0.0), 2) + " s.",
                            true);
            next_debug_log = now + 1.0;
            max_rms = 0;
        }

        if (is_speaking && buffer.size() >= cap_bytes) {
            manager.add_log("Aufnahmelimit von 30 Sekunden erreicht; starte Transkription.", true);
            break;
        }
        // Tested after the frame was handled: a voiced frame in this pass has already moved the
        // deadline and keeps the recording going.
        if (speech_deadline && now >= *speech_deadline) {
            manager.add_log("Sprachende erkannt: " + fixed_text(end_silence, 1) + " Sekunden ohne Sprache.", true);
            break;
        }
        // A dead line reads as silence for ever; only counted packets tell.
        if (!is_speaking && rtp_tracking) {
            // The latest of the three events counts: entered at 100, last packet at 150 and hold
            // ended at 220 give 220, so a limit of 300 is reached at 520.
            const double since = std::max({entered_at, last_packet_at.value_or(entered_at), hold_changed_at});
            // The larger value is taken, so a hold is not cut off sooner than a silent line would
            // be.
            const double limit = held ? std::max(options.dead_line_seconds, options.held_line_seconds)
                                      : options.dead_line_seconds;
            if (now - since >= limit) {
                manager.add_log(held ? "Anrufer hält das Gespräch seit " + seconds_text(limit) +
                                           " s ohne RTP-Pakete; Anruf wird beendet."
                                     : "Seit " + seconds_text(limit) + " s keine RTP-Pakete; Anruf wird beendet.");
                result.line_dead = true;
                break;
            }
        }
    }
    return result;
}

}  // namespace orvane::voicebot
