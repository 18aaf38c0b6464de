#pragma once
// Requests, replies and the route table of the speech server's HTTP surface.
#include "server/json_body.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace hubrin {

struct Request {
    std::string method;        // as sent, e.g. "GET"
    std::string target;        // raw request target
    std::string path;          // percent-decoded path, matched against routes
    std::string query;         // encoded query without "?"; empty when none
    std::string http_version;  // "1.1" or "1.0"
    boost::beast::http::fields headers;  // looked up without regard to case
    std::string body;
    boost::asio::ip::address peer_address;
    std::uint16_t peer_port = 0;
    std::uint16_t local_port = 0;

    std::optional<std::string> header(std::string_view name) const;
};

struct Response {
    unsigned status = 200;
    std::string content_type = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // When set, the body is streamed: each call returns the next block, or
    // nullopt at the end. It runs on the worker pool, so it may block.
    std::function<std::optional<std::string>()> stream;

    void set_header(const std::string& name, std::string value);
};

Response json_response(const Json& value, unsigned status = 200);
Response text_response(std::string text, unsigned status, std::string content_type = "text/plain; charset=utf-8");

// Raised by a handler: sent as {"detail": detail} with the status.
class HttpError : public std::runtime_error {
public:
    HttpError(unsigned status, Json detail, std::vector<std::pair<std::string, std::string>> headers = {});
    unsigned status() const { return status_; }
    const Json& detail() const { return detail_; }
    const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }

private:
    unsigned status_;
    Json detail_;
    std::vector<std::pair<std::string, std::string>> headers_;
};

// {"detail": detail} with the status.
Response error_response(unsigned status, const Json& detail);

// A handler that may block: it runs on the worker pool.
using Handler = std::function<Response(const Request&)>;
// A handler that only awaits: it runs on the network threads.
using AsyncHandler = std::function<boost::asio::awaitable<Response>(const Request&)>;
// Runs before a route's handler; refuses the request by throwing HttpError.
using RouteGuard = std::function<void(const Request&)>;
// Takes over the connection of an accepted WebSocket upgrade request.
using WebSocketHandler =
    std::function<boost::asio::awaitable<void>(boost::beast::tcp_stream, boost::beast::http::request<boost::beast::http::string_body>)>;

struct Route {
    std::string method;
    std::string path;
    Handler handler;             // exactly one of handler / async_handler
    AsyncHandler async_handler;
    std::vector<RouteGuard> guards;
};

struct WebSocketRoute {
    std::string path;
    WebSocketHandler handler;
    std::vector<RouteGuard> guards;  // run on the upgrade request before the hand-over
};

class Router {
public:
    void add(std::string method, std::string path, Handler handler);
    void add_async(std::string method, std::string path, AsyncHandler handler);
    void add_websocket(std::string path, WebSocketHandler handler);
    // Every route of `other` under `prefix`, each behind `guard` (when given).
    void include(const Router& other, const std::string& prefix, RouteGuard guard = {});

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

}  // namespace hubrin
