#include "speech_server/realtime_routes.h"

#include <memory>

namespace orvane::speech_server {

void add_realtime_route(Router& router, RealtimeServices services) {
    if (!services.speech) services.speech = engine_speech(services.transcriber, services.engine);
    if (!services.budget) services.budget = std::make_shared<RealtimeAudioBudget>(kRealtimeAudioBudgetBytes);
    // A base64 chunk of a few seconds of audio fits many times over; the
    // session's own buffer cap bounds what it keeps.
    router.add_websocket(WebSocketSpec{"/v1/realtime", 4 * kMiB},
                         [services](WebSocketStream& socket, const Request& upgrade) -> boost::asio::awaitable<void> {
                             auto session = std::make_shared<RealtimeSession>(socket, upgrade, services);
                             co_await session->run();
                         });
}

}  // namespace orvane::speech_server
