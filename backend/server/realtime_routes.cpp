#include "server/realtime_routes.h"

#include <memory>

namespace hubrin {

void add_realtime_route(Router& router, RealtimeServices services) {
    // A base64 chunk of a few seconds of audio fits many times over; the
    // session's own buffer cap bounds what it keeps.
    router.add_websocket(WebSocketSpec{"/v1/realtime", 4 * kMiB},
                         [services](WebSocketStream& socket, const Request& upgrade) -> boost::asio::awaitable<void> {
                             auto session = std::make_shared<RealtimeSession>(socket, upgrade, services);
                             co_await session->run();
                         });
}

}  // namespace hubrin
