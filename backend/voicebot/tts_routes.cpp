#include "voicebot/route_handlers.h"

namespace parlon {

void add_tts_route_handlers(RouteHandlers& /*handlers*/) {}

}  // namespace parlon
