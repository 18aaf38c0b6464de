// The speech-output routes of the voice bot: voice previews, the installed
// TTS models, the model download, the voice list, the voice library and
// speaking a text for the app. Each handler reads its body record (already
// checked by the module), hands over to the manager and turns the failures
// the app knows into German `detail` answers; anything else is a 500.
#include "voicebot/failure_kinds.h"
#include "voicebot/request_records.h"
#include "voicebot/route_handlers.h"
#include "voicebot/voicebot_manager.h"

#include "orvane/common/unicode_text.h"
#include "tts/frontend/voice_identity.h"

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace orvane::voicebot {
namespace {

using Json = nlohmann::ordered_json;

// The first three sentences answer in place of the error's own text. The log line written beside
// them names only the kind of the failure, so the message itself reaches neither the log nor the
// caller.
constexpr const char* kPrepareFailed = "TTS-Vorbereitung fehlgeschlagen. Modell prüfen.";
constexpr const char* kVoicesFailed = "TTS-Stimmliste nicht verfügbar. Modell prüfen.";
constexpr const char* kLibraryFailed = "TTS-Bibliothek konnte nicht gespeichert werden.";
constexpr const char* kNoText = "Kein Text übergeben.";

// Compares the error's kind as text with each name given. Only an exact match counts, so a
// narrower kind is not covered by a broader one and has to be listed itself.
bool kind_in(const std::exception& error, std::initializer_list<const char*> kinds) {
    const std::string kind = failure_kind::of(error);
    return std::any_of(kinds.begin(), kinds.end(), [&](const char* k) { return kind == k; });
}

// Value errors and their kinds (a record, a JSON text or a text that did not
// decode are value errors too).
bool is_value_error(const std::exception& error) {
    return kind_in(error, {failure_kind::kValue, failure_kind::kValidation, failure_kind::kJsonDecode,
                           failure_kind::kUnicodeDecode});
}

// Runtime errors, which include the model hub client's failures.
bool is_runtime_error(const std::exception& error) { return kind_in(error, {failure_kind::kRuntime}); }

// Both kinds are named because a missing file has a kind of its own, which kOs alone would not
// match.
bool is_file_error(const std::exception& error) {
    return kind_in(error, {failure_kind::kOs, failure_kind::kFileNotFound});
}

// Starting from an explicit array makes no jobs come out as {"previews": []} and not as a null
// value.
Json previews_json(const std::vector<tts::frontend::PreviewJob>& jobs) {
    Json list = Json::array();
    for (const tts::frontend::PreviewJob& job : jobs) list.push_back(preview_job_json(job));
    return {{"previews", std::move(list)}};
}

Json models_json(const std::vector<LocalTtsModel>& models) {
    Json list = Json::array();
    for (const LocalTtsModel& model : models) list.push_back(model.to_json());
    return {{"models", std::move(list)}};
}

// The body is read before the try block, so an error in the record itself never passes through the
// mapping below.
speech_server::Response preview_tts(VoiceBotManager& manager, const speech_server::Request& req) {
    const VoicePreviewRequest request = read_voice_preview_request(body_object(req));
    try {
        return manager.preview_voice(request);
    } catch (const speech_server::HttpError&) {
        throw;
    } catch (const std::invalid_argument& e) {
        // A model that is neither catalogued nor a folder is the caller's
        // mistake, not a server fault.
        if (std::string_view(e.what()) == tts::frontend::kUnsupportedModel) throw speech_server::HttpError(400, e.what());
        // The test above compares the whole message, so rewording it at the throwing end without
        // changing kUnsupportedModel would send that case down this path too. Other invalid
        // arguments leave the handler unchanged.
        throw;
    }
}

speech_server::Response prepare_tts_previews(VoiceBotManager& manager, const speech_server::Request& req) {
    const VoiceBotConfigModel config = read_voice_bot_config(body_object(req));
    const bool retry = read_retry_query(req);
    try {
        return speech_server::json_response(previews_json(manager.prepare_previews(config, retry)));
    } catch (const speech_server::HttpError&) {
        // An answer already chosen further down keeps its own status and text; it must not be
        // sorted by kind below.
        throw;
    } catch (const std::exception& e) {
        // Only value and runtime errors become a 400. An error of kind kOs, for example, is passed
        // on as it came and is not logged here.
        if (!is_value_error(e) && !is_runtime_error(e)) throw;
        manager.add_log("TTS-Vorbereitung fehlgeschlagen: " + failure_kind::of(e));
        throw speech_server::HttpError(400, kPrepareFailed);
    }
}

// Answers the state of the previews without asking for any to be prepared.
speech_server::Response preview_status(VoiceBotManager& manager, const speech_server::Request& req) {
    const VoiceBotConfigModel config = read_voice_bot_config(body_object(req));
    try {
        // The voices of the library's entry for this model, else the
        // provider's; the states are those of the body's own settings.
        std::optional<std::vector<std::string>> supported;
        // Held in a named variable for the whole loop: iterating straight over the entries of a
        // temporary state could destroy that state before the first pass.
        const VoiceLibraryState library = manager.library_state();
        for (const LibraryEntry& entry : *library.entries) {
            // Only the model is compared, so an entry saved with another speaker or speed still
            // matches. The first match wins.
            if (entry.profile->ttsModel == config.ttsModel) {
                supported = entry.voices;
                break;
            }
        }
        // The empty optional means that no entry matched. A matching entry with an empty voice
        // list therefore stays as it is and does not lead to this second lookup.
        if (!supported) supported = manager.list_voices(config);
        return speech_server::json_response(previews_json(manager.previews().status(config, *supported)));
    } catch (const std::invalid_argument& e) {
        throw speech_server::HttpError(400, e.what());
    }
}

speech_server::Response download_tts(VoiceBotManager& manager, const speech_server::Request& req) {
    const DownloadRequest request = read_download_request(body_object(req));
    try {
        // The request lives on this handler's stack, so the pointer handed over is valid only
        // until the handler returns.
        manager.download_tts_model(request.modelId, &request);
    } catch (const speech_server::HttpError&) {
        throw;
    } catch (const std::invalid_argument& e) {
        throw speech_server::HttpError(400, e.what());
    }
    // Reached once the call above returns without throwing; it reports a start, not a finished
    // download.
    return speech_server::json_response({{"status", "download_started"}});
}

// The request is not const because its settings are moved out into the synthesis call.
speech_server::Response synthesize_text(VoiceBotManager& manager, const speech_server::Request& req) {
    SynthesizeRequest request = read_synthesize_request(body_object(req));
    // A text of nothing but whitespace, such as two spaces and a line break, is refused before any
    // synthesis. The stripped copy serves this test alone; the manager receives the text as sent.
    if (orvane::common::py_strip(request.text).empty()) throw speech_server::HttpError(400, kNoText);
    try {
        speech_server::Response answer;
        answer.content_type = "audio/wav";
        answer.body = manager.synthesize_for_app(request.text, std::move(request.config));
        return answer;
    } catch (const std::exception& e) {
        // Failures are not sorted by kind here: an invalid argument also answers 500, and its
        // message goes to both the log and the app.
        manager.add_log(std::string("Audio-Synthese für UI fehlgeschlagen: ") + e.what());
        throw speech_server::HttpError(500, e.what());
    }
}

// Only the lookup sits inside the try block; the answer is built after it, outside the error
// mapping.
speech_server::Response get_tts_voices(VoiceBotManager& manager, const speech_server::Request& req) {
    const VoiceBotConfigModel config = read_voice_bot_config(body_object(req));
    std::vector<std::string> voices;
    try {
        voices = manager.list_voices(config);
    } catch (const speech_server::HttpError&) {
        throw;
    } catch (const std::exception& e) {
        if (!is_value_error(e) && !is_runtime_error(e)) throw;
        manager.add_log("TTS-Stimmliste fehlgeschlagen: " + failure_kind::of(e));
        throw speech_server::HttpError(400, kVoicesFailed);
    }
    return speech_server::json_response({{"voices", voices}});
}

speech_server::Response get_tts_models(VoiceBotManager& manager, const speech_server::Request&) {
    // Default settings: no configured model folder counts.
    return speech_server::json_response(models_json(manager.list_local_models(tts::frontend::TtsSettings())));
}

// Same listing as the GET route, but with the settings from the body, so a model folder configured
// there can count.
speech_server::Response configured_tts_models(VoiceBotManager& manager, const speech_server::Request& req) {
    const tts::frontend::TtsSettings settings = read_tts_settings(body_object(req));
    return speech_server::json_response(models_json(manager.list_local_models(settings)));
}

speech_server::Response configure_tts_library(VoiceBotManager& manager, const speech_server::Request& req) {
    const VoiceBotConfigModel config = read_voice_bot_config(body_object(req));
    try {
        manager.configure_library(config);
    } catch (const speech_server::HttpError&) {
        throw;
    } catch (const std::exception& e) {
        // File errors take the place of runtime errors in this test: kFileNotFound becomes a 400,
        // while kRuntime is passed on unchanged.
        if (!is_value_error(e) && !is_file_error(e)) throw;
        manager.add_log("TTS-Bibliothek nicht gespeichert: " + failure_kind::of(e));
        throw speech_server::HttpError(400, kLibraryFailed);
    }
    return speech_server::json_response({{"status", "scheduled"}});
}

}  // namespace

// Each key is the method, one space and the path, so GET and POST on /tts/models are two separate
// entries with different handlers.
void add_tts_route_handlers(RouteHandlers& handlers) {
    handlers.emplace("POST /download_tts", download_tts);
    handlers.emplace("POST /tts/preview", preview_tts);
    handlers.emplace("POST /tts/synthesize", synthesize_text);
    handlers.emplace("POST /tts/voices", get_tts_voices);
    handlers.emplace("POST /tts/previews/prepare", prepare_tts_previews);
    handlers.emplace("GET /tts/models", get_tts_models);
    handlers.emplace("POST /tts/models", configured_tts_models);
    handlers.emplace("POST /tts/library", configure_tts_library);
    handlers.emplace("POST /tts/previews/status", preview_status);
}

}  // namespace orvane::voicebot
