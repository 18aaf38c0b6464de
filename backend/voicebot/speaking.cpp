// Speaking one text on a call. The order of the steps matters to the
// callers: the phase goes to "synthesizing" when the call's speaking lock is
// taken and to "playing" with every write; a barge-in empties the transmit
// buffer and returns without waiting; everything written outside a
// cancellation stays queued and plays.
#include "voicebot/voicebot_manager.h"

#include "voicebot/error_report.h"
#include "voicebot/fixed_text.h"
#include "voicebot/throw_trace.h"

#include "orvane/common/unicode_text.h"
#include "tts/shaping/audio_stream_cancelled.h"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace orvane::voicebot {
namespace {

constexpr double kUnderrunGap = 0.04;  // a later chunk this much past the end of playback is a gap
constexpr const char* kUnderrunHint =
    "Hinweis: TTS-Streaming-Unterlauf erkannt (Audio stockt). Falls die Stimme abgehackt klingt, bitte unter "
    "'Sprachausgabe (TTS)' 'Frühe Sprachausgabe' deaktivieren.";

// The manager's own engine slot as speaking sees it.
class SlotSpeechEngine final : public SpeechEngine {
public:
    explicit SlotSpeechEngine(VoiceBotManager& manager) : manager_(manager) {}
    bool low_latency() const override { return manager_.mlx_active(); }
    std::shared_ptr<const StreamThroughput> throughput() const override { return manager_.stream_throughput(); }
    tts::shaping::PcmBytes synthesize(const std::string& text, int target_rate, const CancelTest& cancelled) override {
        return manager_.synthesize_audio(text, std::nullopt, std::nullopt, std::nullopt, target_rate, cancelled);
    }
    void stream(const TtsText& text, const tts::shaping::PcmSink& emit, const CancelTest& cancelled,
                int target_rate) override {
        manager_.stream_synthesize_audio(text, emit, cancelled, target_rate);
    }

private:
    VoiceBotManager& manager_;
};

// The phrase recording of `text`, or "" when there is none or it cannot be
// read: speaking then synthesises the text.
std::string cached_phrase(PhraseCachePort& cache, const std::string& text, int rate) {
    try {
        const std::filesystem::path path = cache.cache_file_path(text, rate);
        if (path.empty() || !std::filesystem::is_regular_file(path)) return {};
        std::ifstream in(path, std::ios::binary);
        if (!in) return {};
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad()) return {};
        return bytes;
    } catch (...) {
        return {};
    }
}

// The state of one utterance, shared by the cancellation test, `emit` and
// the write of a chunk. All three run on the speaking thread; `cancelled`
// also runs under the engine's and the feed's locks, so it only reads flags.
struct Utterance {
    VoiceBotManager& manager;
    VoiceBotCall& call;
    CallAudioPort& port;
    const std::shared_ptr<RunSignal> stop;
    const InterruptEvent* interrupt;

    double started = 0;
    bool pcm16 = false;
    double bytes_per_second = 8000;
    double playback_end = 0;
    std::string pre_roll;
    std::size_t min_pre_roll = 0;
    std::size_t total_bytes = 0;
    int underruns = 0;
    double underrun_seconds = 0;
    bool playback_begun = false;
    bool hint_logged = false;

    bool cancelled() const {
        return !port.answered() || stop->is_set() || (interrupt != nullptr && interrupt->is_set());
    }

    void emit(std::string_view chunk) {
        if (cancelled()) throw tts::shaping::AudioStreamCancelled();
        std::string held;
        if (!playback_begun) {
            pre_roll.append(chunk);
            if (pre_roll.size() < min_pre_roll) return;
            held = std::move(pre_roll);
            pre_roll = std::string();
            chunk = held;
            playback_begun = true;
        }
        const double gap = manager.monotonic_now() - playback_end;
        if (total_bytes != 0 && gap > kUnderrunGap) {
            underruns += 1;
            underrun_seconds += gap;
            manager.add_log("TTS-Streaming-Unterlauf: " + fixed_text(gap) + " s Audiopause.", true);
            if (!hint_logged) {
                hint_logged = true;
                manager.add_log(kUnderrunHint);
            }
        }
        write_chunk(chunk);
    }

    void write_chunk(std::string_view data) {
        const double before = manager.monotonic_now();
        if (total_bytes == 0) {
            manager.add_log("Erster TTS-Audiochunk abgespielt nach " + fixed_text(before - started) + " s (inkl. Puffer).",
                            true);
        }
        if (pcm16) {
            port.write_pcm16(data);
        } else {
            port.write_audio(data);
        }
        playback_end = std::max(before, playback_end) + static_cast<double>(data.size()) / bytes_per_second;
        call.playback_end.store(playback_end);
        total_bytes += data.size();
        manager.set_audio_phase(call, "playing");
    }
};

}  // namespace

void VoiceBotManager::speak(VoiceBotCall& call, const TtsText& text, const SpeakOptions& options) {
    const std::string* plain = std::get_if<std::string>(&text);
    if (plain != nullptr && orvane::common::py_strip(*plain).empty()) return;

    Utterance u{*this, call, *call.port, run_signal(), options.interrupt_event};
    if (u.cancelled()) return;
    std::lock_guard hold(call.speaking_lock_);
    if (u.cancelled()) return;

    u.started = monotonic_now();
    set_audio_phase(call, "synthesizing");
    CallAudioPort& port = *call.port;
    u.pcm16 = port.has_pcm16_writer();
    const int rate = port.transmit_rate();
    const bool has_buffer = port.has_transmit_buffer();
    u.bytes_per_second = u.pcm16 ? 2.0 * rate : 8000.0;
    const double queued = buffered_playback_seconds(call);

    PhraseCachePort& phrases = *phrase_cache_;
    const std::string cached = (plain != nullptr && u.pcm16) ? cached_phrase(phrases, *plain, rate) : std::string();
    const bool from_cache = !cached.empty();
    if (plain == nullptr) {
        add_log("Generiere Sprache live aus dem LLM-Text...", true);
    } else if (!from_cache) {
        add_log("Generiere Sprache für: " + *plain, true);
    }

    SlotSpeechEngine slot(*this);
    SpeechEngine& engine = options_.speech_engine ? *options_.speech_engine : slot;
    u.playback_end = u.started + queued;
    // The short pre-roll only while the engine keeps this utterance ahead of
    // playback beside the other calls' replies; otherwise it is spoken
    // behind the long one, sentence by sentence as the reply turn chose.
    const std::shared_ptr<const StreamThroughput> speed = engine.throughput();
    const ReplyPlan plan = reply_admission_.plan_beside(call, speed.get());
    const bool short_pre_roll = engine.low_latency() && plan.path == ReplyPath::stream;
    const double pre_roll_seconds = short_pre_roll ? MLX_PRE_ROLL_SECONDS : TORCH_PRE_ROLL_SECONDS;
    u.min_pre_roll = static_cast<std::size_t>(u.bytes_per_second * std::max(pre_roll_seconds - queued, 0.0));

    const CancelTest cancelled = [&u] { return u.cancelled(); };
    const tts::shaping::PcmSink emit = [&u](const tts::shaping::PcmBytes& chunk) { u.emit(chunk); };
    {
        ThrowTraceScope trace;
        try {
            if (from_cache) {
                u.playback_begun = true;
                u.emit(cached);
            } else if (plain == nullptr || config()->streamReplies) {
                engine.stream(text, emit, cancelled, rate);
            } else {
                const tts::shaping::PcmBytes audio = engine.synthesize(*plain, rate, cancelled);
                if (u.cancelled()) throw tts::shaping::AudioStreamCancelled();
                u.playback_begun = true;
                u.emit(audio);
            }
        } catch (const tts::shaping::AudioStreamCancelled&) {
            port.discard_pcm16_out();
            return;
        } catch (const std::exception& e) {
            add_log(error_report("Fehler bei TTS-Erzeugung/Wiedergabe: ", e));
            return;
        } catch (...) {
            add_log(error_report("Fehler bei TTS-Erzeugung/Wiedergabe: ", std::current_exception()));
            return;
        }
    }

    // An utterance shorter than the pre-roll plays once synthesis has ended.
    if (!u.playback_begun && !u.pre_roll.empty() && !u.cancelled()) u.write_chunk(u.pre_roll);
    if (u.cancelled()) {
        port.discard_pcm16_out();
        return;
    }
    if (has_buffer) port.flush_out();
    if (!from_cache) {
        const double took = monotonic_now() - u.started;
        const double audio_seconds = static_cast<double>(u.total_bytes) / u.bytes_per_second;
        add_log("TTS erzeugt nach " + fixed_text(took) + " s; Audio: " + fixed_text(audio_seconds) +
                    " s; Unterläufe: " + std::to_string(u.underruns) + " (" + fixed_text(u.underrun_seconds) + " s).",
                true);
        reply_admission_.account(call, took, audio_seconds, plan.streams);
    }
    if (!options.wait || u.cancelled()) return;
    set_audio_phase(call, "playing");
    wait_for_playback(call, options.interrupt_event);
    if (options.discard_after && !u.cancelled()) discard_pending_audio(call, u.started);
}

}  // namespace orvane::voicebot
