#pragma once
// The WebSocket "/v1/realtime": live transcription of PCM16 audio streamed
// in base64 JSON events (see realtime_session.h).
#include "speech_server/http/router.h"
#include "speech_server/realtime_session.h"

namespace orvane::speech_server {

// Registers the route. No header, query or subprotocol is examined: the
// transcription routes are open to the network.
void add_realtime_route(Router& router, RealtimeServices services);

}  // namespace orvane::speech_server
