#include "voicebot/local_tts_models.h"

#include "tts/brisel/model_paths.h"
#include "tts/brisel/tts_catalog.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace parlon {

nlohmann::ordered_json LocalTtsModel::to_json() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = id;
    out["installed"] = installed;
    out["provider"] = provider;
    out["path"] = path ? nlohmann::ordered_json(*path) : nlohmann::ordered_json(nullptr);
    out["error"] = error ? nlohmann::ordered_json(*error) : nlohmann::ordered_json(nullptr);
    return out;
}

std::vector<LocalTtsModel> local_tts_models(const brisel::TtsSettings* config, const brisel::HubClient* hub) {
    const brisel::TtsSettings defaults;
    const brisel::TtsSettings& base = config ? *config : defaults;
    const brisel::ResolveOptions options{.local_files_only = true, .hub = hub};
    std::vector<LocalTtsModel> result;
    for (const std::string_view model : brisel::TTS_MODELS) {
        // Only the model changes: the other settings, folders included, stay
        // as given, without a second normalisation.
        std::unique_ptr<brisel::TtsSettings> profile = base.clone();
        profile->ttsModel = std::string(model);
        LocalTtsModel record;
        record.id = std::string(model);
        record.provider = brisel::provider_for(model);
        try {
            record.path = brisel::resolve_model_path(*profile, options);
            record.installed = brisel::snapshot_complete(*record.path);
            if (record.installed && record.provider == "orpheus") brisel::resolve_snac_path(options);
        } catch (const brisel::LocalEntryNotFoundError&) {
            record.installed = false;
        } catch (const std::invalid_argument& e) {
            record.installed = false;
            record.error = e.what();
        } catch (const nlohmann::json::parse_error& e) {  // an index file that is not JSON: a value error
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

}  // namespace parlon
