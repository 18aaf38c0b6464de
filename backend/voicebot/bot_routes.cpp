// Bot control, status, log and calendar routes: thin handlers over the one
// manager. Status and log read each field through its synchronised
// accessor; the calendar sync publishes its keys as one new configuration.
#include "voicebot/calendar_sync.h"
#include "voicebot/request_records.h"
#include "voicebot/route_handlers.h"
#include "voicebot/voice_library.h"
#include "voicebot/voicebot_manager.h"

#include "orvane/common/unicode_text.h"
#include "tts/frontend/voice_identity.h"  // kUnsupportedModel

#include <memory>
#include <stdexcept>
#include <string>

namespace orvane::voicebot {
namespace {

using Json = nlohmann::ordered_json;

speech_server::Response start_bot(VoiceBotManager& manager, const speech_server::Request& req) {
    auto config = std::make_shared<const VoiceBotConfigModel>(read_voice_bot_config(body_object(req)));
    try {
        // The start checks the model before it changes anything; a refusal
        // is the caller's input, so it answers 400, not an uncaught 500.
        manager.start(config);
    } catch (const StartRefused& e) {
        // Nothing started: say so and why, rather than "starting".
        manager.add_log(std::string("Start abgelehnt: ") + e.what());
        throw speech_server::HttpError(409, e.what());
    } catch (const std::invalid_argument& e) {
        if (std::string(e.what()) != tts::frontend::kUnsupportedModel) throw;
        manager.add_log(std::string("Start abgelehnt: ") + e.what());
        throw speech_server::HttpError(400, e.what());
    }
    return speech_server::json_response(Json{{"status", "starting"}});
}

speech_server::Response stop_bot(VoiceBotManager& manager, const speech_server::Request&) {
    manager.stop();
    return speech_server::json_response(Json{{"status", "stopped"}});
}

Json preview_config_json(const tts::frontend::TtsSettings& config) {
    const Json dump = config.tts::frontend::TtsSettings::model_dump();
    return Json{{"ttsModel", dump["ttsModel"]},
                {"ttsModelPaths", dump["ttsModelPaths"]},
                {"ttsProvider", dump["ttsProvider"]},
                {"sttLanguage", dump["sttLanguage"]}};
}

speech_server::Response get_status(VoiceBotManager& manager, const speech_server::Request&) {
    Json out;
    out["status"] = manager.status();
    out["is_running"] = manager.is_running.load();
    out["error_message"] = manager.error_message();
    out["is_downloading_tts"] = manager.is_downloading_tts.load();
    // Progress and error of one download, never of two.
    const TtsDownloadStatus download = manager.download_status();
    out["download_progress"] = download.progress;
    out["download_error"] = download.error;
    out["audio_debug"] = manager.get_audio_debug();
    Json previews = Json::array();
    Json preview_config = Json::object();
    if (const auto config = manager.preview_config()) {
        for (const tts::frontend::PreviewJob& job : manager.previews().status(*config, manager.preview_speakers())) {
            previews.push_back(preview_job_json(job));
        }
        preview_config = preview_config_json(*config);
    }
    out["tts_previews"] = std::move(previews);
    out["tts_preview_config"] = std::move(preview_config);
    out["tts_library"] = manager.library_status();
    return speech_server::json_response(out);
}

speech_server::Response get_logs(VoiceBotManager& manager, const speech_server::Request&) {
    // The lines are moved, not copied again: the app polls this twice a second.
    Json lines = Json::array();
    for (std::string& line : manager.logs()) lines.push_back(std::move(line));
    Json out = Json::object();
    out["logs"] = std::move(lines);
    return speech_server::json_response(out);
}

speech_server::Response test_caldav(VoiceBotManager& manager, const speech_server::Request& req) {
    const CaldavTestRequest body = read_caldav_test_request(body_object(req));
    CaldavTestFields fields{body.caldavUrl,          body.caldavUser,      body.caldavPassword,
                            body.caldavCalendarName.value_or(std::string()),
                            body.calendarProvider,   body.outlookClientId, body.outlookTenantId,
                            body.outlookClientSecret};
    return speech_server::json_response(manager.calendar_sync().test_caldav_connection(fields));
}

speech_server::Response sync_caldav(VoiceBotManager& manager, const speech_server::Request& req) {
    if (!orvane::common::py_strip(req.body).empty()) {
        const VoiceBotConfigModel body = read_voice_bot_config(body_object(req));
        // One new configuration with all eleven keys: a reader never sees
        // half of them, and a start in between is not undone.
        manager.update_config([&body](VoiceBotConfigModel& c) {
            c.enableCaldav = body.enableCaldav;
            c.calendarProvider = body.calendarProvider;
            c.caldavUrl = body.caldavUrl;
            c.caldavUser = body.caldavUser;
            c.caldavPassword = body.caldavPassword;
            c.caldavCalendarName = body.caldavCalendarName;
            c.appointmentDbPath = body.appointmentDbPath;
            c.appointmentBackupPath = body.appointmentBackupPath;
            c.outlookClientId = body.outlookClientId;
            c.outlookTenantId = body.outlookTenantId;
            c.outlookClientSecret = body.outlookClientSecret;
        });
    }
    return speech_server::json_response(manager.calendar_sync().sync_caldav_now());
}

}  // namespace

void add_bot_route_handlers(RouteHandlers& handlers) {
    handlers.emplace("POST /start", start_bot);
    handlers.emplace("POST /stop", stop_bot);
    handlers.emplace("GET /status", get_status);
    handlers.emplace("GET /logs", get_logs);
    handlers.emplace("POST /caldav/test", test_caldav);
    handlers.emplace("POST /caldav/sync", sync_caldav);
}

}  // namespace orvane::voicebot
