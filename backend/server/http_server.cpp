#include "server/http_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace hubrin {

struct HttpServer::Connection {
    explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
    beast::tcp_stream stream;
    // Both only touched on the connection's strand.
    bool idle = true;
    bool closing = false;
};

namespace {

unsigned default_io_threads() {
    const unsigned n = std::thread::hardware_concurrency();
    return std::clamp(n / 2, 1u, 4u);
}

std::string join(const std::vector<std::string>& items, const char* sep) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? sep : "") + items[i];
    return out;
}

std::string endpoint_text(const asio::ip::address& a, std::uint16_t port) {
    return a.to_string() + ":" + std::to_string(port);
}

// A parse error of the request itself, as opposed to a connection that ended
// before the request was complete (which gets no reply).
bool is_malformed(const beast::error_code& ec) {
    return &ec.category() == &http::make_error_code(http::error::end_of_stream).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// Origin form ("/path?query") is what clients send. Read as a URI reference,
// "//health" would become the authority "health" and the path "/", so only
// the absolute form of proxies ("http://host/path") is parsed as a URI.
bool parse_target(const std::string& target, Request& req) {
    if (target == "*") {
        req.path = target;
        return true;
    }
    auto parsed = !target.empty() && target.front() == '/'
                      ? boost::urls::parse_origin_form(target)
                      : boost::urls::parse_absolute_uri(target);
    if (!parsed) return false;
    req.path = parsed->path();
    if (req.path.empty()) req.path = "/";
    req.query = std::string(parsed->encoded_query());
    return true;
}

template <class Body>
void apply_reply_headers(http::response<Body>& res, const Response& r) {
    res.set(http::field::content_type, r.content_type);
    for (const auto& [name, value] : r.headers) res.insert(name, value);
}

}  // namespace

HttpServer::HttpServer(const Router& router, const CorsPolicy& cors, AccessLog& access_log, HttpServerOptions options)
    : router_(router), cors_(cors), access_log_(access_log), options_(options),
      accept_strand_(asio::make_strand(ioc_)), acceptor_(accept_strand_),
      workers_(std::max(1u, options.worker_threads)) {
    if (options_.io_threads == 0) options_.io_threads = default_io_threads();
}

HttpServer::~HttpServer() { workers_.join(); }

tcp::endpoint HttpServer::bind(const std::string& host, std::uint16_t port) {
    tcp::resolver resolver(ioc_);
    auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service);
    const tcp::endpoint ep = results.begin()->endpoint();
    acceptor_.open(ep.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen(asio::socket_base::max_listen_connections);
    return acceptor_.local_endpoint();
}

void HttpServer::run() {
    asio::co_spawn(accept_strand_, accept_loop(), [](std::exception_ptr e) {
        if (!e) return;
        try { std::rethrow_exception(e); } catch (const std::exception& ex) {
            logger()->error("Accept loop ended: {}", ex.what());
        }
    });
    std::vector<std::thread> threads;
    auto body = [this] {
        try {
            ioc_.run();
        } catch (const std::exception& e) {
            logger()->error("Network thread ended: {}", e.what());
        }
    };
    for (unsigned i = 1; i < options_.io_threads; ++i) threads.emplace_back(body);
    body();
    for (auto& t : threads) t.join();
}

void HttpServer::shutdown() {
    asio::post(accept_strand_, [this] {
        if (stopping_) return;
        stopping_ = true;
        beast::error_code ec;
        acceptor_.close(ec);
        std::lock_guard lock(connections_mutex_);
        for (auto& [ptr, weak] : connections_) {
            if (auto c = weak.lock()) {
                asio::post(c->stream.get_executor(), [c] {
                    c->closing = true;
                    if (c->idle) c->stream.cancel();
                });
            }
        }
    });
}

void HttpServer::forget(Connection* c) {
    std::lock_guard lock(connections_mutex_);
    connections_.erase(c);
}

asio::awaitable<void> HttpServer::accept_loop() {
    for (;;) {
        beast::error_code ec;
        tcp::socket socket = co_await acceptor_.async_accept(asio::make_strand(ioc_), asio::redirect_error(asio::use_awaitable, ec));
        if (stopping_ || !acceptor_.is_open()) co_return;
        if (ec) {
            // Out of descriptors and the like: wait a moment rather than spin.
            logger()->error("Accepting a connection failed: {}", ec.message());
            asio::steady_timer pause(accept_strand_, std::chrono::milliseconds(100));
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        socket.set_option(tcp::no_delay(true), ec);
        auto c = std::make_shared<Connection>(std::move(socket));
        {
            std::lock_guard lock(connections_mutex_);
            connections_.emplace(c.get(), c);
        }
        auto executor = c->stream.get_executor();
        asio::co_spawn(executor, session(std::move(c)), [](std::exception_ptr e) {
            if (!e) return;
            try { std::rethrow_exception(e); } catch (const std::exception& ex) {
                logger()->error("Connection ended by an error: {}", ex.what());
            } catch (...) {
                logger()->error("Connection ended by an unknown error");
            }
        });
    }
}

asio::awaitable<void> HttpServer::session(std::shared_ptr<Connection> c) {
    struct Forget {
        HttpServer* server;
        Connection* c;
        ~Forget() { server->forget(c); }
    } forget_on_exit{this, c.get()};

    beast::flat_buffer buffer;
    bool first = true;
    beast::error_code ec;
    tcp::endpoint peer, local;
    peer = c->stream.socket().remote_endpoint(ec);
    local = c->stream.socket().local_endpoint(ec);
    ec = {};

    auto send_plain_and_close = [&](http::status status, const char* text) -> asio::awaitable<void> {
        http::response<http::string_body> res{status, 11};
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.set(http::field::connection, "close");
        res.body() = text;
        res.prepare_payload();
        beast::error_code wec;
        c->stream.expires_after(options_.io_timeout);
        co_await http::async_write(c->stream, res, asio::redirect_error(asio::use_awaitable, wec));
    };

    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(options_.header_limit));
        parser.body_limit(options_.body_limit);
        c->idle = true;
        if (c->closing) break;
        c->stream.expires_after(first ? options_.io_timeout : options_.keep_alive_timeout);
        co_await http::async_read_header(c->stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        c->idle = false;
        if (ec) {
            if (ec == http::error::header_limit) {
                co_await send_plain_and_close(http::status::request_header_fields_too_large, "Request Header Fields Too Large");
            } else if (ec == http::error::body_limit) {
                // An announced length above the limit is refused before the body comes.
                co_await send_plain_and_close(http::status::payload_too_large, "Request Entity Too Large");
            } else if (is_malformed(ec)) {
                co_await send_plain_and_close(http::status::bad_request, "Invalid HTTP request received.");
            }
            break;
        }
        first = false;

        if (beast::iequals(parser.get()[http::field::expect], "100-continue") && !parser.is_done()) {
            http::response<http::empty_body> cont{http::status::continue_, parser.get().version()};
            co_await http::async_write(c->stream, cont, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
        }
        while (!parser.is_done()) {
            c->stream.expires_after(options_.io_timeout);
            co_await http::async_read_some(c->stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
        }
        if (ec) {
            if (ec == http::error::body_limit) {
                co_await send_plain_and_close(http::status::payload_too_large, "Request Entity Too Large");
            } else if (is_malformed(ec)) {
                // A broken chunk is as malformed as a broken header line.
                co_await send_plain_and_close(http::status::bad_request, "Invalid HTTP request received.");
            }
            break;
        }
        c->stream.expires_never();

        http::request<http::string_body> message = parser.release();
        Request req;
        req.method = std::string(message.method_string());
        req.target = std::string(message.target());
        req.http_version = message.version() == 10 ? "1.0" : "1.1";
        req.peer_address = peer.address();
        req.peer_port = peer.port();
        req.local_port = local.port();
        if (!parse_target(req.target, req)) {
            co_await send_plain_and_close(http::status::bad_request, "Invalid HTTP request received.");
            break;
        }

        if (beast::websocket::is_upgrade(message)) {
            if (const WebSocketRoute* ws = router_.websocket(req.path)) {
                req.headers = message.base();
                std::optional<Response> refused;
                try {
                    for (const auto& guard : ws->guards) guard(req);
                } catch (const HttpError& e) {
                    refused = error_response(e.status(), e.detail());
                }
                if (!refused) {
                    co_await ws->handler(std::move(c->stream), std::move(message));
                    co_return;
                }
                cors_.decorate(req, *refused);
                co_await write_response(*c, req, *refused, false, ec);
                break;
            }
        }

        const bool keep_alive = message.keep_alive();
        req.headers = std::move(message.base());
        req.body = std::move(message.body());
        Response res = co_await respond(req);
        const bool keep = keep_alive && !c->closing && res.status != 413;
        co_await write_response(*c, req, res, keep, ec);
        access_log_.record(AccessRecord{endpoint_text(req.peer_address, req.peer_port), req.method,
                                        req.query.empty() ? req.path : req.path + "?" + req.query,
                                        req.http_version, res.status});
        if (ec || !keep) break;
    }
    beast::error_code ignored;
    c->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    c->stream.close();
}

asio::awaitable<Response> HttpServer::respond(const Request& req) {
    if (auto pre = cors_.preflight(req)) co_return std::move(*pre);
    Response res;
    try {
        const Router::Match m = router_.match(req.method, req.path);
        if (!m.route) {
            if (m.allowed.empty()) {
                res = error_response(404, "Not Found");
            } else {
                res = error_response(405, "Method Not Allowed");
                res.headers.emplace_back("Allow", join(m.allowed, ", "));
            }
        } else {
            for (const auto& guard : m.route->guards) guard(req);
            if (m.route->handler) {
                const Handler& handler = m.route->handler;
                res = co_await asio::co_spawn(
                    workers_, [&]() -> asio::awaitable<Response> { co_return handler(req); }, asio::use_awaitable);
            } else {
                res = co_await m.route->async_handler(req);
            }
        }
    } catch (const HttpError& e) {
        res = error_response(e.status(), e.detail());
        for (const auto& h : e.headers()) res.headers.push_back(h);
    } catch (const std::exception& e) {
        logger()->error("Unhandled error while answering {} {}: {}", req.method, req.path, e.what());
        res = text_response("Internal Server Error", 500);
    }
    cors_.decorate(req, res);
    co_return res;
}

asio::awaitable<void> HttpServer::write_response(Connection& c, const Request& req, Response& r, bool keep_alive,
                                                 beast::error_code& ec) {
    const unsigned version = req.http_version == "1.0" ? 10 : 11;
    const bool head = req.method == "HEAD";
    if (!r.stream) {
        http::response<http::string_body> res{static_cast<http::status>(r.status), version};
        apply_reply_headers(res, r);
        res.keep_alive(keep_alive);
        if (head) {
            res.content_length(r.body.size());
        } else {
            res.body() = std::move(r.body);
            res.prepare_payload();
        }
        c.stream.expires_after(options_.io_timeout);
        co_await http::async_write(c.stream, res, asio::redirect_error(asio::use_awaitable, ec));
        co_return;
    }

    // Streamed body: chunked for HTTP/1.1; HTTP/1.0 gets the raw blocks and a close.
    const bool chunked = version == 11;
    http::response<http::empty_body> res{static_cast<http::status>(r.status), version};
    apply_reply_headers(res, r);
    res.keep_alive(keep_alive && chunked);
    if (chunked) res.chunked(true);
    http::response_serializer<http::empty_body> serializer{res};
    c.stream.expires_after(options_.io_timeout);
    co_await http::async_write_header(c.stream, serializer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || head) co_return;
    auto& producer = r.stream;
    for (;;) {
        std::optional<std::string> block;
        try {
            block = co_await asio::co_spawn(
                workers_, [&]() -> asio::awaitable<std::optional<std::string>> { co_return producer(); }, asio::use_awaitable);
        } catch (const std::exception& e) {
            // The status is already sent: the only signal left is a cut connection.
            logger()->error("Streaming reply of {} {} failed: {}", req.method, req.path, e.what());
            ec = asio::error::connection_aborted;
            co_return;
        }
        if (!block) break;
        if (block->empty()) continue;
        c.stream.expires_after(options_.io_timeout);
        if (chunked) {
            co_await asio::async_write(c.stream, http::make_chunk(asio::buffer(*block)), asio::redirect_error(asio::use_awaitable, ec));
        } else {
            co_await asio::async_write(c.stream, asio::buffer(*block), asio::redirect_error(asio::use_awaitable, ec));
        }
        if (ec) co_return;
    }
    if (chunked) {
        co_await asio::async_write(c.stream, http::make_chunk_last(), asio::redirect_error(asio::use_awaitable, ec));
    } else {
        ec = asio::error::eof;  // the close ends the body
    }
}

}  // namespace hubrin
