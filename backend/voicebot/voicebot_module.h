#pragma once
// The voice bot as the speech server loads it: the one manager of the
// process and the router of its fifteen routes (paths without the
// /api/voicebot prefix, which the server adds together with its loopback
// guard).
#include "speech_server/app.h"

#include <string_view>

namespace orvane::voicebot {

// The record a route reads from its body before its handler runs.
enum class BodyRecord {
    none,
    config,           // the whole voice-bot configuration, required
    config_optional,  // the same, or no body at all
    download,
    preview,
    synthesize,
    tts_settings,
    caldav_test,
};

// One route of the voice bot's HTTP surface, in the order of registration.
struct VoiceBotRouteEntry {
    std::string_view method;
    std::string_view path;
    std::string_view handler;  // the handler's name, for the log
    BodyRecord body;
    bool retry_query = false;  // takes ?retry=<truth value>
};
inline constexpr VoiceBotRouteEntry kVoiceBotRoutes[] = {
    {"POST", "/start", "start_bot", BodyRecord::config},
    {"POST", "/stop", "stop_bot", BodyRecord::none},
    {"GET", "/status", "get_status", BodyRecord::none},
    {"POST", "/download_tts", "download_tts", BodyRecord::download},
    {"POST", "/tts/preview", "preview_tts", BodyRecord::preview},
    {"POST", "/tts/synthesize", "synthesize_text", BodyRecord::synthesize},
    {"POST", "/tts/voices", "get_tts_voices", BodyRecord::config},
    {"POST", "/tts/previews/prepare", "prepare_tts_previews", BodyRecord::config, true},
    {"GET", "/tts/models", "get_tts_models", BodyRecord::none},
    {"POST", "/tts/models", "configured_tts_models", BodyRecord::tts_settings},
    {"POST", "/tts/library", "configure_tts_library", BodyRecord::config},
    {"POST", "/tts/previews/status", "preview_status", BodyRecord::config},
    {"POST", "/caldav/test", "test_caldav", BodyRecord::caldav_test},
    {"POST", "/caldav/sync", "sync_caldav", BodyRecord::config_optional},
    {"GET", "/logs", "get_logs", BodyRecord::none},
};

// The answer of a route whose handler is not available yet.
inline constexpr const char* kNotAvailableDetail = "Dieser Bereich ist noch nicht verfügbar.";

// Makes the manager and the router. Starts no thread and touches no file.
speech_server::VoiceBotModule load_voice_bot_module();

// Registers load_voice_bot_module with the speech server; call it before
// the server is built.
void register_voice_bot_loader();

}  // namespace orvane::voicebot
