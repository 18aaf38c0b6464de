// Choosing and loading the voice bot's TTS engine, and the voice and
// language every synthesis hands it.
//
// Loading, with the TTS lock held by the caller:
//  1. the model must be offered or name an existing folder; otherwise the
//     engine held so far stays;
//  2. the engine held so far is dropped, whatever follows;
//  3. the model folder is resolved (fetched into the hub cache when it is a
//     hub id that is not there yet) and logged;
//  4. an Orpheus model loads the Orpheus engine;
//  5. a Qwen model loads the streaming engine when the machine offers it and
//     KESTO_TTS_BACKEND does not ask for "torch"; when that load fails, one
//     line says so and the whole-sentence model loads instead;
//  6. otherwise the whole-sentence model, on the first device the machine
//     offers (CUDA, Apple Metal, the CPU).
#include "voicebot/voicebot_manager.h"

#include "voicebot/fixed_text.h"
#include "voicebot/speech_engine.h"
#include "voicebot/tts_voice.h"

#include "orvane/common/unicode_text.h"
#include "tts/frontend/model_paths.h"
#include "tts/frontend/tts_catalog.h"
#include "tts/frontend/voice_identity.h"
#include "tts/qwen/qwen_constants.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace orvane::voicebot {
namespace {

constexpr const char* kNoEngine = "Kein TTS-Modell geladen.";

bool asks_for_sentence_engine(const std::optional<std::string>& value) {
    return value && orvane::common::py_lower(orvane::common::py_strip(*value)) == "torch";
}

std::vector<std::string> engine_speakers(const LoadedTtsEngine& engine) {
    return std::visit(
        [](const auto& e) -> std::vector<std::string> {
            if constexpr (std::is_same_v<std::decay_t<decltype(e)>, std::monostate>) {
                throw std::runtime_error(kNoEngine);
            } else {
                return e->get_supported_speakers();
            }
        },
        engine);
}

// The warm-up's figure at one count of replies at once, and the way a reply
// takes at that count by the warm-up's figures (`measured`), beside replies
// that took theirs the same way.
std::string throughput_line(const ThroughputPoint& p, const StreamThroughput& measured) {
    const std::string rtf = fixed_text(p.real_time_factor);
    const bool first_streams = plan_reply(&measured, 0, false).path == ReplyPath::stream;
    const ReplyPath path = plan_reply(&measured, p.streams - 1, first_streams).path;
    if (p.streams == 1) {
        return "TTS-Echtzeitfaktor: " + rtf +
               (path == ReplyPath::stream ? " (Streaming möglich)" : "; Antworten werden satzweise vorbereitet.");
    }
    const std::string head = "TTS-Echtzeitfaktor bei " + std::to_string(p.streams) + " Antworten zugleich: " + rtf;
    if (path == ReplyPath::stream) return head + " (Streaming möglich)";
    if (path == ReplyPath::sentences) return head + "; diese Antworten werden satzweise vorbereitet.";
    return head + "; die " + std::to_string(p.streams) + ". Antwort wartet, bis eine der anderen erzeugt ist.";
}

}  // namespace

TtsPlatform TtsPlatform::current() {
    TtsPlatform p;
    p.streaming_available = [] { return tts::qwen::mlx_available(); };
    // Neither engine of this build runs on a GPU.
    p.cuda_available = [] { return false; };
    p.cuda_bf16_supported = [] { return false; };
    p.mps_available = [] { return false; };
    p.tts_backend = []() -> std::optional<std::string> {
        const char* v = std::getenv("KESTO_TTS_BACKEND");
        if (v == nullptr) return std::nullopt;
        return std::string(v);
    };
    return p;
}

void VoiceBotManager::require_tts_lock(const char* what) const {
    if (!tts_lock_.held_by_this_thread()) {
        throw std::logic_error(std::string(what) + " braucht die TTS-Sperre des aufrufenden Threads.");
    }
}

std::unique_lock<OwnedMutex> VoiceBotManager::hold_tts() {
    {
        const std::lock_guard guard(streaming_uses_lock_);
        if (std::find(streaming_uses_.begin(), streaming_uses_.end(), std::this_thread::get_id()) !=
            streaming_uses_.end()) {
            throw std::logic_error("Die TTS-Sperre wird von diesem Thread bereits genutzt: ein Aufruf innerhalb "
                                   "einer Synthese darf keine weitere Synthese desselben Managers starten.");
        }
    }
    return std::unique_lock<OwnedMutex>(tts_lock_);
}

void VoiceBotManager::await_streaming_uses() {
    std::unique_lock guard(streaming_uses_lock_);
    streaming_uses_ended_.wait(guard, [this] { return streaming_uses_.empty(); });
}

void VoiceBotManager::set_tts_engine(LoadedTtsEngine engine) {
    // Streams still running on the engine held now end first (no new one
    // starts: the caller holds the TTS lock), so two engines are never held.
    await_streaming_uses();
    // The engine dropped here is released outside the view lock, so that
    // its shutdown never holds a reader.
    LoadedTtsEngine old;
    {
        std::lock_guard guard(engine_view_lock_);
        old = std::exchange(tts_engine_, std::move(engine));
    }
}

LoadedTtsEngine VoiceBotManager::tts_engine() const {
    std::lock_guard guard(engine_view_lock_);
    return tts_engine_;
}

LoadedTtsEngine VoiceBotManager::take_tts_engine() {
    require_tts_lock("take_tts_engine");
    await_streaming_uses();
    std::lock_guard guard(engine_view_lock_);
    return std::exchange(tts_engine_, LoadedTtsEngine{});
}

void VoiceBotManager::put_tts_engine(LoadedTtsEngine engine) {
    require_tts_lock("put_tts_engine");
    set_tts_engine(std::move(engine));
}

bool VoiceBotManager::mlx_active() const {
    return std::holds_alternative<std::shared_ptr<StreamingTtsEngine>>(tts_engine());
}

std::shared_ptr<const StreamThroughput> VoiceBotManager::stream_throughput() const {
    const LoadedTtsEngine engine = tts_engine();
    const auto* streaming = std::get_if<std::shared_ptr<StreamingTtsEngine>>(&engine);
    if (streaming == nullptr || !*streaming) return nullptr;
    return (*streaming)->throughput();
}

bool VoiceBotManager::orpheus_active() const {
    return std::holds_alternative<std::shared_ptr<OrpheusTtsEngine>>(tts_engine());
}

tts::frontend::HubSettings VoiceBotManager::hub_settings() const {
    tts::frontend::HubSettings s = options_.hub_settings ? options_.hub_settings() : tts::frontend::HubSettings::from_environment();
    s.cancel = &download_cancel_;
    return s;
}

void VoiceBotManager::load_tts_model() {
    require_tts_lock("load_tts_model");
    const auto cfg = config();
    tts::frontend::validate_provider(*cfg);
    set_tts_engine({});

    const tts::frontend::HubClient hub(hub_settings());
    const std::string model_path = tts::frontend::resolve_model_path(*cfg, {.local_files_only = false, .hub = &hub});
    add_log("TTS-Modellordner: " + model_path, true);

    if (tts::frontend::provider_for(cfg->ttsModel) == "orpheus") {
        load_orpheus_model(model_path);
        return;
    }

    if (tts_platform_.streaming_available() && !asks_for_sentence_engine(tts_platform_.tts_backend())) {
        const double started = debug_->now();
        try {
            std::shared_ptr<StreamingTtsEngine> engine = tts_loader_.load_streaming(model_path);
            const std::shared_ptr<const StreamThroughput> speed = engine ? engine->throughput() : nullptr;
            set_tts_engine(std::move(engine));
            add_log("TTS läuft über die Streaming-Engine (geladen in " + fixed_text(debug_->now() - started, 1) + " s).",
                    true);
            if (speed) {
                // The warm-up's figures alone: something generating now
                // (a preview) must not change what they say.
                const MeasuredThroughput measured(speed->warmup());
                for (const ThroughputPoint& p : speed->warmup()) add_log(throughput_line(p, measured));
            }
            return;
        } catch (const std::exception& e) {
            set_tts_engine({});
            add_log(std::string("Streaming-Engine konnte nicht geladen werden, nutze die Satz-Engine: ") + e.what());
        }
    }

    SentenceQwenLoadOptions options;
    if (tts_platform_.cuda_available()) {
        options.device_map = "cuda:0";
        options.dtype = tts_platform_.cuda_bf16_supported() ? "bfloat16" : "float32";
        options.attn_implementation = "sdpa";
        add_log("Satz-Engine nutzt NVIDIA CUDA GPU für TTS.", true);
    } else if (tts_platform_.mps_available()) {
        options.device_map = "mps";
        options.dtype = "float32";
        add_log("Satz-Engine nutzt Apple Metal (MPS) GPU für TTS.", true);
    } else {
        options.device_map = "cpu";
        options.dtype = "float32";
        add_log("WARNUNG: Keine GPU gefunden. Satz-Engine nutzt CPU.");
    }
    set_tts_engine(tts_loader_.load_sentence_qwen(model_path, options));
}

void VoiceBotManager::load_orpheus_model(const std::string& model_path) {
    const tts::frontend::HubClient hub(hub_settings());
    // The decoder first: a missing decoder is fetched before any device test.
    const std::string snac_path = tts::frontend::resolve_snac_path({.local_files_only = false, .hub = &hub});
    std::string device, dtype;
    if (tts_platform_.cuda_available()) {
        device = "cuda:0";
        dtype = tts_platform_.cuda_bf16_supported() ? "bfloat16" : "float16";
        add_log("Orpheus-Engine nutzt NVIDIA CUDA GPU für Orpheus-TTS.", true);
    } else if (tts_platform_.mps_available()) {
        device = "mps";
        dtype = "bfloat16";
        add_log("Orpheus-Engine nutzt Apple Metal (MPS) GPU für Orpheus-TTS.", true);
    } else {
        device = "cpu";
        dtype = "float32";
        add_log("WARNUNG: Keine GPU gefunden. Orpheus-TTS läuft auf der CPU (sehr langsam).");
    }
    set_tts_engine(tts_loader_.load_orpheus(model_path, snac_path, device, dtype));
}

std::string VoiceBotManager::speaker_for(const LoadedTtsEngine& engine,
                                         const std::optional<std::string>& speaker_name) const {
    if (std::holds_alternative<std::monostate>(engine)) throw std::runtime_error(kNoEngine);
    const auto cfg = config();
    const std::string speaker = tts::frontend::canonical_speaker(cfg->ttsModel, speaker_name ? *speaker_name : cfg->ttsSpeaker);
    const std::vector<std::string> supported = engine_speakers(engine);
    if (std::find(supported.begin(), supported.end(), speaker) != supported.end()) return speaker;
    throw std::invalid_argument("Ungültige TTS-Stimme '" + speaker + "'. CustomVoice-Stimmen: " +
                                python_list_text(supported));
}

std::string VoiceBotManager::get_tts_speaker(const std::optional<std::string>& speaker_name) const {
    return speaker_for(tts_engine(), speaker_name);
}

std::string VoiceBotManager::tts_language(const std::optional<std::string>& language_code) const {
    return tts_language_name(language_code && !language_code->empty() ? *language_code : config()->sttLanguage);
}

std::string VoiceBotManager::tts_instruction(const std::string& language) { return voicebot::tts_instruction(language); }

}  // namespace orvane::voicebot
