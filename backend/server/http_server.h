#pragma once
// One port for HTTP/1.1 (keep-alive) and WebSocket upgrades. Network I/O runs
// on a few threads; handlers that may block run on a separate worker pool, so
// a slow handler never holds up another request.
#include "server/cors.h"
#include "server/http.h"
#include "server/logging.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace hubrin {

struct HttpServerOptions {
    std::size_t header_limit = 32 * 1024;
    std::uint64_t body_limit = std::uint64_t{512} * 1024 * 1024;
    // Idle time allowed between two requests on one connection.
    std::chrono::seconds keep_alive_timeout{5};
    // Time allowed for the first request's header, and for each block of a body
    // or a reply.
    std::chrono::seconds io_timeout{60};
    unsigned io_threads = 0;        // 0: chosen from the processor count (1 to 4)
    unsigned worker_threads = 40;   // blocking handlers at the same time
};

class HttpServer {
public:
    HttpServer(const Router& router, const CorsPolicy& cors, AccessLog& access_log, HttpServerOptions options = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Resolves `host` and listens on its first address; returns the bound
    // endpoint (the real port when `port` is 0). Throws boost::system::system_error.
    boost::asio::ip::tcp::endpoint bind(const std::string& host, std::uint16_t port);

    // Serves until shutdown() has been called and every open request has been
    // answered; the calling thread is one of the network threads.
    void run();

    // Thread-safe, idempotent: stops accepting, closes idle connections and
    // lets requests in progress finish; run() then returns.
    void shutdown();

    boost::asio::io_context& io_context() { return ioc_; }

private:
    struct Connection;
    boost::asio::awaitable<void> accept_loop();
    boost::asio::awaitable<void> session(std::shared_ptr<Connection> connection);
    boost::asio::awaitable<Response> respond(const Request& request);
    boost::asio::awaitable<void> write_response(Connection& c, const Request& request, Response& response,
                                                bool keep_alive, boost::beast::error_code& ec);
    void forget(Connection* c);

    const Router& router_;
    const CorsPolicy& cors_;
    AccessLog& access_log_;
    HttpServerOptions options_;
    boost::asio::io_context ioc_;
    boost::asio::strand<boost::asio::io_context::executor_type> accept_strand_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::thread_pool workers_;
    std::mutex connections_mutex_;
    std::unordered_map<Connection*, std::weak_ptr<Connection>> connections_;
    bool stopping_ = false;  // on accept_strand_
};

}  // namespace hubrin
