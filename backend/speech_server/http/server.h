#pragma once
// One port for HTTP/1.1 (keep-alive) and WebSocket upgrades. Each I/O thread
// runs an event loop of its own and serves the connections handed to it;
// handlers that may block run on a separate worker pool, so a slow handler
// never holds up another request. The route is chosen on the header, which
// decides the body's limit and storage before the body is read; connections
// and requests in flight are capped (see HttpServerOptions).
#include "speech_server/cors.h"
#include "speech_server/http/admission.h"
#include "speech_server/http/router.h"
#include "speech_server/http/server_options.h"
#include "speech_server/http/spool.h"
#include "speech_server/logging.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace orvane::speech_server {

class HttpServer {
public:
    // Throws std::system_error when the spool folder cannot be created.
    HttpServer(const Router& router, const CorsPolicy& cors, AccessLog& access_log, HttpServerOptions options = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Resolves `host` and listens on its first address; returns the bound
    // endpoint (the real port when `port` is 0). Throws boost::system::system_error.
    boost::asio::ip::tcp::endpoint bind(const std::string& host, std::uint16_t port);

    // Serves until shutdown() has been called and every open request has been
    // answered; the calling thread is the first I/O thread.
    void run();

    // Thread-safe, idempotent: stops accepting, closes idle connections,
    // closes every WebSocket with 1001 (going away) and lets requests in
    // progress finish; run() then returns.
    void shutdown();

    // The first I/O thread's loop (the accept loop runs there).
    boost::asio::io_context& io_context() { return *contexts_.front(); }
    unsigned io_thread_count() const { return static_cast<unsigned>(contexts_.size()); }
    const std::filesystem::path& spool_folder() const { return spool_.path(); }
    unsigned in_flight(RouteClass route_class) const { return in_flight_.in_flight(route_class); }

private:
    struct Connection;
    enum class BodyRead { done, too_large, malformed, cut, disk_full, busy };
    // What a body's read needs to take the request's slot: its class, where
    // the slot goes, and the body's length (announced, else the route's limit).
    struct BodyAdmission {
        RouteClass route_class;
        InFlightCaps::Slot& slot;
        std::uint64_t length;
    };

    void start_accept_loop();
    boost::asio::awaitable<void> accept_loop();
    void admit(boost::asio::ip::tcp::socket socket);
    bool evict_waiting_reserve();
    boost::asio::awaitable<void> session(std::shared_ptr<Connection> connection);
    template <class Parser>
    boost::asio::awaitable<BodyRead> read_body(Connection& c, boost::beast::flat_buffer& buffer, Parser& parser,
                                               BodyAdmission admission);
    boost::asio::awaitable<Response> dispatch(const Route& route, const Request& request);
    boost::asio::awaitable<void> serve_websocket(std::shared_ptr<Connection> c, const WebSocketRoute& route,
                                                 Request request, boost::beast::http::request<boost::beast::http::empty_body> upgrade);
    boost::asio::awaitable<void> write_response(Connection& c, const Request& request, Response& response,
                                                bool keep_alive, boost::beast::error_code& ec);
    boost::asio::awaitable<void> write_plain_and_close(Connection& c, unsigned status, const char* text);
    boost::asio::awaitable<void> linger_and_close(Connection& c);
    void close_websocket(const std::shared_ptr<Connection>& c);
    void forget(Connection* c);

    const Router& router_;
    const CorsPolicy& cors_;
    AccessLog& access_log_;
    HttpServerOptions options_;
    SpoolFolder spool_;
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> keep_running_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::thread_pool workers_;
    boost::asio::thread_pool app_workers_;
    ConnectionCaps connection_caps_;
    InFlightCaps in_flight_;
    std::mutex connections_mutex_;
    std::unordered_map<Connection*, std::weak_ptr<Connection>> connections_;
    // On the accept loop's thread only.
    bool stopping_ = false;
    std::size_t next_context_ = 0;
    std::deque<std::weak_ptr<Connection>> reserve_connections_;
    std::optional<std::chrono::steady_clock::time_point> last_descriptor_shortage_;
};

}  // namespace orvane::speech_server
