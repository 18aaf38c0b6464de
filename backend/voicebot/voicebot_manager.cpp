/*
 * Holds the voice bot's shared state and hands it to the call, library and speech code.
 * Configurations are immutable snapshots that are swapped whole, so a reader keeps the one it
 * fetched while a newer one takes over. A run starts with begin_run, which installs a fresh stop
 * signal, and ends with end_run, which sets it. Each call carries its own audio debug record,
 * created on first use, and the shared debug state points at the current one. Configuration,
 * texts, library, debug data and recognizer have separate locks.
 */
#include "voicebot/voicebot_manager.h"

#include "voicebot/calendar_sync.h"
#include "voicebot/fixed_text.h"
#include "voicebot/llm_check.h"
#include "voicebot/pcm_level.h"
#include "voicebot/phrase_cache.h"

#include "orvane/common/rounding.h"
#include "orvane/common/unicode_text.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace orvane::voicebot {
namespace {

// The source address the kernel picks towards host:port, or "" without one.
std::string route_source(const std::string& host, long port) {
    // Numeric service and IPv4 only, to match the AF_INET socket and the sockaddr_in below.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (port <= 0 || port > 65535) return {};
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || found == nullptr) return {};
    std::string out;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        // Connecting a UDP socket sends no packet; it only makes the kernel choose a route, and
        // with it the local address that getsockname then reads.
        if (::connect(fd, found->ai_addr, found->ai_addrlen) == 0) {
            sockaddr_in local{};
            socklen_t len = sizeof local;
            if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
                char text[INET_ADDRSTRLEN] = {};
                if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) != nullptr) out = text;
            }
        }
        ::close(fd);
    }
    // Both early returns leave before a list exists, so this one release covers the remaining
    // paths, including a failed socket or connect.
    freeaddrinfo(found);
    return out;
}

}  // namespace

// The port takes its copy of the pointer in a statement of its own before `call` is moved from. In
// a single expression the move could happen first and leave the port with null.
std::shared_ptr<VoiceBotCall> VoiceBotCall::of_sip_call(std::shared_ptr<telephony::SipCall> call) {
    auto port = std::make_shared<SipCallAudioPort>(call);
    return std::make_shared<VoiceBotCall>(std::move(port), std::move(call));
}

// Builds the manager from its options, filling what they leave empty. The parts made with `*this`
// receive a manager still under construction, so the order of the steps below matters.
VoiceBotManager::VoiceBotManager(VoiceBotManagerOptions options)
    : options_(std::move(options)),
      log_(std::make_shared<VoiceBotLog>(options_.write_line)),
      debug_(std::make_shared<DebugState>()),
      config_(std::make_shared<const VoiceBotConfigModel>()),
      run_signal_(std::make_shared<RunSignal>()) {
    debug_->now = options_.monotonic ? options_.monotonic : std::function<double()>(monotonic_seconds);
    // Each engine seam left empty takes this build's engines or this machine.
    const TtsEngineLoader real = real_tts_engine_loader();
    // Loaders are filled one by one, so an option may replace a single engine and keep the real
    // ones for the rest.
    tts_loader_ = options_.tts_loader;
    if (!tts_loader_.load_streaming) tts_loader_.load_streaming = real.load_streaming;
    if (!tts_loader_.load_orpheus) tts_loader_.load_orpheus = real.load_orpheus;
    if (!tts_loader_.load_sentence_qwen) tts_loader_.load_sentence_qwen = real.load_sentence_qwen;
    const TtsPlatform here = TtsPlatform::current();
    tts_platform_ = options_.tts_platform;
    if (!tts_platform_.streaming_available) tts_platform_.streaming_available = here.streaming_available;
    if (!tts_platform_.cuda_available) tts_platform_.cuda_available = here.cuda_available;
    if (!tts_platform_.cuda_bf16_supported) tts_platform_.cuda_bf16_supported = here.cuda_bf16_supported;
    if (!tts_platform_.mps_available) tts_platform_.mps_available = here.mps_available;
    if (!tts_platform_.tts_backend) tts_platform_.tts_backend = here.tts_backend;
    voice_library_ = options_.voice_library ? options_.voice_library : own_voice_library(*this);
    phrase_cache_ = options_.phrase_cache ? options_.phrase_cache
                                          : std::make_shared<PhraseCache>(*this, options_.preview_directory);
    // The generating callback uses the manager through a plain `this`, so it may run only while
    // the manager lives. The log callback shares ownership of the log and does not depend on that.
    previews_ = std::make_unique<tts::frontend::PreviewCache>(
        [this](const tts::frontend::TtsSettings& settings, const std::string& speaker) {
            return generate_preview(settings, speaker);
        },
        [log = log_](const std::string& line) { log->add(line); }, options_.preview_directory);
    prewarmer_ = std::make_unique<LlmPrewarmer>(*this);
    calendar_sync_ = std::make_unique<CalendarSync>(*this, options_.calendar_sync_port);
}

LlmPrewarmer& VoiceBotManager::prewarmer() { return *prewarmer_; }
CalendarSync& VoiceBotManager::calendar_sync() { return *calendar_sync_; }

VoiceLibraryState VoiceBotManager::library_state() const {
    std::lock_guard guard(library_lock_);
    return library_;
}

// `edit` runs with the library lock held: it should be short and must not call library_state() or
// library_status(), which take the same lock.
void VoiceBotManager::edit_library(const std::function<void(VoiceLibraryState&)>& edit) {
    std::lock_guard guard(library_lock_);
    edit(library_);
}

std::string VoiceBotManager::error_message() const {
    std::lock_guard guard(text_lock_);
    return error_message_;
}
void VoiceBotManager::set_error_message(std::string text) {
    std::lock_guard guard(text_lock_);
    error_message_ = std::move(text);
}
TtsDownloadStatus VoiceBotManager::download_status() const {
    std::lock_guard guard(text_lock_);
    return download_;
}

// The order decides when several conditions hold: a starting bot reports "starting" even with the
// running flag set, and an error text shows only when neither flag is set.
std::string VoiceBotManager::status() const {
    if (is_starting.load()) return "starting";
    if (is_running.load()) return "running";
    if (!error_message().empty()) return "error";
    return "stopped";
}

std::shared_ptr<const VoiceBotConfigModel> VoiceBotManager::config() const {
    std::lock_guard guard(config_lock_);
    return config_;
}

// Refusing null keeps config() from returning an empty pointer, which its callers dereference
// without a check.
void VoiceBotManager::replace_config(std::shared_ptr<const VoiceBotConfigModel> config) {
    if (!config) throw std::invalid_argument("Voice-Bot-Konfiguration fehlt.");
    std::lock_guard guard(config_lock_);
    config_ = std::move(config);
}

// Edits a copy and then publishes it, so holders of the earlier snapshot see no change. The lock
// spans copy and swap, so two concurrent edits cannot lose one another. If `edit` throws, the
// current configuration stays.
void VoiceBotManager::update_config(const std::function<void(VoiceBotConfigModel&)>& edit) {
    std::lock_guard guard(config_lock_);
    auto copy = std::make_shared<VoiceBotConfigModel>(*config_);
    edit(*copy);
    config_ = std::move(copy);
}

std::shared_ptr<RunSignal> VoiceBotManager::run_signal() const {
    std::lock_guard guard(config_lock_);
    return run_signal_;
}

// Prepares a run and returns its signal. A null configuration throws before anything has changed.
// The signal is new for each run because the previous one may already be set, and a reused one
// would stop the new run at once.
std::shared_ptr<RunSignal> VoiceBotManager::begin_run(std::shared_ptr<const VoiceBotConfigModel> config) {
    if (!config) throw std::invalid_argument("Voice-Bot-Konfiguration fehlt.");
    auto signal = std::make_shared<RunSignal>();
    {
        std::lock_guard guard(config_lock_);
        config_ = std::move(config);
        run_signal_ = signal;
    }
    set_error_message({});
    {
        std::lock_guard guard(debug_->lock);
        // Drops only the shared pointer to the record; a call that still owns it keeps it.
        debug_->current.reset();
    }
    return signal;
}

void VoiceBotManager::end_run() {
    // The stop is signalled before the flags are cleared, so by the time status() can report
    // "stopped" the run's waiters have been told to end.
    run_signal()->set();
    {
        std::lock_guard guard(debug_->lock);
        // The record stays current and is only reset to idle values, so the debug view can still
        // show the ended run.
        if (auto& r = debug_->current) {
            r->phase = "stopped";
            r->phase_started_at = debug_->now();
            r->rms = 0;
            r->signal = false;
            r->speech_deadline.reset();
        }
    }
    is_running.store(false);
    is_starting.store(false);
}

void VoiceBotManager::add_log(std::string_view message, bool is_advanced) { log_->add(message, is_advanced); }

std::vector<std::string> VoiceBotManager::logs() const { return log_->lines(); }

// Finds the IPv4 address this machine would use towards the SIP host. A blank host falls back to
// the configured route host and port 0 to 5060. Resolving a host name can block the calling
// thread.
std::string VoiceBotManager::local_ip() {
    const auto cfg = config();
    std::string host = orvane::common::py_strip(cfg->sipHost);
    if (host.empty()) host = options_.fallback_route_host;
    const long port = cfg->sipPort == 0 ? 5060 : cfg->sipPort;
    std::string ip = route_source(host, port);
    if (ip.empty()) {
        // The SDP then names loopback and the PBX cannot reach the media.
        add_log("Lokale IP nicht ermittelbar, SIP/RTP nutzt 127.0.0.1.");
        return "127.0.0.1";
    }
    return ip;
}

// The caller must hold the debug lock. Creating a record also reads config(), so the order is
// debug lock, then configuration lock; code holding the configuration lock must not ask for the
// debug lock.
std::shared_ptr<AudioDebugRecord> VoiceBotManager::record_locked(VoiceBotCall& call) {
    if (!call.debug_) {
        auto record = std::make_shared<AudioDebugRecord>();
        record->phase_started_at = debug_->now();
        record->threshold = config()->speechThreshold;
        call.debug_ = std::move(record);
    }
    return call.debug_;
}

// Makes the call's record the one get_audio_debug shows. edit_audio_debug and audio_debug_of also
// create a missing record but leave the current one alone.
std::shared_ptr<AudioDebugRecord> VoiceBotManager::debug_for_call(VoiceBotCall& call) {
    std::lock_guard guard(debug_->lock);
    auto record = record_locked(call);
    debug_->current = record;
    return record;
}

void VoiceBotManager::set_audio_phase(VoiceBotCall& call, std::string_view phase) {
    // Fetched before the lock is taken, because debug_for_call takes the same lock itself.
    const auto record = debug_for_call(call);
    std::lock_guard guard(debug_->lock);
    record->phase = std::string(phase);
    record->phase_started_at = debug_->now();
    record->rms = 0;
    record->signal = false;
    record->speech_deadline.reset();
}

void VoiceBotManager::edit_audio_debug(VoiceBotCall& call, const std::function<void(AudioDebugRecord&)>& edit) {
    std::lock_guard guard(debug_->lock);
    edit(*record_locked(call));
}

AudioDebugRecord VoiceBotManager::audio_debug_of(VoiceBotCall& call) {
    std::lock_guard guard(debug_->lock);
    return *record_locked(call);
}

nlohmann::ordered_json VoiceBotManager::get_audio_debug() const {
    // The copy is made under the lock and the JSON built after it, so formatting does not hold up
    // the per-packet hook.
    std::optional<AudioDebugRecord> copy;
    {
        std::lock_guard guard(debug_->lock);
        if (debug_->current) copy = *debug_->current;
    }
    return audio_debug_snapshot(copy, debug_->now());
}

// Prepares the SIP audio of a call and connects its packet counter and log. A call without a SIP
// connection throws before its debug record is touched.
std::shared_ptr<telephony::SipAudio> VoiceBotManager::prepare_call_audio(VoiceBotCall& call) {
    if (!call.sip) throw std::invalid_argument("Anruf ohne SIP-Verbindung.");
    const std::weak_ptr<AudioDebugRecord> record = debug_for_call(call);
    {
        std::lock_guard guard(debug_->lock);
        // Set before the session exists, so tracking is already marked when the first packet is
        // counted.
        if (auto r = record.lock()) r->rtp_tracking = true;
    }
    // The hook runs on the session's receive thread for every packet; it
    // keeps the lock and the clock alive, the record only weakly.
    std::shared_ptr<DebugState> state = debug_;
    telephony::SipAudio::Received received = [state, record] {
        std::lock_guard guard(state->lock);
        if (auto r = record.lock()) {
            r->rtp_packets += 1;
            r->last_packet_at = state->now();
        }
    };
    std::shared_ptr<VoiceBotLog> log = log_;
    telephony::SipAudio::OnLog on_log = [log](const std::string& message) { log->add(message, true); };
    auto audio = telephony::prepare_call_audio(*call.sip, std::move(received), std::move(on_log));
    add_log("SIP-Audio vorbereitet: Codec " + std::string(telephony::payload_type_name(audio->codec())) + ", Sample-Rate " +
                std::to_string(audio->rate()) + " Hz (16-Bit PCM, dynamische Empfangsdekodierung aktiv).",
            true);
    return audio;
}

DetectionThresholds VoiceBotManager::detection_thresholds() const {
    const auto cfg = config();
    DetectionThresholds out;
    out.speech = cfg->speechThreshold;
    out.barge_in = cfg->bargeInThreshold;
    // Converts milliseconds to 20 ms frames, with at least 2: the default 260 ms gives 13. Ties go
    // to the even number, so 250 ms, which is 12.5 frames, gives 12.
    out.min_frames = std::max<long>(2, static_cast<long>(orvane::common::round_half_even(
                                           static_cast<double>(cfg->bargeInMinMs) / 20.0)));
    out.allow_barge_in = cfg->allowBargeIn;
    return out;
}

// The callbacks hold the call weakly, so they do not prolong its life and do nothing once it is
// gone. Three of them use `this` directly, so the manager must outlive the input. Thresholds are
// read from the current configuration on each request, which lets a changed setting reach a
// running call.
std::unique_ptr<CallAudioInput> VoiceBotManager::make_call_audio_input(const std::shared_ptr<VoiceBotCall>& call) {
    const std::weak_ptr<VoiceBotCall> weak = call;
    return std::make_unique<CallAudioInput>(
        call->port, call->port->receive_rate(), run_signal(), [this] { return detection_thresholds(); },
        [this, weak](long rms, long active_th, bool signal) {
            if (auto c = weak.lock()) update_frame_debug(*c, rms, active_th, signal);
        },
        [this, weak](long rms, long active_th, bool is_tx) {
            if (auto c = weak.lock()) report_barge_in(*c, rms, active_th, is_tx);
        },
        [log = log_, weak](const std::string& error) {
            // A call without its reader is deaf, and packets still arriving
            // keep the dead-line watch quiet: end it.
            log->add("Audioeingang des Anrufs beendet: " + error + "; Anruf wird beendet.");
            if (auto c = weak.lock()) c->port->hang_up();
        });
}

void VoiceBotManager::update_frame_debug(VoiceBotCall& call, long rms, long active_th, bool signal) {
    std::lock_guard guard(debug_->lock);
    AudioDebugRecord& r = *record_locked(call);
    r.rms = rms;
    r.threshold = active_th;
    r.signal = signal;
}

void VoiceBotManager::report_barge_in(VoiceBotCall& call, long rms, long active_th, bool is_tx) {
    const std::string levels = " (RMS " + std::to_string(rms) + " > " + std::to_string(active_th) + ").";
    // Speech during output drops the audio still queued to the caller. Otherwise nothing is
    // playing and the event is only logged.
    if (is_tx) {
        call.port->discard_pcm16_out();
        add_log("Unterbrechung (Barge-In) während Sprachausgabe erkannt" + levels, true);
    } else {
        add_log("Zwischendurch Gesprochenes während Verarbeitung erkannt" + levels, true);
    }
}

// Logs length, level and the share of loud frames of a recording, so a poor transcription can be
// traced to its input. RMS and peak are taken after subtracting the mean, so a constant offset
// does not pass for loudness: samples 100 and 300 give DC 200, RMS 100 and peak 100.
void VoiceBotManager::log_transcription_audio(std::string_view audio, int rate) {
    const std::size_t n = audio.size() / 2;
    std::vector<std::int16_t> samples(n);
    // Copied because the bytes of a string view need not be aligned for 16-bit access; an odd last
    // byte is left out.
    if (n > 0) std::memcpy(samples.data(), audio.data(), n * 2);
    double mean = 0;
    for (std::int16_t s : samples) mean += s;
    if (n > 0) mean /= static_cast<double>(n);
    double squares = 0, peak = 0;
    for (std::int16_t s : samples) {
        const double d = s - mean;
        squares += d * d;
        peak = std::max(peak, std::fabs(d));
    }
    const double rms = n > 0 ? std::sqrt(squares / static_cast<double>(n)) : 0.0;
    const double bytes_per_second = static_cast<double>(rate) * 2.0;
    // Dividing before doubling keeps frames on whole samples: 8000 Hz gives 160 samples or 320
    // bytes, which is 0.02 s. A rate below 50 gives 0, and the loop is skipped because it would
    // not advance.
    const std::size_t frame_bytes = static_cast<std::size_t>(rate / 50) * 2;
    double active = 0;
    for (std::size_t offset = 0; frame_bytes > 0 && offset < audio.size(); offset += frame_bytes) {
        const std::string_view frame = audio.substr(offset, frame_bytes);
        // The last frame may be short or odd; the mask clears the lowest bit of its size, so 321
        // bytes are measured as 320.
        if (calculate_rms(frame.substr(0, frame.size() & ~std::size_t{1})) > config()->speechThreshold) {
            active += static_cast<double>(frame.size()) / bytes_per_second;
        }
    }
    add_log("Whisper-Eingang: " + fixed_text(static_cast<double>(audio.size()) / bytes_per_second, 2) + " s, " +
                std::to_string(rate) + " Hz PCM16 mono; RMS " + fixed_text(rms, 0) + ", Spitze " +
                fixed_text(peak, 0) + ", DC " + fixed_text(mean, 0) + "; " + fixed_text(active, 2) +
                " s über Schwelle " + std::to_string(config()->speechThreshold) + ". Keine Audiodaten gespeichert.",
            true);
}

void VoiceBotManager::use_speech_server(std::shared_ptr<const speech_server::Transcriber> transcriber,
                                        std::shared_ptr<speech_server::WhisperEngine> engine) {
    // Without a transcriber the recognizer set earlier stays in use.
    if (!transcriber) return;
    auto recognizer = std::make_shared<ServerSpeechRecognizer>(std::move(transcriber), std::move(engine));
    std::lock_guard guard(recognizer_lock_);
    server_recognizer_ = std::move(recognizer);
}

// A recognizer from the options wins over the speech server's. The result is null when neither is
// set.
std::shared_ptr<SpeechRecognizer> VoiceBotManager::recognizer() const {
    if (options_.recognizer) return options_.recognizer;
    std::lock_guard guard(recognizer_lock_);
    return server_recognizer_;
}

std::string VoiceBotManager::transcribe_audio(std::string_view audio, int rate, const std::string& language) {
    // The local shared pointer keeps the recognizer alive through the transcription, which runs
    // without the lock, even if use_speech_server replaces it meanwhile.
    const std::shared_ptr<SpeechRecognizer> speech = recognizer();
    if (!speech) throw std::runtime_error("Spracherkennung ist nicht verfügbar.");
    return speech->transcribe_pcm16(audio, rate, language, "");
}

}  // namespace orvane::voicebot
