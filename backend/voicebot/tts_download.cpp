// The background download of a supported TTS model from the model hub: the
// request is checked on the caller's thread, the transfer runs on the
// manager's download thread, and the status route follows it through
// is_downloading_tts and the download texts.
#include "voicebot/voicebot_manager.h"

#include "voicebot/calendar_sync.h"
#include "voicebot/llm_check.h"
#include "voicebot/scope_exit.h"

#include "speech_server/http.h"
#include "tts/frontend/model_paths.h"
#include "tts/frontend/tts_catalog.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

namespace fs = std::filesystem;

namespace orvane::voicebot {
namespace {

constexpr const char* kBusy = "Ein Modell-Download läuft bereits.";
constexpr const char* kIncomplete = "TTS-Download ist unvollständig. Bitte erneut herunterladen.";

// A configured download folder must be able to become a model folder: it is
// absent, an empty folder, or a folder that already holds a model. Anything
// else (a file, somebody's other folder) is refused before it is written to.
void check_destination(const std::string& destination) {
    std::error_code ec;
    const fs::path folder(destination);
    const fs::file_status st = fs::status(folder, ec);
    if (!fs::exists(st)) return;
    const bool usable = fs::is_directory(st) && (fs::is_empty(folder, ec) || fs::exists(folder / "config.json", ec));
    if (!usable || ec) throw speech_server::HttpError(400, "Download-Ziel ist kein Modellordner: " + destination);
}

}  // namespace

VoiceBotManager::~VoiceBotManager() {
    // No call may come in while the call threads are joined: the phone goes
    // first.
    stop_worker();
    // Calls use everything below; they end on the stop signal first.
    join_call_threads();
    // A transfer in progress ends at its next block; then the thread ends.
    download_cancel_.store(true);
    std::lock_guard guard(download_thread_lock_);
    if (download_thread_.joinable()) download_thread_.join();
}

void VoiceBotManager::download_tts_model(const std::string& model_id, const tts::frontend::TtsSettings* config) {
    const auto& offered = tts::frontend::TTS_MODELS;
    if (std::find(offered.begin(), offered.end(), model_id) == offered.end()) {
        throw speech_server::HttpError(400, "Nur unterstützte TTS-Modelle sind herunterladbar.");
    }
    // Looked at first so that a running download is reported before any
    // complaint about this request's folder; the exchange below decides.
    if (is_downloading_tts.load()) throw speech_server::HttpError(409, kBusy);
    std::shared_ptr<tts::frontend::TtsSettings> download_config = config ? config->clone() : this->config()->clone();
    download_config->ttsModel = model_id;
    const std::string destination = tts::frontend::model_source(*download_config);
    if (destination != model_id) check_destination(destination);

    bool idle = false;
    if (!is_downloading_tts.compare_exchange_strong(idle, true)) throw speech_server::HttpError(409, kBusy);
    {
        std::lock_guard guard(text_lock_);
        download_.error.clear();
        download_.progress = "Starte Download von " + model_id + "...";
    }
    add_log("Starte Download von HuggingFace: " + model_id, true);

    std::lock_guard guard(download_thread_lock_);
    // The thread before this one has cleared the flag as its last step.
    if (download_thread_.joinable()) download_thread_.join();
    try {
        download_thread_ = std::thread([this, model_id, download_config, destination] {
            try {
                run_download(model_id, *download_config, destination);
            } catch (...) {
                // Only the failure report itself can get here.
                std::fputs("[VoiceBot] Download-Thread: Fehlerbericht fehlgeschlagen.\n", stderr);
            }
        });
    } catch (...) {
        is_downloading_tts.store(false);
        throw;
    }
}

void VoiceBotManager::run_download(const std::string& model_id, const tts::frontend::TtsSettings& download_config,
                                   const std::string& destination) {
    // Last, whatever happened: the next download may start.
    const ScopeExit done([this] { is_downloading_tts.store(false); });
    const auto progress = [this](std::string text) {
        std::lock_guard guard(text_lock_);
        download_.progress = std::move(text);
    };
    const auto fail = [&](const std::string& text) {
        {
            std::lock_guard guard(text_lock_);
            download_.error = text;
            download_.progress = "Fehler beim Download: " + text;
        }
        add_log("Download-Fehler (" + model_id + "): " + text);
    };
    try {
        const tts::frontend::HubClient hub(hub_settings());
        progress("Lade Modelldateien herunter...");
        const std::string folder = destination != model_id ? hub.snapshot_download_to(model_id, destination)
                                                            : hub.snapshot_download(model_id, false);
        if (!tts::frontend::snapshot_complete(folder)) throw std::runtime_error(kIncomplete);
        if (tts::frontend::provider_for(model_id) == "orpheus") {
            progress("Lade SNAC-Audiodecoder herunter...");
            tts::frontend::resolve_snac_path({.local_files_only = false, .hub = &hub});
        }
        progress("Download abgeschlossen.");
        add_log("Modell " + model_id + " erfolgreich heruntergeladen.");
        // The new model's voices need previews: the library is written anew
        // with the downloaded model's folders, or, before any library was
        // configured, the download's own settings get their previews.
        if (const auto library = library_state().config) {
            const std::unique_ptr<tts::frontend::TtsSettings> refreshed = library->clone();
            refreshed->ttsModelPaths = tts::frontend::ModelPaths(download_config.ttsModelPaths);
            voice_library_->configure_library(*refreshed, true);
        } else {
            voice_library_->prepare_previews(download_config);
        }
    } catch (const std::exception& e) {
        fail(e.what());
    } catch (...) {
        fail("Unbekannter Fehler.");
    }
}

}  // namespace orvane::voicebot
