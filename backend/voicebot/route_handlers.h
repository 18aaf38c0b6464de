#pragma once
// The handlers behind the voice bot's routes, keyed by "METHOD path" (the
// path without the /api/voicebot prefix). The module has read and checked
// the route's body record before a handler runs; a route without a handler
// answers 501.
#include "speech_server/http/message.h"

#include <functional>
#include <map>
#include <string>

namespace orvane::voicebot {

class VoiceBotManager;

using RouteHandler = std::function<speech_server::Response(VoiceBotManager& manager, const speech_server::Request& req)>;
using RouteHandlers = std::map<std::string, RouteHandler, std::less<>>;

// The preview, TTS model, library, voice and synthesis routes.
void add_tts_route_handlers(RouteHandlers& handlers);
// Bot control, status, logs and the calendar routes.
void add_bot_route_handlers(RouteHandlers& handlers);

}  // namespace orvane::voicebot
