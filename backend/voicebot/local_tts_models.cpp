/*
 * Walks the model catalogue and builds one record per entry by running the front end's path
 * resolver on local files only. Each entry works on its own clone of the settings, so the caller's
 * settings stay unchanged. A failure of a handled kind ends only that entry's look-up, and to_json
 * turns a finished record into an object with a fixed key order.
 */
#include "voicebot/local_tts_models.h"

#include "tts/frontend/model_paths.h"
#include "tts/frontend/tts_catalog.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace orvane::voicebot {

nlohmann::ordered_json LocalTtsModel::to_json() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = id;
    out["installed"] = installed;
    out["provider"] = provider;
    // Unset optionals are written as null, so the key is present in each record.
    out["path"] = path ? nlohmann::ordered_json(*path) : nlohmann::ordered_json(nullptr);
    out["error"] = error ? nlohmann::ordered_json(*error) : nlohmann::ordered_json(nullptr);
    return out;
}

std::vector<LocalTtsModel> local_tts_models(const tts::frontend::TtsSettings* config, const tts::frontend::HubClient* hub) {
    const tts::frontend::TtsSettings defaults;
    const tts::frontend::TtsSettings& base = config ? *config : defaults;
    const tts::frontend::ResolveOptions options{.local_files_only = true, .hub = hub};
    std::vector<LocalTtsModel> result;
    for (const std::string_view model : tts::frontend::TTS_MODELS) {
        // Only the model changes: the other settings, folders included, stay
        // as given, without a second normalisation.
        std::unique_ptr<tts::frontend::TtsSettings> profile = base.clone();
        profile->ttsModel = std::string(model);
        LocalTtsModel record;
        record.id = std::string(model);
        record.provider = tts::frontend::provider_for(model);
        try {
            record.path = tts::frontend::resolve_model_path(*profile, options);
            record.installed = tts::frontend::snapshot_complete(*record.path);
            // An orpheus model counts as installed only if its decoder resolves too; the returned
            // path is dropped because only the exception matters here.
            if (record.installed && record.provider == "orpheus") tts::frontend::resolve_snac_path(options);
        } catch (const tts::frontend::LocalEntryNotFoundError&) {
            // Absent is not an error, so the error field stays unset. When the decoder look-up
            // throws this, path has already been assigned and stays filled in.
            record.installed = false;
        } catch (const std::invalid_argument& e) {
            record.installed = false;
            record.error = e.what();
        } catch (const nlohmann::json::parse_error& e) {  // a model file that is not JSON: a value error
            record.installed = false;
            record.error = e.what();
        } catch (const std::system_error& e) {  // file-system errors included
            record.installed = false;
            record.error = e.what();
        }
        result.push_back(std::move(record));
    }
    return result;
}

}  // namespace orvane::voicebot
