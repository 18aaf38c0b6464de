#pragma once
// The one object that holds the voice bot's state inside the backend: the
// status flags, the configuration, the run's stop signal, the log, the
// shared locks and the audio diagnostics of the current call; and the call
// side built on them: call audio preparation, the call's audio reader,
// the level log of a recording and its transcription.
//
// Lock order: a call audio reader's lock before the audio-diagnostics lock;
// code holding the diagnostics lock takes no other lock. The preview lock
// comes before the TTS lock where both are held.
#include "voicebot/audio_debug.h"
#include "voicebot/call_audio_input.h"
#include "voicebot/call_audio_port.h"
#include "voicebot/run_signal.h"
#include "voicebot/speech_recognizer.h"
#include "voicebot/voice_library.h"
#include "voicebot/voicebot_config.h"
#include "voicebot/voicebot_log.h"

#include "server/app.h"
#include "tts/brisel/preview_cache.h"
#include "telephony/sip_call.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace parlon {

// One call in the bot's hands: the SIP call (null for a call without one,
// as in tests), its audio port, and its diagnostics record, which the call
// keeps for its whole life (guarded by the manager's diagnostics lock).
struct VoiceBotCall {
    explicit VoiceBotCall(std::shared_ptr<CallAudioPort> audio_port, std::shared_ptr<rillet::SipCall> sip_call = nullptr)
        : sip(std::move(sip_call)), port(std::move(audio_port)) {}
    // A call of the SIP user agent, reached through its own port.
    static std::shared_ptr<VoiceBotCall> of_sip_call(std::shared_ptr<rillet::SipCall> call);

    const std::shared_ptr<rillet::SipCall> sip;
    const std::shared_ptr<CallAudioPort> port;

private:
    friend class VoiceBotManager;
    std::shared_ptr<AudioDebugRecord> debug_;
};

struct VoiceBotManagerOptions {
    // Where log lines are written; standard output when empty.
    VoiceBotLog::WriteLine write_line;
    // The route target of `local_ip` when no PBX host is configured: any
    // routable public address (a UDP connect sends nothing).
    std::string fallback_route_host = "8.8.8.8";
    // Monotonic seconds; `monotonic_seconds` when empty.
    std::function<double()> monotonic;
    // Speech recognition; the backend passes the speech server's.
    std::shared_ptr<SpeechRecognizer> recognizer;
    // The preview folder (previews, library.json, phrases); empty: the
    // preview cache's default folder.
    std::filesystem::path preview_directory;
};

class VoiceBotManager final : public hubrin::VoiceBotManager {
public:
    explicit VoiceBotManager(VoiceBotManagerOptions options = {});
    VoiceBotManager(const VoiceBotManager&) = delete;
    VoiceBotManager& operator=(const VoiceBotManager&) = delete;

    // --- the speech server's start-up hook ---
    // Restoring the stored voice library is not built yet: logs that it is
    // skipped.
    void restore_library() override;
    // No previews are generated yet, so none are outstanding.
    bool wait_for_previews(const std::stop_token* cancel = nullptr) override;

    // --- status, as the status route reports it ---
    std::atomic<bool> is_running{false};
    std::atomic<bool> is_starting{false};
    std::atomic<bool> is_downloading_tts{false};
    std::string error_message() const;
    void set_error_message(std::string text);
    std::string download_progress() const;
    void set_download_progress(std::string text);
    std::string download_error() const;
    void set_download_error(std::string text);
    // "starting", "running", "error" or "stopped".
    std::string status() const;

    // --- configuration: immutable, replaced whole; read it at each use ---
    std::shared_ptr<const VoiceBotConfigModel> config() const;
    void replace_config(std::shared_ptr<const VoiceBotConfigModel> config);

    // --- voice library ---
    // The preview cache; its worker starts on the first preview request.
    brisel::PreviewCache& previews() const { return *previews_; }
    // A copy of the library's state; its lists are shared and never change.
    VoiceLibraryState library_state() const;
    // Runs `edit` on the state under the library lock, the only place where
    // library.json is written (write_library_file). `edit` replaces lists,
    // never changes them in place, and takes no lock but the preview cache's.
    void edit_library(const std::function<void(VoiceLibraryState&)>& edit);

    // --- the run ---
    // The current run's stop signal. Threads of a run keep the one they got.
    std::shared_ptr<RunSignal> run_signal() const;
    // The state side of a start: takes over `config` (not copied), makes a
    // fresh stop signal (returned), empties the error text and forgets the
    // current diagnostics record.
    std::shared_ptr<RunSignal> begin_run(std::shared_ptr<const VoiceBotConfigModel> config);
    // The state side of a stop: sets the run's stop signal, marks the
    // current diagnostics record "stopped" and clears the running flags.
    void end_run();

    // --- log ---
    void add_log(std::string_view message, bool is_advanced = false);
    std::vector<std::string> logs() const;
    // The log itself, for callbacks that may outlive a call's set-up.
    const std::shared_ptr<VoiceBotLog>& log() const { return log_; }

    // The IPv4 address of the interface towards the PBX (`sipHost`, or the
    // fallback target when it is blank; `sipPort`, or 5060 when 0). Never
    // fails: without a route it logs that SIP/RTP uses loopback and returns
    // "127.0.0.1".
    std::string local_ip();

    // --- audio diagnostics ---
    // The call's record, created on first use; it becomes the current one.
    // Takes the diagnostics lock: never call it while holding that lock.
    std::shared_ptr<AudioDebugRecord> debug_for_call(VoiceBotCall& call);
    // A new phase: rms 0, no signal, no speech deadline.
    void set_audio_phase(VoiceBotCall& call, std::string_view phase);
    // Runs `edit` on the call's record under the diagnostics lock; `edit`
    // must take no lock and call nothing of the manager.
    void edit_audio_debug(VoiceBotCall& call, const std::function<void(AudioDebugRecord&)>& edit);
    // A copy of the call's record (created when missing).
    AudioDebugRecord audio_debug_of(VoiceBotCall& call);
    // The status snapshot of the current record.
    nlohmann::ordered_json get_audio_debug() const;

    // --- call audio ---
    // Switches the call to the PCM16 path before it is answered: RTP
    // tracking on, a packet hook that counts packets (holding the record
    // weakly), the session's lines as detail lines, and a summary line.
    // Errors pass to the caller (no usable codec: std::invalid_argument).
    std::shared_ptr<rillet::SipAudio> prepare_call_audio(VoiceBotCall& call);
    // Detection settings from the current configuration: speech threshold,
    // barge-in threshold, max(2, round(bargeInMinMs / 20)), allowBargeIn.
    DetectionThresholds detection_thresholds() const;
    // The call's audio reader on the current run's signal, wired to the
    // diagnostics and the barge-in report; not started.
    std::unique_ptr<CallAudioInput> make_call_audio_input(const std::shared_ptr<VoiceBotCall>& call);
    // The reader's callbacks for `call`.
    void update_frame_debug(VoiceBotCall& call, long rms, long active_th, bool signal);
    void report_barge_in(VoiceBotCall& call, long rms, long active_th, bool is_tx);

    // --- a recorded utterance ---
    // One detail line of level statistics of exactly the audio handed to
    // recognition; no audio is stored.
    void log_transcription_audio(std::string_view audio, int rate = 8000);
    // In-process recognition with an empty prompt and the engine's default
    // VAD settings; errors pass to the caller.
    std::string transcribe_audio(std::string_view audio, int rate, const std::string& language);

private:
    // The diagnostics lock, the clock and the current record, shared with
    // the packet hooks that the media sessions keep.
    struct DebugState {
        std::mutex lock;
        std::function<double()> now;
        std::shared_ptr<AudioDebugRecord> current;
    };
    std::shared_ptr<AudioDebugRecord> record_locked(VoiceBotCall& call);

    const VoiceBotManagerOptions options_;
    const std::shared_ptr<VoiceBotLog> log_;
    const std::shared_ptr<DebugState> debug_;

    mutable std::mutex text_lock_;  // the status texts
    std::string error_message_;
    std::string download_progress_;
    std::string download_error_;

    mutable std::mutex config_lock_;  // the two pointers below
    std::shared_ptr<const VoiceBotConfigModel> config_;
    std::shared_ptr<RunSignal> run_signal_;

    // Shared locks of the bot's later steps, all plain.
    std::mutex sync_lock_;                   // one calendar sync at a time
    std::mutex playback_lock_;               // utterances strictly sequential
    std::mutex calls_lock_;                  // the active-call table
    std::mutex tts_lock_;                    // every use of the loaded TTS engine
    std::mutex preview_lock_;                // taken before tts_lock_
    std::mutex partial_transcription_slot_;  // one running transcription per manager
    mutable std::mutex library_lock_;        // library_ and library.json; before the preview cache's lock
    VoiceLibraryState library_;
    std::atomic<int> active_calls_{0};
    // Last, so that its worker stops before the log it writes to goes.
    std::unique_ptr<brisel::PreviewCache> previews_;
};

}  // namespace parlon
