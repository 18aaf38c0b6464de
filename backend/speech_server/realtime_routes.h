#pragma once
// The WebSocket "/v1/realtime": live transcription of PCM16 audio streamed
// in base64 JSON events (see realtime_session.h).
#include "server/http/router.h"
#include "server/realtime_session.h"

namespace hubrin {

// Registers the route. No header, query or subprotocol is examined: the
// transcription routes are open to the network.
void add_realtime_route(Router& router, RealtimeServices services);

}  // namespace hubrin
