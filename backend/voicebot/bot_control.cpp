// Start and stop of the bot and its worker's start-up: the previews of the
// bot's model, the TTS engine, the fixed phrases, then the telephone line.
#include "voicebot/voicebot_manager.h"

#include "voicebot/thread_name.h"

#include "tts/brisel/voice_identity.h"

#include <exception>
#include <stdexcept>

namespace parlon {
namespace {

// The step this build cannot take yet: the worker ends in the error state
// instead of pretending to take calls.
constexpr const char* kNoSipLine = "SIP-Anbindung des Voice-Bots ist in dieser Version nicht verfügbar.";

}  // namespace

void VoiceBotManager::start(std::shared_ptr<const VoiceBotConfigModel> config) {
    if (!config) throw std::invalid_argument("Voice-Bot-Konfiguration fehlt.");
    std::lock_guard control(control_lock_);
    if (is_running.load() || is_starting.load()) return;
    if (worker_done_ && !worker_done_->load()) return;
    brisel::validate_provider(*config);
    if (worker_.joinable()) worker_.join();  // already done
    std::shared_ptr<RunSignal> stop = begin_run(std::move(config));
    is_starting.store(true);
    add_log("Initialisiere Voice-Bot als SIP-Nebenstelle (FritzBox/Asterisk/OpenScape)...");
    auto done = std::make_shared<std::atomic<bool>>(false);
    worker_done_ = done;
    worker_ = std::thread([this, stop, done] {
        name_current_thread("VoiceBot-Worker");
        run_worker(stop);
        done->store(true);
    });
}

void VoiceBotManager::stop() {
    std::lock_guard control(control_lock_);
    if (!is_running.load() && !is_starting.load()) return;
    add_log("Beende Voice-Bot...");
    end_run();
    add_log("Voice-Bot gestoppt.");
}

void VoiceBotManager::run_worker(std::shared_ptr<RunSignal> stop) {
    try {
        if (!wait_for_startup_previews()) return;
        if (!adopt_preview_engine()) {
            auto hold = hold_tts();
            load_tts_model();
        }
        add_log("TTS einsatzbereit.");
        if (stop->is_set()) {
            is_starting.store(false);
            return;
        }
        add_log("Berechne und puffere Begrüßungstexte vorab...", true);
        const auto cfg = config();
        for (const std::string* text : {&cfg->greetingText, &cfg->waitText, &cfg->thinkText, &cfg->successText}) {
            precache_phrase(*text);
        }
        if (stop->is_set()) {
            is_starting.store(false);
            return;
        }
        throw std::runtime_error(kNoSipLine);
    } catch (const std::exception& e) {
        set_error_message(e.what());
        add_log(std::string("Fehler im Voice-Bot Worker: ") + e.what(), true);
        is_running.store(false);
        is_starting.store(false);
    } catch (...) {
        set_error_message("Unbekannter Fehler.");
        add_log("Fehler im Voice-Bot Worker: Unbekannter Fehler.", true);
        is_running.store(false);
        is_starting.store(false);
    }
}

}  // namespace parlon
