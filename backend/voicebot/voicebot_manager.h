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
#include "voicebot/local_tts_models.h"
#include "voicebot/reply_admission.h"
#include "voicebot/request_records.h"
#include "voicebot/owned_mutex.h"
#include "voicebot/tts_engines.h"
#include "voicebot/voice_library_port.h"
#include "voicebot/run_signal.h"
#include "voicebot/sip_worker.h"
#include "voicebot/speech_engine.h"
#include "voicebot/speech_recognizer.h"
#include "voicebot/voice_library.h"
#include "voicebot/voicebot_config.h"
#include "voicebot/voicebot_log.h"

#include "dialog/transcription/transcription_slot.h"
#include "speech_server/app.h"
#include "tts/frontend/hub_client.h"
#include "tts/frontend/preview_cache.h"
#include "tts/shaping/pcm_bytes.h"
#include "telephony/sip_call.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <condition_variable>
#include <thread>
#include <vector>

namespace orvane::voicebot {

class CalendarSync;
class CalendarSyncPort;
class LlmPrewarmer;
struct VoiceBotCall;

// A start that cannot begin because the last run's worker is still winding
// down after a stop; the caller is told so instead of a start that never
// happens.
class StartRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
inline constexpr const char* kPreviousStopFinishing =
    "Der vorige Stopp des Voice-Bots ist noch nicht abgeschlossen. Bitte in einigen Sekunden erneut starten.";

// One call in the bot's hands: the SIP call (null for a call without one,
// as in tests), its audio port, and its diagnostics record, which the call
// keeps for its whole life (guarded by the manager's diagnostics lock).
struct VoiceBotCall {
    explicit VoiceBotCall(std::shared_ptr<CallAudioPort> audio_port, std::shared_ptr<telephony::SipCall> sip_call = nullptr)
        : sip(std::move(sip_call)), port(std::move(audio_port)) {}
    // A call of the SIP user agent, reached through its own port.
    static std::shared_ptr<VoiceBotCall> of_sip_call(std::shared_ptr<telephony::SipCall> call);

    const std::shared_ptr<telephony::SipCall> sip;
    const std::shared_ptr<CallAudioPort> port;
    // `_voicebot_playback_end`: monotonic seconds at which everything
    // written to the call will have played; 0 before the first write.
    std::atomic<double> playback_end{0.0};

private:
    friend class VoiceBotManager;
    std::shared_ptr<AudioDebugRecord> debug_;
    // One utterance of this call at a time; speaking again from inside an
    // utterance (an `emit` or a cancellation test) throws instead of hanging.
    OwnedMutex speaking_lock_{"Die Wiedergabesperre des Anrufs"};
};

struct VoiceBotManagerOptions {
    // Where log lines are written; standard output when empty.
    VoiceBotLog::WriteLine write_line;
    // The route target of `local_ip` when no PBX host is configured: any
    // routable public address (a UDP connect sends nothing).
    std::string fallback_route_host = "8.8.8.8";
    // Monotonic seconds; `monotonic_seconds` when empty.
    std::function<double()> monotonic;
    // Speaking on a call: the engine (null: the manager's own engine slot),
    // the phrase recordings (null: the manager's own PhraseCache in the
    // preview folder), and one step of a playback
    // wait (empty: blocks up to `seconds` on `interrupt` when given, else on
    // the run's stop signal).
    std::shared_ptr<SpeechEngine> speech_engine;
    std::shared_ptr<PhraseCachePort> phrase_cache;
    std::function<void(double seconds, const InterruptEvent* interrupt, const RunSignal& stop)> playback_wait_step;
    // Speech recognition; the backend passes the speech server's.
    std::shared_ptr<SpeechRecognizer> recognizer;
    // The preview folder (previews, library.json, phrases); empty: the
    // preview cache's default folder.
    std::filesystem::path preview_directory;
    // How the TTS engines are built; members left empty take the engines of
    // this build.
    TtsEngineLoader tts_loader;
    // What the machine offers the engines; members left empty ask this
    // machine.
    TtsPlatform tts_platform;
    // The model hub of downloads and model look-ups; empty: the environment's
    // hub, read at each use.
    std::function<tts::frontend::HubSettings()> hub_settings;
    // The voice library the download refreshes; null: a port that logs that
    // the library is not available yet.
    std::shared_ptr<VoiceLibraryPort> voice_library;
    // Which models are installed, and the voices of one model; empty: the
    // local model store and the voice tables.
    std::function<std::vector<LocalTtsModel>(const tts::frontend::TtsSettings&)> local_models;
    std::function<std::vector<std::string>(const tts::frontend::TtsSettings&)> tts_voices;
    // The SIP worker's phone and start-up services; empty members take the
    // real ones.
    SipWorkerPorts sip_worker;
    // The calendar's sync service; null: the calendar module's own.
    std::shared_ptr<CalendarSyncPort> calendar_sync_port;
    // A call's conversation once it is answered; empty: run_dialog.
    std::function<void(const std::shared_ptr<VoiceBotCall>& call, const std::string& caller_number)> run_dialog;
    // Sends the 200 OK of an incoming call; empty: the call's own answer.
    std::function<void(telephony::SipCall& call)> answer_call;
};

// The model download's texts, read and written whole.
struct TtsDownloadStatus {
    std::string progress;
    std::string error;
};

class VoiceBotManager final : public speech_server::VoiceBotManager {
public:
    explicit VoiceBotManager(VoiceBotManagerOptions options = {});
    // Ends a running model download (its transfer is cancelled) and joins it.
    ~VoiceBotManager() override;
    VoiceBotManager(const VoiceBotManager&) = delete;
    VoiceBotManager& operator=(const VoiceBotManager&) = delete;

    // --- the speech server's start-up hook (voice_library_setup.cpp) ---
    // Configures the library from library.json, or from the defaults when
    // there is none; a bad file is logged and recorded, never thrown.
    void restore_library() override;
    // wait_for_previews over the whole library, stopped by `cancel`.
    bool wait_for_previews(const std::stop_token* cancel = nullptr) override;
    // Recognises call audio with the server's transcription unless the
    // options named a recognizer.
    void use_speech_server(std::shared_ptr<const speech_server::Transcriber> transcriber,
                           std::shared_ptr<speech_server::WhisperEngine> engine) override;
    // The recognizer of the options, else the server's; null when neither.
    std::shared_ptr<SpeechRecognizer> recognizer() const;

    // --- status, as the status route reports it ---
    std::atomic<bool> is_running{false};
    std::atomic<bool> is_starting{false};
    std::atomic<bool> is_downloading_tts{false};
    std::string error_message() const;
    void set_error_message(std::string text);
    // The download's progress and error texts, taken together.
    TtsDownloadStatus download_status() const;
    std::string download_progress() const { return download_status().progress; }
    std::string download_error() const { return download_status().error; }
    // "starting", "running", "error" or "stopped".
    std::string status() const;

    // --- configuration: immutable, replaced whole; read it at each use ---
    std::shared_ptr<const VoiceBotConfigModel> config() const;
    void replace_config(std::shared_ptr<const VoiceBotConfigModel> config);
    // Copy, `edit`, swap, under the configuration lock: readers see the old
    // record or the whole new one, and no start or other edit is lost.
    // `edit` must not call the manager.
    void update_config(const std::function<void(VoiceBotConfigModel&)>& edit);

    // --- voice library ---
    // The installed state of every supported model for `config`'s TTS
    // settings (the local store only), and the voices of `config`'s model.
    std::vector<LocalTtsModel> list_local_models(const tts::frontend::TtsSettings& config) const;
    std::vector<std::string> list_voices(const tts::frontend::TtsSettings& config) const;
    // The preview cache; its worker starts on the first preview request.
    tts::frontend::PreviewCache& previews() const { return *previews_; }
    // A copy of the library's state; its lists are shared and never change.
    VoiceLibraryState library_state() const;
    // Runs `edit` on the state under the library lock, the only place where
    // library.json is written (write_library_file). `edit` replaces lists,
    // never changes them in place, and takes no lock but the preview cache's.
    void edit_library(const std::function<void(VoiceLibraryState&)>& edit);
    // Records `config`'s TTS settings in library.json and prepares the
    // library anew in the background; equal settings without `force` change
    // nothing. std::invalid_argument "Der Beispieltext darf nicht leer
    // sein." for a blank preview text; file errors reach the caller.
    void configure_library(const tts::frontend::TtsSettings& config, bool force = false);
    // Queues the previews of `config`'s model, its selected voice first, and
    // returns their states.
    std::vector<tts::frontend::PreviewJob> prepare_previews(const tts::frontend::TtsSettings& config, bool retry = false);
    // {"models": [{"id", "name", "previews"}...], "errors": [...]}.
    nlohmann::ordered_json library_status() const;
    // Blocks until every preview in scope (the library, or the entries of
    // `config`'s catalogue key) is stored: true; false once `cancel` or
    // `stop` ends the wait (is_starting then false). std::runtime_error
    // "Voice-Bot-Start blockiert: ..." for library errors or failed previews.
    bool wait_for_previews(const std::stop_token* cancel, const RunSignal* stop, const tts::frontend::TtsSettings* config);
    // The bot's first start step: configures the library with the bot's
    // configuration and waits for its model's previews on the run's signal.
    bool wait_for_startup_previews();
    // The last prepare_previews call's configuration and voice list.
    std::shared_ptr<const tts::frontend::TtsSettings> preview_config() const;
    std::vector<std::string> preview_speakers() const;

    // --- previews (voice_preview.cpp) ---
    // The preview cache's synthesis: waits while calls run, picks the engine
    // owner, restarts after a call; tts::shaping::AudioStreamCancelled once the
    // preview is no longer wanted.
    tts::frontend::PreviewAudio generate_preview(const tts::frontend::TtsSettings& config, const std::string& speaker);
    // 200 audio/wav (stretched to ttsSpeed), or 202 {"state", "detail"};
    // speech_server::HttpError 400 / 503.
    speech_server::Response preview_voice(const VoicePreviewRequest& request);
    // The second manager that holds an engine for previews while the bot
    // does not run; null until the first preview needs it.
    std::shared_ptr<VoiceBotManager> preview_manager() const;
    // The second manager, made on first need (it shares this manager's
    // engine seams, hub and preview folder).
    std::shared_ptr<VoiceBotManager> ensure_preview_manager();

    // --- speaking with a chosen model (engine_choice.cpp) ---
    // In one hold of the TTS lock: speaks `text` with the engine loaded for
    // `config`'s model source. This manager serves when it holds an engine
    // and its configuration has that model source; otherwise, with `load`,
    // it takes a copy of `config` as its configuration and loads the engine
    // first (kept for the next call), and without `load` answers nullopt.
    std::optional<SynthesizedAudio> synthesize_with_model(const tts::frontend::TtsSettings& config, bool load,
                                                          const std::string& text,
                                                          const std::optional<std::string>& speaker,
                                                          const std::optional<std::string>& language_code,
                                                          const CancelTest& cancelled,
                                                          std::optional<std::int64_t> max_new_tokens,
                                                          bool fresh_context);
    // Loads the engine for `config`'s model source unless this manager
    // serves it already; check and load in one hold of the TTS lock.
    void load_tts_model_for(const tts::frontend::TtsSettings& config);
    // `text` spoken for the app with `config` (the current configuration
    // when null): its model, voice and language, stretched by its ttsSpeed,
    // as WAV bytes (mono, 16-bit, the engine's rate). The bot's engine when
    // it serves the model, else the second manager's. Errors pass on.
    std::string synthesize_for_app(const std::string& text, std::shared_ptr<const VoiceBotConfigModel> config);

    // At the bot's start: with the preview lock and the TTS lock held, takes
    // the second manager's engine when it serves the bot's model source
    // (true), else drops the second manager (false).
    bool adopt_preview_engine();

    // --- calls in progress ---
    int active_calls() const { return active_calls_.load(); }
    void call_began() { active_calls_.fetch_add(1); }
    void call_ended() { active_calls_.fetch_sub(1); }
    // The SIP user agent's incoming-call callback (incoming_call.cpp):
    // prepares the call's audio, registers it under its Call-ID, answers it
    // and hands it to a call thread of its own. Runs on the user agent's
    // thread and lets nothing escape into it; a call that cannot be prepared
    // or answered is turned away (488 for an unusable offer, else 500).
    void handle_incoming(const std::shared_ptr<telephony::SipCall>& call);
    // The body of a call thread (call_thread.cpp): the dialog, then the
    // clean-up (table entry, count, hang-up while still answered, end line,
    // phase "ended"). Catches every error of the dialog.
    void handle_call(const std::shared_ptr<VoiceBotCall>& call, const std::string& caller_number,
                     const std::string& call_id = {});
    // Starts handle_call on a thread of the call table; the threads of
    // finished calls are joined first.
    void start_call_thread(std::shared_ptr<VoiceBotCall> call, std::string caller_number, std::string call_id);
    // One telephone conversation from the greeting to its end
    // (dialog_loop.cpp); errors of set-up, listening, speaking and the reader
    // reach the caller after the reader is stopped.
    void run_dialog(const std::shared_ptr<VoiceBotCall>& call, const std::string& caller_number);
    // Removes `call`'s entry from the call table (nothing for an empty
    // Call-ID or an entry of another call).
    void forget_call(const std::string& call_id, const VoiceBotCall& call);
    // The Call-IDs of the calls in progress.
    std::vector<std::string> active_call_ids() const;
    // Sets the run's stop signal and joins every call thread.
    void join_call_threads();
    // Call threads not yet joined (finished or running).
    std::size_t call_threads() const;
    // The call pre-warm threads and the calendar sync, one of each.
    LlmPrewarmer& prewarmer();
    CalendarSync& calendar_sync();
    // The one running transcription of the whole manager.
    const std::shared_ptr<dialog::transcription::TranscriptionSlot>& partial_transcription_slot() const {
        return partial_transcription_slot_;
    }

    // --- start and stop (sip_worker.cpp) ---
    // Takes the request unless the bot runs or starts (false: nothing
    // changed, nothing logged); the check and the claim are one step. While
    // the last run's worker still winds down after a stop, throws
    // StartRefused (kPreviousStopFinishing), nothing changed. Checks the TTS model first (its error
    // reaches the caller, nothing changed), then starts the worker thread,
    // which prepares everything a call needs, registers the phone and idles
    // until `stop`. Returns at once.
    bool start(std::shared_ptr<const VoiceBotConfigModel> config);
    bool start(const VoiceBotConfigModel& config) { return start(std::make_shared<const VoiceBotConfigModel>(config)); }
    // Sets the run's stop signal and clears the flags; returns at once. The
    // worker then deregisters the phone within about a second. Nothing when
    // the bot neither runs nor starts (an error status stays).
    void stop();
    // True while a worker thread runs (a start is refused meanwhile).
    bool worker_alive() const { return worker_.alive.load(); }
    // Stops the current run and joins its worker (the phone deregistered).
    void stop_worker();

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
    std::shared_ptr<telephony::SipAudio> prepare_call_audio(VoiceBotCall& call);
    // Detection settings from the current configuration: speech threshold,
    // barge-in threshold, max(2, round(bargeInMinMs / 20)), allowBargeIn.
    DetectionThresholds detection_thresholds() const;
    // The call's audio reader on the current run's signal, wired to the
    // diagnostics and the barge-in report; not started.
    std::unique_ptr<CallAudioInput> make_call_audio_input(const std::shared_ptr<VoiceBotCall>& call);
    // The reader's callbacks for `call`.
    void update_frame_debug(VoiceBotCall& call, long rms, long active_th, bool signal);
    void report_barge_in(VoiceBotCall& call, long rms, long active_th, bool is_tx);

    // --- the TTS engine ---
    // One engine at a time; every load and every synthesis runs under the
    // TTS lock, which is not re-entrant: taking it again on the thread that
    // holds it (an `emit`, a cancellation test or an engine hook that starts
    // a synthesis of this manager) throws std::logic_error at once. A stream
    // of the streaming engine, which serves several at once, lets the lock go
    // once it has its engine and voice; it counts as a use of that engine,
    // the same refusal applies on its thread, and a load or hand-over (with
    // the lock held) waits for every such use to end before the engine goes.
    std::unique_lock<OwnedMutex> hold_tts();
    // Loads the engine the configuration selects, dropping the one held
    // before (see tts_loading.cpp for the steps). The caller holds the TTS
    // lock (std::logic_error otherwise). Errors reach the caller; only a
    // failing streaming engine falls back to the whole-sentence model.
    void load_tts_model();
    // The engine held now, for a look that needs no lock (which kind is
    // loaded); synthesis decides again under the lock.
    LoadedTtsEngine tts_engine() const;
    // Hands the engine over to another manager of the same model, or takes
    // one: both with the TTS lock held (std::logic_error otherwise).
    LoadedTtsEngine take_tts_engine();
    void put_tts_engine(LoadedTtsEngine engine);
    bool mlx_active() const;      // the streaming engine is loaded
    // The loaded streaming engine's speed with one and several utterances at
    // once; null for the other engines and an engine that measured nothing.
    std::shared_ptr<const StreamThroughput> stream_throughput() const;
    // The replies the streaming engine generates for the calls in progress,
    // and those waiting for their turn (reply_admission.h).
    ReplyAdmission& reply_admission() { return reply_admission_; }
    bool orpheus_active() const;  // the Orpheus engine is loaded

    // The voice to hand the engine: `speaker_name`, or the configured
    // ttsSpeaker when none, in canonical form, checked against the engine's
    // voices. std::runtime_error "Kein TTS-Modell geladen." without an
    // engine; std::invalid_argument "Ungültige TTS-Stimme '<v>'.
    // CustomVoice-Stimmen: [...]" for a voice the engine does not offer.
    std::string get_tts_speaker(const std::optional<std::string>& speaker_name = std::nullopt) const;
    // The engine's language name for `language_code`, or for the configured
    // sttLanguage when it is none or empty.
    std::string tts_language(const std::optional<std::string>& language_code = std::nullopt) const;
    static std::string tts_instruction(const std::string& language);
    static tts::shaping::PcmBytes pcm16_audio(const std::vector<Waveform>& waveforms, int sample_rate, int target_rate = 8000) {
        return voicebot::pcm16_audio(waveforms, sample_rate, target_rate);
    }

    // The whole text as one waveform with the loaded engine, under the TTS
    // lock (the caller must not hold it). `fresh_context`: sampled decoding
    // and, on the whole-sentence model, its generation state cleared before
    // and after; false: greedy decoding, nothing cleared. `max_new_tokens`
    // goes to the whole-sentence model only. Cancellation:
    // tts::shaping::AudioStreamCancelled (nesting the engine's own signal).
    SynthesizedAudio synthesize_waveform(const std::string& text, const std::optional<std::string>& speaker = std::nullopt,
                                         const std::optional<std::string>& language_code = std::nullopt,
                                         const CancelTest& cancelled = {},
                                         std::optional<std::int64_t> max_new_tokens = std::nullopt,
                                         bool fresh_context = true);
    // synthesize_waveform, stretched by `speed` (the configured ttsSpeed when
    // none) and converted to PCM16 at `target_rate`.
    tts::shaping::PcmBytes synthesize_audio(const std::string& text, const std::optional<std::string>& speaker = std::nullopt,
                                       const std::optional<std::string>& language_code = std::nullopt,
                                       std::optional<double> speed = std::nullopt, int target_rate = 8000,
                                       const CancelTest& cancelled = {});
    // Clears the whole-sentence model's generation state; nothing for the
    // other engines. The caller holds the TTS lock (std::logic_error
    // otherwise).
    void reset_tts_generation_context();
    // Speaks `text` as PCM16 at `target_rate` through `emit` while it is
    // synthesised, on the calling thread, by the route the loaded engine and
    // its device allow (see tts_streaming.cpp). Throws std::runtime_error
    // "Kein TTS-Modell geladen." without an engine, std::invalid_argument
    // "Text-Streaming wird nur von der Streaming-Engine unterstützt." for a
    // feed another engine cannot read, tts::shaping::AudioStreamCancelled when
    // cancelled while synthesising.
    void stream_synthesize_audio(const TtsText& text, const tts::shaping::PcmSink& emit, const CancelTest& cancelled,
                                 int target_rate = 8000);

    // --- TTS model download ---
    // Checks the request and starts the download on the manager's download
    // thread; returns at once. speech_server::HttpError 400 "Nur unterstützte
    // TTS-Modelle sind herunterladbar." (before anything else), 409 "Ein
    // Modell-Download läuft bereits.", the model folder's
    // std::invalid_argument, and 400 "Download-Ziel ist kein Modellordner:
    // <folder>" for a configured folder that cannot be a model folder; none
    // of them changes a field. `config`: the request's TTS settings, else
    // the manager's.
    void download_tts_model(const std::string& model_id, const tts::frontend::TtsSettings* config = nullptr);

    // --- a recorded utterance ---
    // One detail line of level statistics of exactly the audio handed to
    // recognition; no audio is stored.
    void log_transcription_audio(std::string_view audio, int rate = 8000);
    // In-process recognition with an empty prompt and the engine's default
    // VAD settings; errors pass to the caller.
    std::string transcribe_audio(std::string_view audio, int rate, const std::string& language);

    // --- speaking on a call ---
    struct SpeakOptions {
        bool wait = true;                            // until the line has played it
        const InterruptEvent* interrupt_event = nullptr;  // barge-in: abandon the utterance
        bool discard_after = true;                   // then drop the caller audio heard meanwhile
    };
    // Speaks `text` on the call: a stored phrase, the whole synthesis, or
    // streamed synthesis (always for a feed); the first audio is held back
    // until the pre-roll is buffered (less what is still queued), every later
    // chunk goes to the transmit buffer as it comes, gaps are counted as
    // underruns. Synthesis errors are logged, not thrown; errors of the
    // playback wait and discard reach the caller. One utterance per call at
    // a time (std::logic_error when called again from inside one).
    void speak(VoiceBotCall& call, const TtsText& text, const SpeakOptions& options);
    void speak(VoiceBotCall& call, const TtsText& text) { speak(call, text, SpeakOptions{}); }
    // Seconds of bot audio still queued for the call, never negative.
    double buffered_playback_seconds(VoiceBotCall& call) const;
    // Returns once the queued audio has played (plus a 0.04 s tail), or at
    // once when the call ends, the run stops or `interrupt_event` is set.
    void wait_for_playback(VoiceBotCall& call, const InterruptEvent* interrupt_event = nullptr);
    // Drops the caller audio received since `since` (monotonic seconds).
    void discard_pending_audio(VoiceBotCall& call, double since);
    // Monotonic seconds on the manager's clock.
    double monotonic_now() const { return debug_->now(); }

    // --- the phrase cache (phrase_cache.h) ---
    PhraseCachePort& phrase_cache() const { return *phrase_cache_; }
    // The start-up step before registering: the phrase's recordings at both
    // line rates; errors reach the caller.
    void precache_phrase(const std::string& text) { phrase_cache_->precache_phrase(text); }

private:
    // The diagnostics lock, the clock and the current record, shared with
    // the packet hooks that the media sessions keep.
    struct DebugState {
        std::mutex lock;
        std::function<double()> now;
        std::shared_ptr<AudioDebugRecord> current;
    };
    std::shared_ptr<AudioDebugRecord> record_locked(VoiceBotCall& call);

    // --- TTS internals: all with the TTS lock held ---
    void require_tts_lock(const char* what) const;
    bool serves_locked(const std::string& model_source) const;
    void load_tts_model_for_locked(const tts::frontend::TtsSettings& config);
    void set_tts_engine(LoadedTtsEngine engine);
    void load_orpheus_model(const std::string& model_path);
    std::string speaker_for(const LoadedTtsEngine& engine, const std::optional<std::string>& speaker_name) const;
    SynthesizedAudio synthesize_waveform_locked(const std::string& text, const std::optional<std::string>& speaker,
                                                const std::string& language, const CancelTest& cancelled,
                                                std::optional<std::int64_t> max_new_tokens, bool fresh_context);
    void stream_orpheus_audio(std::unique_lock<OwnedMutex>& hold, const std::shared_ptr<OrpheusTtsEngine>& model,
                              const std::string& text, const tts::shaping::PcmSink& emit, const CancelTest& cancelled,
                              double speed, int target_rate);
    void emit_whole_sentence(std::unique_lock<OwnedMutex>& hold, const char* buffering_line, const std::string& text,
                             const tts::shaping::PcmSink& emit, const CancelTest& cancelled, double speed, int target_rate);
    tts::frontend::HubSettings hub_settings() const;
    // --- voice library internals ---
    void prepare_library(const tts::frontend::TtsSettings& config, long revision, const std::stop_token& stop);
    void start_library_thread(std::shared_ptr<const tts::frontend::TtsSettings> config, long revision);
    struct PreviewOwner;
    PreviewOwner choose_preview_owner(const tts::frontend::TtsSettings& config, bool& retry_now);
    void run_download(const std::string& model_id, const tts::frontend::TtsSettings& download_config,
                      const std::string& destination);

    // --- the SIP worker (sip_worker.cpp) ---
    void worker_loop(const std::shared_ptr<RunSignal>& stop);
    void run_phone(const RunSignal& stop);
    void run_worker_steps(const RunSignal& stop, std::shared_ptr<BotPhone>& phone, bool& registered);
    // With the preview lock and the TTS lock held: the second manager's
    // engine when it serves the bot's model source, else a load of its own.
    void prepare_bot_tts_engine();
    bool adopt_preview_engine_locked();
    void take_incoming_call(const std::shared_ptr<telephony::SipCall>& call);

    const VoiceBotManagerOptions options_;
    const std::shared_ptr<VoiceBotLog> log_;
    const std::shared_ptr<DebugState> debug_;

    mutable std::mutex text_lock_;  // the status texts
    std::string error_message_;
    TtsDownloadStatus download_;

    mutable std::mutex recognizer_lock_;  // server_recognizer_
    std::shared_ptr<SpeechRecognizer> server_recognizer_;

    mutable std::mutex config_lock_;  // the two pointers below
    std::shared_ptr<const VoiceBotConfigModel> config_;
    std::shared_ptr<RunSignal> run_signal_;

    // Shared locks of the bot's later steps, all plain.
    mutable std::mutex calls_lock_;          // the active-call table
    std::map<std::string, std::shared_ptr<VoiceBotCall>> active_calls_by_id_;
    OwnedMutex tts_lock_{"Die TTS-Sperre"};  // every use of the loaded TTS engine
    TtsEngineLoader tts_loader_;
    TtsPlatform tts_platform_;
    // Written with tts_lock_ held, under engine_view_lock_ so that the
    // lock-free looks (tts_engine, mlx_active) read it whole.
    mutable std::mutex engine_view_lock_;
    LoadedTtsEngine tts_engine_;
    // The threads streaming from the streaming engine outside the TTS lock
    // (one entry per stream); entries are added with tts_lock_ held.
    mutable std::mutex streaming_uses_lock_;
    std::condition_variable streaming_uses_ended_;
    std::vector<std::thread::id> streaming_uses_;
    class StreamingUse;
    void await_streaming_uses();
    // Outlives the call threads, whose replies hold its shares.
    ReplyAdmission reply_admission_;
    std::shared_ptr<VoiceLibraryPort> voice_library_;
    std::shared_ptr<PhraseCachePort> phrase_cache_;
    // The download thread: one at a time, joined before the next and at the
    // end; download_cancel_ ends its transfer when the manager goes.
    std::mutex download_thread_lock_;
    std::thread download_thread_;
    std::atomic<bool> download_cancel_{false};
    std::mutex preview_lock_;                // taken before tts_lock_
    const std::shared_ptr<dialog::transcription::TranscriptionSlot> partial_transcription_slot_ =
        std::make_shared<dialog::transcription::TranscriptionSlot>();
    mutable std::mutex library_lock_;        // library_ and library.json; before the preview cache's lock
    VoiceLibraryState library_;
    std::atomic<int> active_calls_{0};
    mutable std::mutex preview_state_lock_;  // the three fields below; takes no other lock
    std::shared_ptr<const tts::frontend::TtsSettings> preview_config_;
    std::vector<std::string> preview_speakers_;
    std::shared_ptr<VoiceBotManager> preview_manager_;
    // Last but one, so that its worker stops before the log it writes to
    // and the second manager it uses go.
    std::unique_ptr<tts::frontend::PreviewCache> previews_;
    // Last: the preparation runs are stopped and joined first, while the
    // cache they queue previews in still exists.
    struct LibraryThread {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex library_threads_lock_;
    std::vector<LibraryThread> library_threads_;
    // The pre-warm threads and the calendar loop: gone before everything
    // they use.
    std::unique_ptr<LlmPrewarmer> prewarmer_;
    std::unique_ptr<CalendarSync> calendar_sync_;
    // The call table's threads; joined first of all (the destructor's first
    // step), while everything a call uses still exists.
    struct CallThread {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    mutable std::mutex call_threads_lock_;
    std::vector<CallThread> call_threads_;
    // The worker thread, joined before the next start and, first of all,
    // when the manager goes (stop_worker, before the call threads).
    struct WorkerSlot {
        std::mutex lock;  // start's check and claim
        std::thread thread;
        std::shared_ptr<RunSignal> run;
        std::atomic<bool> alive{false};
        ~WorkerSlot();
    };
    WorkerSlot worker_;
};

}  // namespace orvane::voicebot
