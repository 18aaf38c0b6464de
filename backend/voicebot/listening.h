#pragma once
// Listening for one caller utterance: frame by frame from the call's audio
// reader, a level test on every 20 ms frame decides where the utterance
// begins and where it ends (a stretch of silence after the last voiced
// frame), feeding the running transcription on the way and keeping the
// call's audio diagnostics current.
//
// Listening ends at the end of speech, at 30 s of recording, when the call
// is no longer answered, when the run is stopped, or - while the caller has
// not begun to speak - when the line has been dead (no RTP packet) for the
// configured time: a call whose BYE was lost must not live for ever. A hold
// is no dead line: while the caller holds, the line counts as dead only after
// the much longer hold limit, and after the hold the count starts afresh.
#include "voicebot/call_audio_input.h"
#include "voicebot/voicebot_manager.h"

#include "dialog/transcription/partial_transcription.h"
#include "dialog/transcription/pause_transcription.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace orvane::voicebot {

// What listening needs of the call's audio reader.
class UtteranceSource {
public:
    virtual ~UtteranceSource() = default;
    virtual ListeningStart switch_to_listening() = 0;
    // The next captured frame, waiting at most `timeout`; "" when none came.
    virtual std::string read_frame(double timeout) = 0;
};

// The reader of a real call.
class CallAudioInputSource final : public UtteranceSource {
public:
    explicit CallAudioInputSource(CallAudioInput& input) : input_(input) {}
    ListeningStart switch_to_listening() override { return input_.switch_to_listening(); }
    std::string read_frame(double timeout) override { return input_.read_frame(timeout); }

private:
    CallAudioInput& input_;
};

// The pause transcription as listening drives it.
class PauseSink {
public:
    virtual ~PauseSink() = default;
    virtual void speech() = 0;
    virtual void pause(std::string_view recording) = 0;
};

// The running transcription's pause job.
class PauseTranscriptionSink final : public PauseSink {
public:
    explicit PauseTranscriptionSink(dialog::transcription::PauseTranscription& pause) : pause_(pause) {}
    void speech() override { pause_.speech(); }
    void pause(std::string_view recording) override { pause_.pause(recording); }

private:
    dialog::transcription::PauseTranscription& pause_;
};

struct ListenHooks {
    // Given the growing recording after every voiced frame (the receiver
    // copies what it keeps).
    std::function<void(std::string_view recording)> on_partial;
    PauseSink* on_pause = nullptr;

    // The running transcription of a turn: partial transcripts while the
    // caller speaks, the final one started in a pause. `pause_sink` must
    // outlive the hooks.
    static ListenHooks running(dialog::transcription::PartialTranscription* partial, PauseTranscriptionSink* pause_sink) {
        ListenHooks hooks;
        if (partial != nullptr) hooks.on_partial = [partial](std::string_view recording) { partial->submit(recording); };
        hooks.on_pause = pause_sink;
        return hooks;
    }
};

struct ListenOptions {
    // Monotonic seconds; the manager's diagnostics should use the same clock.
    std::function<double()> clock;
    // Longest wait for the next frame.
    double frame_timeout = 0.02;
    // While waiting for speech: seconds without any RTP packet after which
    // the line counts as dead. Only for calls whose packets are counted.
    double dead_line_seconds = 300.0;
    // The same while the caller holds the call (no RTP is then expected):
    // a caller may hold for long, but a BYE lost meanwhile must still end it.
    double held_line_seconds = 3600.0;
};

struct ListenResult {
    std::string audio;             // the utterance, PCM16 at the call's receive rate
    bool was_tx_barge_in = false;  // it began while the bot was still sending
    bool line_dead = false;        // ended because no RTP arrived for too long
};

// Runs on the call thread until listening has ended. Errors of the reader,
// the hooks or the log end listening and reach the caller.
ListenResult listen_for_utterance(VoiceBotManager& manager, VoiceBotCall& call, UtteranceSource& source,
                                  const ListenHooks& hooks = {}, const ListenOptions& options = {});

}  // namespace orvane::voicebot
