/*
 * Builds the voice bot's router from the kVoiceBotRoutes table and hands it to the speech server
 * through a registered loader. Each request passes the body check, then the retry query check
 * where the route takes one, and only then the handler lookup. One manager is shared by the module
 * and every route.
 */
#include "voicebot/voicebot_module.h"

#include "voicebot/request_records.h"
#include "voicebot/route_handlers.h"
#include "voicebot/voicebot_manager.h"

#include "orvane/common/unicode_text.h"

#include <memory>
#include <string>

namespace orvane::voicebot {
namespace {

// Reads the route's body record (and query) as its handler will, so that
// bad input is refused with 422 before any handler runs.
void check_input(const VoiceBotRouteEntry& entry, const speech_server::Request& req) {
    switch (entry.body) {
        case BodyRecord::none: break;
        case BodyRecord::config: read_voice_bot_config(body_object(req)); break;
        case BodyRecord::config_optional:
            // A body of nothing but whitespace counts as no body and passes; anything else must be
            // a full valid configuration.
            if (!orvane::common::py_strip(req.body).empty()) read_voice_bot_config(body_object(req));
            break;
        case BodyRecord::download: read_download_request(body_object(req)); break;
        case BodyRecord::preview: read_voice_preview_request(body_object(req)); break;
        case BodyRecord::synthesize: read_synthesize_request(body_object(req)); break;
        case BodyRecord::tts_settings: read_tts_settings(body_object(req)); break;
        case BodyRecord::caldav_test: read_caldav_test_request(body_object(req)); break;
    }
}

}  // namespace

speech_server::VoiceBotModule load_voice_bot_module() {
    speech_server::VoiceBotModule module;
    auto manager = std::make_shared<VoiceBotManager>();
    module.manager = manager;
    auto handlers = std::make_shared<RouteHandlers>();
    add_tts_route_handlers(*handlers);
    add_bot_route_handlers(*handlers);
    // The lambda may hold entry by reference because the table has static storage; the captured
    // shared pointers keep manager and handlers alive after this function returns.
    for (const VoiceBotRouteEntry& entry : kVoiceBotRoutes) {
        // The server has read the whole body before the handler runs, so a
        // client never sees its upload cut short by this answer.
        module.router.add(std::string(entry.method), std::string(entry.path), [&entry, manager, handlers](const speech_server::Request& req) {
            try {
                // The parsed record is dropped; only a thrown RecordValidationError matters here,
                // so the handler has to read the body again.
                check_input(entry, req);
            } catch (const RecordValidationError& e) {
                return validation_response(e);
            }
            if (entry.retry_query) {
                try {
                    read_retry_query(req);
                } catch (const RecordValidationError& e) {
                    return validation_response(e, "query");
                }
            }
            // The key joins method and path with one space, as in "POST /start", and must match
            // the handlers' keys exactly.
            const std::string key = std::string(entry.method) + " " + std::string(entry.path);
            if (const auto found = handlers->find(key); found != handlers->end()) return found->second(*manager, req);
            // Reached only after the checks, so bad input to a route without a handler gets the
            // validation answer, not 501.
            return speech_server::error_response(501, kNotAvailableDetail);
        });
    }
    return module;
}

void register_voice_bot_loader() { speech_server::set_voice_bot_loader(&load_voice_bot_module); }

}  // namespace orvane::voicebot
