#pragma once
// The route table. A route is chosen from the request header alone, so that
// its declaration decides how much of a body is read, where it goes and where
// the handler runs before a single body byte is taken in.
#include "speech_server/http/message.h"
#include "speech_server/http/server_options.h"

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orvane::speech_server {

// Where a plain handler runs: on the worker pool (it may block), or directly
// on the I/O thread that read the request (it never blocks: no file, process
// or network access, no lock held for long).
enum class Runs { worker_pool, io_thread };

// Whose workers run a route's blocking steps. The desktop app's own routes
// (the status routes and the voice bot's) run on a pool of their own when
// the app (a loopback peer) asks, so that LAN transcription, realtime and
// proxy work never holds up its polls; other peers' requests use the shared
// pool like every other route.
enum class Workers { shared, app };

// Where the body goes: Request::body, or a file in the spool folder
// (Request::body_file) for bodies that may be large.
enum class BodyStorage { memory, spool };

struct RouteSpec {
    std::string method;
    std::string path;
    // A larger body gets 413 and the connection is closed, before the body
    // is read when its length is announced.
    std::uint64_t body_limit = kJsonBodyLimit;
    BodyStorage body = BodyStorage::memory;
    RouteClass route_class = RouteClass::api;
    Runs runs = Runs::worker_pool;  // for a plain Handler only
    Workers workers = Workers::shared;
};

// A plain handler: where it runs is the route's `runs`.
using Handler = std::function<Response(const Request&)>;
// A handler that only awaits: it runs on the I/O thread; blocking steps go
// through run_blocking.
using AsyncHandler = std::function<boost::asio::awaitable<Response>(const Request&)>;
// Runs on the I/O thread before the body is read; refuses the request by
// throwing HttpError. It sees the header only.
using RouteGuard = std::function<void(const Request&)>;

using WebSocketStream = boost::beast::websocket::stream<boost::beast::tcp_stream>;
// Takes over an accepted WebSocket: the handshake is done when it is called,
// and the session ends when the coroutine returns. At shutdown the server
// closes the socket with 1001 (going away), which ends a pending read with
// websocket::error::closed. `upgrade` is the upgrade request (no body).
using WebSocketHandler = std::function<boost::asio::awaitable<void>(WebSocketStream& socket, const Request& upgrade)>;

struct Route {
    RouteSpec spec;
    Handler handler;  // exactly one of handler / async_handler
    AsyncHandler async_handler;
    std::vector<RouteGuard> guards;
};

struct WebSocketSpec {
    std::string path;
    std::uint64_t max_message_size = 16 * kMiB;
};

struct WebSocketRoute {
    WebSocketSpec spec;
    WebSocketHandler handler;
    std::vector<RouteGuard> guards;  // run on the upgrade request before the hand-over
};

class Router {
public:
    void add(RouteSpec spec, Handler handler);
    void add_async(RouteSpec spec, AsyncHandler handler);
    void add_websocket(WebSocketSpec spec, WebSocketHandler handler);
    // Short forms: a JSON-sized body kept in memory, route class api, and for
    // a plain handler the worker pool.
    void add(std::string method, std::string path, Handler handler);
    void add_async(std::string method, std::string path, AsyncHandler handler);
    void add_websocket(std::string path, WebSocketHandler handler);
    // Every route of `other` under `prefix`, each behind `guard` (when given)
    // and on `workers` (when given).
    void include(const Router& other, const std::string& prefix, RouteGuard guard = {},
                 std::optional<Workers> workers = std::nullopt);

    struct Match {
        const Route* route = nullptr;       // the first route registered for method and path
        std::vector<std::string> allowed;   // methods of the path when none matched
    };
    Match match(std::string_view method, std::string_view path) const;
    const WebSocketRoute* websocket(std::string_view path) const;
    const std::vector<Route>& routes() const { return routes_; }

private:
    void index(std::size_t i);
    std::vector<Route> routes_;
    std::unordered_map<std::string, std::vector<std::size_t>> by_path_;
    std::vector<WebSocketRoute> websockets_;
};

}  // namespace orvane::speech_server
