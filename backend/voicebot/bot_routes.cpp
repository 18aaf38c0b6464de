#include "voicebot/route_handlers.h"

namespace parlon {

void add_bot_route_handlers(RouteHandlers& /*handlers*/) {}

}  // namespace parlon
