/*
 * Accepts TCP connections and answers HTTP requests and WebSocket upgrades on them, with one
 * coroutine per connection. The accept loop runs on the first I/O loop and deals connections out
 * in turn; admit applies the connection caps and starts session, which reads a header, picks the
 * route, takes in the body, calls dispatch and writes the reply. Each loop is run by one thread,
 * so a connection's plain fields need no lock, while the connection table has a mutex. The order
 * of calls is bind, then run, which blocks until shutdown has let the connections end.
 */
#include "speech_server/http/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/http/file_body.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace orvane::speech_server {

namespace {

// A reserved connection may be handed to a newer loopback peer while it is
// still waiting for its header, never once it is being served.
enum class ReserveState : int { waiting, serving, evicted };

}  // namespace

// The session coroutine owns the connection through a shared_ptr, and closures posted to it hold
// it a little longer. The server's table and the reserve list keep weak pointers, so they do not
// prolong its life.
struct HttpServer::Connection {
    Connection(tcp::socket socket, ConnectionSlot slot, asio::ip::address peer)
        : executor(socket.get_executor()), stream(std::move(socket)), slot(slot), peer(std::move(peer)) {}
    // Kept apart from the stream, so that work can be posted to the connection in the same way
    // before and after an upgrade moves the stream away.
    asio::any_io_executor executor;
    beast::tcp_stream stream;  // moved into `websocket` on an upgrade
    std::unique_ptr<WebSocketStream> websocket;
    // Cuts a WebSocket whose peer does not answer the close frame; cancelled
    // when the session ends, so that it holds up no shutdown.
    std::optional<asio::steady_timer> close_deadline;
    // The kind of place this connection counts against; the session gives back the same kind, for
    // the same peer, when it ends.
    const ConnectionSlot slot;
    const asio::ip::address peer;
    // Atomic because the accept loop and the session may run on different threads. Both leave
    // `waiting` by compare-exchange, so exactly one of them wins.
    std::atomic<ReserveState> reserve_state{ReserveState::waiting};
    // Only touched on the connection's executor.
    bool idle = true;
    // Set while read_body runs; it lets shutdown tell a body still arriving, which it cuts, from a
    // request being handled, which may finish.
    bool reading_body = false;
    bool closing = false;
};

namespace {

// An explicit io_threads is taken as it is. Otherwise 16 cores with io_threads_max 4 give 4 loops,
// and an unknown core count, reported as 0, gives 1. The inner max keeps the upper bound from
// falling below the lower one, which std::clamp does not allow.
unsigned default_io_threads(const HttpServerOptions& o) {
    if (o.io_threads != 0) return o.io_threads;
    return std::clamp(std::thread::hardware_concurrency(), 1u, std::max(1u, o.io_threads_max));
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
    // Beast's HTTP errors share one category, so the category tells parser errors from socket
    // errors. Exceeded header and body limits belong to it too, which is why callers test for
    // those first.
    return &ec.category() == &http::make_error_code(http::error::end_of_stream).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
}

bool disk_full(const beast::error_code& ec) {
    // An exhausted disk quota counts as a full disk, since the upload cannot be stored in either
    // case.
    return ec == boost::system::errc::no_space_on_device || (ec.category() == asio::error::get_system_category() &&
                                                             ec.value() == EDQUOT);
}

// True for shortages on this side, of descriptors or kernel memory, where accepting again at once
// would fail the same way.
bool out_of_descriptors(const beast::error_code& ec) {
    if (ec.category() != asio::error::get_system_category()) return false;
    const int e = ec.value();
    return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

// Origin form ("/path?query") is what clients send. Read as a URI reference,
// "//health" would become the authority "health" and the path "/", so only
// the absolute form of proxies ("http://host/path") is parsed as a URI.
bool parse_target(std::string_view target, Request& req) {
    if (target == "*") {
        req.path = target;
        return true;
    }
    auto parsed = !target.empty() && target.front() == '/' ? boost::urls::parse_origin_form(target)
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
    // insert adds a line where set would replace one, so a name that occurs several times, such as
    // Set-Cookie, keeps all its values.
    for (const auto& [name, value] : r.headers) res.insert(name, value);
}

Response busy_response() {
    Response r = error_response(503, "Zu viele gleichzeitige Anfragen.");
    r.headers.emplace_back("Retry-After", "1");
    return r;
}

Response too_large_response() { return error_response(413, "Request Entity Too Large"); }

Response disk_full_response() {
    return error_response(507, "Der Speicherplatz ist voll: die Anfrage konnte nicht zwischengespeichert werden.");
}

// Completion handler for spawned coroutines. A null pointer means a normal end; rethrowing is how
// the stored exception is read, and the catch-all keeps it from reaching the I/O loop.
void log_spawn_end(std::exception_ptr e, const char* what) {
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        logger()->error("{} ended by an error: {}", what, ex.what());
    } catch (...) {
        logger()->error("{} ended by an unknown error", what);
    }
}

}  // namespace

// `options` is moved into options_, so all later initialisers read the member; it has to be
// declared ahead of the members built from it.
HttpServer::HttpServer(const Router& router, const CorsPolicy& cors, AccessLog& access_log, HttpServerOptions options)
    : router_(router), cors_(cors), access_log_(access_log), options_(std::move(options)), spool_(options_.spool_dir),
      contexts_([&] {
          std::vector<std::unique_ptr<asio::io_context>> v;
          // The hint 1 tells Asio that a single thread runs this loop. The unique_ptr gives each
          // loop a fixed address, as an io_context cannot be moved.
          for (unsigned i = 0, n = default_io_threads(options_); i < n; ++i) v.push_back(std::make_unique<asio::io_context>(1));
          return v;
      }()),
      acceptor_(*contexts_.front()), workers_(std::max(1u, options_.worker_threads)),
      app_workers_(std::max(1u, options_.app_worker_threads)), connection_caps_(options_),
      in_flight_(options_) {
    for (auto& c : contexts_) {
        // Asio builds a loop's reactor (three descriptors) on its first
        // socket. Built lazily, the first connection handed to a loop during a
        // descriptor shortage would throw out of the accept loop; built here,
        // a shortage at start fails the start instead.
        asio::use_service<asio::detail::reactor>(*c);
        // Without a guard, run() would return at once on a loop that has no connection yet.
        // shutdown drops the guards.
        keep_running_.push_back(asio::make_work_guard(*c));
    }
}

HttpServer::~HttpServer() {
    // Waits for handlers still running on the pools, so that none of them outlives the members it
    // may use.
    workers_.join();
    app_workers_.join();
}

// Binds to the first address the name resolves to; others are not tried. Port 0 lets the kernel
// choose, and the returned endpoint carries the chosen port. Failures are thrown as system_error.
tcp::endpoint HttpServer::bind(const std::string& host, std::uint16_t port) {
    tcp::resolver resolver(*contexts_.front());
    auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service);
    const tcp::endpoint ep = results.begin()->endpoint();
    acceptor_.open(ep.protocol());
    // Lets a restarted server bind while connections of the previous process still linger in
    // TIME_WAIT.
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen(asio::socket_base::max_listen_connections);
    return acceptor_.local_endpoint();
}

// An accept loop that ends by an error is started again after a pause, so
// that a fault while taking in one connection never stops the server taking
// in the next.
void HttpServer::start_accept_loop() {
    asio::co_spawn(*contexts_.front(), accept_loop(), [this](std::exception_ptr e) {
        // accept_loop returns without an exception when the acceptor is closed, so an exception
        // here means a fault while the server should go on.
        if (!e || stopping_) return;
        log_spawn_end(e, "Accept loop");
        // The timer is owned by its own wait handler; as a local it would be destroyed, and the
        // wait cancelled, when this lambda returns.
        auto pause = std::make_shared<asio::steady_timer>(*contexts_.front(), 100ms);
        pause->async_wait([this, pause](beast::error_code) {
            // Checked again because a shutdown may have come during the 100 ms pause.
            if (stopping_ || !acceptor_.is_open()) return;
            logger()->info("Accept loop restarted");
            start_accept_loop();
        });
    });
}

// The calling thread runs the first loop and every other loop gets a thread: 4 loops start 3
// threads. It returns when all loops have run out of work.
void HttpServer::run() {
    start_accept_loop();
    auto body = [](asio::io_context& ioc) {
        for (;;) {
            try {
                // An exception from a handler leaves run() but not the loop's work, so calling
                // run() again carries on with the remaining handlers. A normal return means that
                // no work is left.
                ioc.run();
                return;
            } catch (const std::exception& e) {
                logger()->error("I/O thread caught an error: {}", e.what());
            } catch (...) {
                logger()->error("I/O thread caught an unknown error");
            }
        }
    };
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < contexts_.size(); ++i) threads.emplace_back(body, std::ref(*contexts_[i]));
    body(*contexts_.front());
    for (auto& t : threads) t.join();
}

void HttpServer::shutdown() {
    // Posted to the first loop, where the accept loop also runs, so closing the acceptor cannot
    // overlap with an accept being handled. The call returns at once; the end of the server shows
    // when run returns. A second call finds stopping_ set and does nothing.
    asio::post(*contexts_.front(), [this] {
        if (stopping_) return;
        stopping_ = true;
        beast::error_code ec;
        acceptor_.close(ec);
        {
            // The lock covers the walk over the table only. The connections' own fields belong to
            // their executors, so the changes are posted there, and the captured `c` keeps the
            // connection alive until then.
            std::lock_guard lock(connections_mutex_);
            for (auto& [ptr, weak] : connections_) {
                auto c = weak.lock();
                if (!c) continue;
                // A request being handled or answered is not cancelled: its reply still goes out,
                // and `closing` then keeps the connection from taking another one.
                asio::post(c->executor, [this, c] {
                    c->closing = true;
                    // A body still arriving is cut too (it gets no answer):
                    // a peer that drips would otherwise hold up the end.
                    if (c->websocket) close_websocket(c);
                    else if (c->idle || c->reading_body) c->stream.cancel();
                });
            }
        }
        // The loops end once their connections have.
        for (auto& guard : keep_running_) guard.reset();
    });
}

// On the connection's executor: a close frame with 1001, and the socket cut
// if the peer does not answer it soon.
void HttpServer::close_websocket(const std::shared_ptr<Connection>& c) {
    WebSocketStream& ws = *c->websocket;
    // Also false while the handshake is under way; serve_websocket looks at `closing` after the
    // handshake and calls this itself.
    if (!ws.is_open()) return;
    // In Beast the handshake timeout covers the closing handshake as well, so the peer has 500 ms
    // to answer. Idle timeout and pings are off, since the session is ending.
    websocket::stream_base::timeout t{};
    t.handshake_timeout = 500ms;
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws.set_option(t);
    ws.async_close(websocket::close_code::going_away, [c](beast::error_code) {});
    // A backstop set later than the 500 ms, so that Beast's own timeout can act first.
    c->close_deadline.emplace(c->executor, 700ms);
    c->close_deadline->async_wait([c](beast::error_code ec) {
        // An error means that the timer was cancelled because the session ended in time.
        if (ec) return;
        beast::error_code ignored;
        beast::get_lowest_layer(*c->websocket).socket().close(ignored);
    });
}

void HttpServer::forget(Connection* c) {
    // Sessions end on any I/O thread, hence the lock. The pointer serves as a key and is not
    // followed.
    std::lock_guard lock(connections_mutex_);
    connections_.erase(c);
}

asio::awaitable<void> HttpServer::accept_loop() {
    for (;;) {
        beast::error_code ec;
        // The socket is created on the chosen loop, so all its later work runs on that loop's
        // thread, although the acceptor belongs to the first one.
        asio::io_context& target = *contexts_[next_context_];
        tcp::socket socket = co_await acceptor_.async_accept(target, asio::redirect_error(asio::use_awaitable, ec));
        // Comes before the error check: closing the acceptor ends the pending accept with an
        // error, which would otherwise send the loop round again. A socket accepted just as
        // shutdown began is dropped here, so shutdown's walk misses no connection.
        if (stopping_ || !acceptor_.is_open()) co_return;
        if (ec) {
            if (!out_of_descriptors(ec)) continue;  // the peer left before it was accepted
            // Out of descriptors: pause rather than spin, and say so once per
            // burst rather than once per retry.
            const auto now = std::chrono::steady_clock::now();
            // last_descriptor_shortage_ is renewed at each failure, not at each log line, so
            // retries 100 ms apart count as one burst however long it lasts. A new line appears
            // after more than 10 s without a failure.
            if (!last_descriptor_shortage_ || now - *last_descriptor_shortage_ > 10s) {
                std::size_t open = 0;
                {
                    std::lock_guard lock(connections_mutex_);
                    open = connections_.size();
                }
                logger()->error("Accepting connections paused: {} ({} connections open); retrying every 100 ms",
                                ec.message(), open);
            }
            last_descriptor_shortage_ = now;
            asio::steady_timer pause(acceptor_.get_executor(), 100ms);
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        // Advances after a successful accept only, so failures do not skew the turn: with three
        // loops the connections go to 0, 1, 2, 0.
        next_context_ = (next_context_ + 1) % contexts_.size();
        admit(std::move(socket));
    }
}

// Hands the slot of the oldest reserved connection that has not sent its
// header yet to the caller; false when every reserved slot is being served.
bool HttpServer::evict_waiting_reserve() {
    // Oldest first, and each entry looked at is removed. One already being served can go as well,
    // because its state does not return to `waiting`.
    while (!reserve_connections_.empty()) {
        auto c = reserve_connections_.front().lock();
        reserve_connections_.pop_front();
        if (!c) continue;
        ReserveState expected = ReserveState::waiting;
        if (!c->reserve_state.compare_exchange_strong(expected, ReserveState::evicted)) continue;
        // The socket belongs to its connection's thread, so it is closed there. That ends the
        // pending header read; the session sees `evicted` and leaves without giving back the slot,
        // which the caller now holds.
        asio::post(c->executor, [c] {
            beast::error_code ignored;
            c->stream.socket().close(ignored);
        });
        return true;
    }
    return false;
}

void HttpServer::admit(tcp::socket socket) {
    beast::error_code ec;
    const tcp::endpoint peer = socket.remote_endpoint(ec);
    // The peer has already gone; dropping the socket closes it, and no slot has been taken yet.
    if (ec) return;
    bool reserve_full = false;
    ConnectionSlot slot = connection_caps_.admit(peer.address(), reserve_full);
    // The caps are not asked again: one reserved connection replaces another, so the count stays
    // right.
    if (slot == ConnectionSlot::refused && reserve_full && evict_waiting_reserve()) slot = ConnectionSlot::reserve;
    if (slot == ConnectionSlot::refused) {
        // A reset tells the peer at once; nothing waits in a queue.
        socket.set_option(asio::socket_base::linger(true, 0), ec);
        socket.close(ec);
        return;
    }
    // Sends small writes at once instead of holding them back for an acknowledgement, which
    // matters for streamed replies.
    socket.set_option(tcp::no_delay(true), ec);
    auto c = std::make_shared<Connection>(std::move(socket), slot, peer.address());
    {
        // Entered before the session starts; the session may run and end on another thread at
        // once, and its forget must find the entry.
        std::lock_guard lock(connections_mutex_);
        connections_.emplace(c.get(), c);
    }
    if (slot == ConnectionSlot::reserve) {
        // evict_waiting_reserve clears the list only when the reserve is full, so ended
        // connections are dropped here to keep it short.
        std::erase_if(reserve_connections_, [](const std::weak_ptr<Connection>& w) { return w.expired(); });
        reserve_connections_.push_back(c);
    }
    // Copied first, because `c` is moved in the call below and the order in which arguments are
    // evaluated is not fixed.
    auto executor = c->executor;
    asio::co_spawn(executor, session(std::move(c)), [](std::exception_ptr e) { log_spawn_end(e, "Connection"); });
}

template <class Parser>
asio::awaitable<HttpServer::BodyRead> HttpServer::read_body(Connection& c, beast::flat_buffer& buffer, Parser& parser,
                                                            BodyAdmission admission) {
    // The body's first quota (or all of a shorter body) is due within
    // body_start_timeout, and only then does the request take its slot; from
    // then on each quota must arrive within a window of the one before, and
    // the whole body within the start timeout plus its length at the
    // minimum rate. A read past a deadline times out and the connection,
    // with its slot, is let go.
    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    const auto window = options_.body_rate_window;
    // The lower bound of 1 keeps a setting of 0 from making each check below true without any
    // data.
    const std::uint64_t quota = std::max<std::uint64_t>(1, options_.body_window_min_bytes);
    // A body of 200 bytes with a quota of 1000 has a first quota of 200, as it could never reach
    // 1000.
    const std::uint64_t first_quota = std::min(quota, std::max<std::uint64_t>(1, admission.length));
    // At most a month: a longer span would overflow the clock.
    const std::uint64_t whole_ms = std::min<std::uint64_t>(
        std::min<std::uint64_t>(admission.length, std::uint64_t{1} << 50) * 1000 / std::max<std::uint64_t>(1, options_.body_min_rate),
        30ull * 24 * 3600 * 1000);
    // 10,000,000 bytes at a minimum rate of 100,000 per second give 100,000 ms, so the deadline is
    // 100 s after the start timeout. Capping the length at 2^50 keeps the multiplication by 1000
    // within 64 bits.
    const auto whole_deadline = started + options_.body_start_timeout + std::chrono::milliseconds(whole_ms);
    const auto due = [&](Clock::time_point quota_due) { return std::min(quota_due, whole_deadline); };
    c.stream.expires_at(due(started + options_.body_start_timeout));
    // A guard object, so that the flag is cleared on each way out of the coroutine, including an
    // exception.
    struct Reading {
        Connection& c;
        explicit Reading(Connection& c) : c(c) { c.reading_body = true; }
        ~Reading() { c.reading_body = false; }
    } reading{c};
    std::uint64_t received = 0;
    // A byte count, not a time: the value of `received` when the last quota was met.
    std::uint64_t window_start = 0;
    const auto take_slot = [&](bool body_waiting) {
        admission.slot = in_flight_.try_acquire(admission.route_class, c.peer, body_waiting);
        return static_cast<bool>(admission.slot);
    };
    beast::error_code ec;
    while (!parser.is_done()) {
        // Shutdown cancels a pending read only; one that begins between two reads is noticed here.
        if (c.closing) co_return BodyRead::cut;
        const std::size_t n =
            co_await http::async_read_some(c.stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        // This must precede the malformed test, because the limit error has the same category as
        // parse errors and would be answered with 400 instead of 413.
        if (ec == http::error::body_limit) co_return BodyRead::too_large;
        if (disk_full(ec)) co_return BodyRead::disk_full;
        if (ec) co_return is_malformed(ec) ? BodyRead::malformed : BodyRead::cut;
        received += n;
        // A long body asks for its slot after the first quota, so a busy server refuses it now
        // rather than after the whole upload.
        if (!admission.slot && received >= first_quota && !parser.is_done() && !take_slot(true)) co_return BodyRead::busy;
        // With a quota of 1000, a first read of 2500 bytes moves window_start to 2500, and the
        // deadline is next renewed at 3500. Bytes beyond a quota are not credited to later
        // windows.
        if (received - window_start >= quota) {
            window_start = received;
            c.stream.expires_at(due(Clock::now() + window));
        }
    }
    // Reached without a slot by a body that was complete before the check in the loop could take
    // one.
    if (!admission.slot && !take_slot(false)) co_return BodyRead::busy;
    admission.slot.body_arrived();
    co_return BodyRead::done;
}

// Turns whatever standard exception a handler throws into a reply, so the session can write and
// log it like any other. `req` must stay in place until this ends, as handlers get a reference to
// it.
asio::awaitable<Response> HttpServer::dispatch(const Route& route, const Request& req) {
    Response res;
    try {
        if (route.async_handler) {
            res = co_await route.async_handler(req);
        } else if (route.spec.runs == Runs::io_thread) {
            // Runs on the connection's own thread: while it runs, no other connection of this loop
            // makes progress.
            res = route.handler(req);
        } else {
            const Handler& handler = route.handler;
            // The handler runs on the pool the session chose, and this coroutine resumes on its
            // own loop afterwards. The lambda may capture by reference because this frame stays
            // suspended until the handler is done.
            res = co_await asio::co_spawn(
                req.blocking_executor, [&]() -> asio::awaitable<Response> { co_return handler(req); }, asio::use_awaitable);
        }
    } catch (const HttpError& e) {
        // HttpError derives from std::runtime_error, so its handler has to stand before the
        // general one.
        res = error_response(e.status(), e.detail());
        for (const auto& h : e.headers()) res.headers.push_back(h);
    } catch (const std::exception& e) {
        // Method and target are the client's bytes and are escaped for the log. The exception's
        // text goes to the log only; the client gets a fixed sentence.
        logger()->error("Unhandled error while answering {} {}: {}", escape_log_text(req.method),
                        escape_log_text(req.target), e.what());
        res = text_response("Internal Server Error", 500);
    }
    co_return res;
}

asio::awaitable<void> HttpServer::session(std::shared_ptr<Connection> c) {
    // Declared first, so it is destroyed after the other locals, on every way out. The raw pointer
    // holds because the parameter `c` outlives it.
    struct Release {
        HttpServer* server;
        Connection* c;
        ~Release() {
            if (c->close_deadline) c->close_deadline->cancel();
            server->forget(c);
            // An evicted reserve connection gave its slot to the newer peer.
            if (c->reserve_state.load() != ReserveState::evicted) server->connection_caps_.release(c->slot, c->peer);
        }
    } release_on_exit{this, c.get()};

    const bool reserve = c->slot == ConnectionSlot::reserve;
    // Lives across requests: bytes of a following request that were read together with this one
    // stay here for the next round.
    beast::flat_buffer buffer;
    bool first = true;
    beast::error_code ec;
    // Both endpoints are read once, while the stream still holds the socket; an error leaves a
    // default endpoint and does not end the session.
    const tcp::endpoint local = c->stream.socket().local_endpoint(ec);
    const tcp::endpoint peer = c->stream.socket().remote_endpoint(ec);
    ec = {};

    for (;;) {
        if (c->closing) break;
        // Reads the header alone. Its state later moves into a parser of the body type the route
        // asks for.
        http::request_parser<http::empty_body> head_parser;
        head_parser.header_limit(static_cast<std::uint32_t>(options_.header_limit));
        head_parser.body_limit(boost::none);  // the route's limit applies once it is known
        c->idle = true;
        c->stream.expires_after(reserve ? options_.reserve_header_timeout
                                        : first ? options_.header_timeout : options_.keep_alive_timeout);
        co_await http::async_read_header(c->stream, buffer, head_parser, asio::redirect_error(asio::use_awaitable, ec));
        c->idle = false;
        if (reserve) {
            ReserveState expected = ReserveState::waiting;
            // Tested before `ec`, so an evicted connection, whose read failed because its socket
            // was closed, leaves without a reply being tried.
            if (!c->reserve_state.compare_exchange_strong(expected, ReserveState::serving)) break;
        }
        // An oversized or malformed header gets an answer; a timeout or a peer that left ends the
        // connection silently.
        if (ec) {
            if (ec == http::error::header_limit) {
                co_await write_plain_and_close(*c, 431, "Request Header Fields Too Large");
            } else if (is_malformed(ec)) {
                co_await write_plain_and_close(*c, 400, "Invalid HTTP request received.");
            }
            break;
        }
        first = false;

        auto& head = head_parser.get();
        Request req;
        req.method = std::string(head.method_string());
        req.target = std::string(head.target());
        req.http_version = head.version() == 10 ? "1.0" : "1.1";
        req.peer_address = peer.address();
        req.peer_port = peer.port();
        req.local_port = local.port();
        req.blocking_executor = workers_.get_executor();
        if (!parse_target(req.target, req)) {
            co_await write_plain_and_close(*c, 400, "Invalid HTTP request received.");
            break;
        }
        // Reserved connections exist for the desktop app's health poll only.
        if (reserve && !(req.method == "GET" && req.path == "/health")) break;

        // An upgrade to a path without a WebSocket route falls through and is treated as an
        // ordinary request.
        if (websocket::is_upgrade(head)) {
            if (const WebSocketRoute* ws = router_.websocket(req.path)) {
                req.headers = head.base();
                co_await serve_websocket(c, *ws, std::move(req), head_parser.release());
                // Leaves at once instead of using the closing steps below: the stream has been
                // closed or moved into the WebSocket.
                co_return;
            }
        }

        // Taken before the fields are moved out below, since keep_alive and Expect are read from
        // them.
        const bool keep_alive = head.keep_alive();
        const bool expects_continue = beast::iequals(head[http::field::expect], "100-continue");
        const auto content_length = head_parser.content_length();
        bool body_unread = !head_parser.is_done();
        req.headers = std::move(head.base());

        Response res;
        InFlightCaps::Slot slot;
        bool cut = false;  // the connection ends without a reply
        // Answered ahead of routing, so a preflight needs no matching route, passes no guard and
        // takes no slot.
        if (auto pre = cors_.preflight(req)) {
            res = std::move(*pre);
        } else {
            const Router::Match m = router_.match(req.method, req.path);
            std::optional<Response> refused;
            if (!m.route) {
                if (m.allowed.empty()) {
                    refused = error_response(404, "Not Found");
                } else {
                    refused = error_response(405, "Method Not Allowed");
                    refused->headers.emplace_back("Allow", join(m.allowed, ", "));
                }
            } else {
                try {
                    // Guards run in their stored order, and the first to throw decides the reply.
                    for (const auto& guard : m.route->guards) guard(req);
                } catch (const HttpError& e) {
                    refused = error_response(e.status(), e.detail());
                    for (const auto& h : e.headers()) refused->headers.push_back(h);
                }
                // Catches announced lengths before a slot is taken. A chunked body announces none;
                // the parser's own limit stops it while it is read.
                if (!refused && content_length && *content_length > m.route->spec.body_limit) refused = too_large_response();
                // A request with a body takes its slot once the body's first
                // bytes are in (read_body); 100 Continue is promised only
                // while there is room.
                const RouteClass route_class = m.route->spec.route_class;
                // Without a body there is nothing to wait for, so the slot is taken right away.
                if (!refused && !body_unread && !(slot = in_flight_.try_acquire(route_class, c->peer))) refused = busy_response();
                // This asks for room but reserves none, so read_body can still find the server
                // busy.
                if (!refused && body_unread && expects_continue && !in_flight_.has_room(route_class, c->peer, true)) {
                    refused = busy_response();
                }
            }
            if (refused) {
                res = std::move(*refused);
            } else {
                const Route& route = *m.route;
                if (route.spec.workers == Workers::app && is_loopback_address(c->peer)) {
                    // Chosen before dispatch, because handlers, run_blocking and streamed replies
                    // all take their pool from the request.
                    req.blocking_executor = app_workers_.get_executor();
                }
                if (body_unread && expects_continue) {
                    http::response<http::empty_body> cont{http::status::continue_, head.version()};
                    c->stream.expires_after(options_.write_timeout);
                    co_await http::async_write(c->stream, cont, asio::redirect_error(asio::use_awaitable, ec));
                    if (ec) break;
                }
                BodyRead read = BodyRead::done;
                // A chunked body has no known length, so the route's limit stands in for it when
                // the deadlines are worked out.
                const BodyAdmission admission{route.spec.route_class, slot, content_length.value_or(route.spec.body_limit)};
                if (body_unread && route.spec.body == BodyStorage::spool) {
                    http::request_parser<http::file_body> parser{std::move(head_parser)};
                    // The header parser carried no limit, so the route's limit has to be set
                    // before the first body byte is parsed.
                    parser.body_limit(route.spec.body_limit);
                    auto spooled = spool_.new_body();
                    // write_new fails if the file exists, so one body cannot overwrite another.
                    parser.get().body().open(spooled->path().c_str(), beast::file_mode::write_new, ec);
                    if (disk_full(ec)) {
                        read = BodyRead::disk_full;
                    } else if (ec) {
                        logger()->error("Cannot spool a request body to {}: {}", spooled->path().string(), ec.message());
                        co_await write_plain_and_close(*c, 500, "Internal Server Error");
                        break;
                    }
                    if (read == BodyRead::done) read = co_await read_body(*c, buffer, parser, admission);
                    // Closed before the size is taken and before a handler opens the file by its
                    // path.
                    parser.get().body().file().close(ec);
                    if (read == BodyRead::disk_full) {
                        // What was spooled is removed with `spooled`.
                        logger()->error("Upload refused: the disk holding {} is full", spool_.path().string());
                    } else if (read != BodyRead::busy) {
                        std::error_code size_ec;
                        spooled->set_size(std::filesystem::file_size(spooled->path(), size_ec));
                        // The request now holds the file; it lasts until the request and any copy
                        // of the pointer a handler kept are gone.
                        req.body_file = std::move(spooled);
                    }
                } else if (body_unread) {
                    http::request_parser<http::string_body> parser{std::move(head_parser)};
                    parser.body_limit(route.spec.body_limit);
                    read = co_await read_body(*c, buffer, parser, admission);
                    req.body = std::move(parser.get().body());
                } else if (route.spec.body == BodyStorage::spool) {
                    // An empty upload is still a file, so handlers need one form only.
                    auto spooled = spool_.new_body();
                    beast::file f;
                    f.open(spooled->path().c_str(), beast::file_mode::write_new, ec);
                    req.body_file = std::move(spooled);
                }
                if (read == BodyRead::too_large) {
                    res = too_large_response();
                } else if (read == BodyRead::busy) {
                    res = busy_response();
                } else if (read == BodyRead::disk_full) {
                    res = disk_full_response();
                } else if (read == BodyRead::malformed) {
                    co_await write_plain_and_close(*c, 400, "Invalid HTTP request received.");
                    break;
                } else if (read == BodyRead::cut) {
                    cut = true;
                } else {
                    // Only a complete body clears the flag. After a refusal it stays set, which
                    // rules out keep-alive and leads to linger_and_close.
                    body_unread = false;
                    // Drops the deadline left from reading, as a handler may take longer than the
                    // body was allowed to.
                    c->stream.expires_never();
                    res = co_await dispatch(route, req);
                }
            }
        }
        if (cut) break;
        cors_.decorate(req, res);
        // With unread body bytes the next header could not be found in the stream. A reserved
        // connection serves one request and then frees its place.
        const bool keep = keep_alive && !c->closing && !body_unread && res.status != 413 && !reserve;
        co_await write_response(*c, req, res, keep, ec);
        // Given back after the whole reply, streamed blocks included, but before lingering, which
        // needs no place among the requests in flight.
        slot.reset();
        // Recorded even when the write failed; the status is the one meant to be sent.
        access_log_.record(AccessRecord{endpoint_text(req.peer_address, req.peer_port), req.method, req.target,
                                        req.http_version, res.status});
        if (!ec && body_unread) {
            co_await linger_and_close(*c);
            co_return;
        }
        if (ec || !keep) break;
    }
    beast::error_code ignored;
    c->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    c->stream.close();
}

asio::awaitable<void> HttpServer::serve_websocket(std::shared_ptr<Connection> c, const WebSocketRoute& route, Request req,
                                                  http::request<http::empty_body> upgrade) {
    std::optional<Response> refused;
    try {
        for (const auto& guard : route.guards) guard(req);
    } catch (const HttpError& e) {
        refused = error_response(e.status(), e.detail());
    }
    InFlightCaps::Slot slot;
    // Held by this coroutine, so the slot stays taken until the WebSocket session ends. A server
    // shutting down refuses with the same reply as a busy one.
    if (!refused && (c->closing || !(slot = in_flight_.try_acquire(RouteClass::websocket, c->peer)))) refused = busy_response();
    beast::error_code ec;
    if (refused) {
        cors_.decorate(req, *refused);
        co_await write_response(*c, req, *refused, false, ec);
        access_log_.record(AccessRecord{endpoint_text(req.peer_address, req.peer_port), req.method, req.target,
                                        req.http_version, refused->status});
        c->stream.close();
        co_return;
    }
    // The WebSocket stream brings its own timeouts, and those of the TCP stream would interfere.
    // After the move c->stream must not be used, which is why shutdown looks at c->websocket
    // first.
    c->stream.expires_never();
    c->websocket = std::make_unique<WebSocketStream>(std::move(c->stream));
    WebSocketStream& ws = *c->websocket;
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws.read_message_max(route.spec.max_message_size);
    co_await ws.async_accept(upgrade, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // Logged after the handshake succeeded, as 101 is sent by async_accept and not by
    // write_response.
    access_log_.record(AccessRecord{endpoint_text(req.peer_address, req.peer_port), req.method, req.target,
                                    req.http_version, 101});
    if (c->closing) {
        // The shutdown began during the handshake and found no WebSocket yet.
        close_websocket(c);
        co_return;
    }
    try {
        co_await route.handler(ws, req);
    } catch (const boost::system::system_error& e) {
        // A peer that closes or leaves ends a session; only other errors are faults.
        const auto& code = e.code();
        // Covers a closing handshake, a dropped connection, a cancelled operation and a timeout,
        // the usual ends of a session.
        if (code == websocket::error::closed || code == asio::error::eof || code == asio::error::operation_aborted ||
            code == asio::error::connection_reset || code == beast::error::timeout) {
            logger()->debug("WebSocket session {} ended: {}", escape_log_text(req.target), code.message());
        } else {
            logger()->error("WebSocket session {} ended by an error: {}", escape_log_text(req.target), e.what());
        }
    } catch (const std::exception& e) {
        logger()->error("WebSocket session {} ended by an error: {}", escape_log_text(req.target), e.what());
    }
}

asio::awaitable<void> HttpServer::write_plain_and_close(Connection& c, unsigned status, const char* text) {
    // Always HTTP/1.1, because the request may have been too broken to tell its version. The
    // closing itself is left to the session, so callers break out of its loop afterwards.
    http::response<http::string_body> res{static_cast<http::status>(status), 11};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set(http::field::connection, "close");
    res.body() = text;
    res.prepare_payload();
    beast::error_code ec;
    c.stream.expires_after(options_.write_timeout);
    co_await http::async_write(c.stream, res, asio::redirect_error(asio::use_awaitable, ec));
}

// The reply went out before the body was read. Closing with unread bytes
// would make the kernel reset the connection, and the peer could lose the
// reply; so the send side is shut and a little of the body is read away.
asio::awaitable<void> HttpServer::linger_and_close(Connection& c) {
    beast::error_code ec;
    c.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    // Set once for the whole drain, not per read, so a slow sender holds the connection for 1 s at
    // most.
    c.stream.expires_after(1s);
    std::array<char, 16 * 1024> sink{};
    std::size_t drained = 0;
    while (!ec && drained < 4 * kMiB) {
        drained += co_await c.stream.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
    }
    c.stream.close();
}

// Takes the body out of `r`, so the caller can rely on its status but not its body afterwards.
// Failures are reported through `ec`, which the session uses to decide whether to close.
asio::awaitable<void> HttpServer::write_response(Connection& c, const Request& req, Response& r, bool keep_alive,
                                                 beast::error_code& ec) {
    const unsigned version = req.http_version == "1.0" ? 10 : 11;
    const bool head = req.method == "HEAD";
    if (!r.stream && !r.async_stream) {
        http::response<http::string_body> res{static_cast<http::status>(r.status), version};
        apply_reply_headers(res, r);
        res.keep_alive(keep_alive);
        if (head) {
            // A HEAD reply announces the length the body would have, without sending it.
            res.content_length(r.body.size());
        } else {
            res.body() = std::move(r.body);
            res.prepare_payload();
        }
        c.stream.expires_after(options_.write_timeout);
        co_await http::async_write(c.stream, res, asio::redirect_error(asio::use_awaitable, ec));
        co_return;
    }

    // Streamed body: chunked for HTTP/1.1; HTTP/1.0 gets the raw blocks and a close.
    const bool chunked = version == 11;
    http::response<http::empty_body> res{static_cast<http::status>(r.status), version};
    apply_reply_headers(res, r);
    // HTTP/1.0 has no chunked coding, so the end of the connection has to mark the end of the
    // body.
    res.keep_alive(keep_alive && chunked);
    if (chunked) res.chunked(true);
    http::response_serializer<http::empty_body> serializer{res};
    c.stream.expires_after(options_.write_timeout);
    co_await http::async_write_header(c.stream, serializer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || head) co_return;
    for (;;) {
        std::optional<std::string> block;
        try {
            if (r.async_stream) {
                block = co_await r.async_stream();
            } else {
                auto& producer = r.stream;
                // The next block is requested after the previous one has been written, so a slow
                // client slows the producer and blocks do not pile up.
                block = co_await asio::co_spawn(
                    req.blocking_executor, [&]() -> asio::awaitable<std::optional<std::string>> { co_return producer(); },
                    asio::use_awaitable);
            }
        } catch (const std::exception& e) {
            // The status is already sent: the only signal left is a cut connection.
            logger()->error("Streaming reply of {} {} failed: {}", escape_log_text(req.method), escape_log_text(req.target),
                            e.what());
            // The session then closes without the last chunk, which lets an HTTP/1.1 client see
            // that the body is incomplete.
            ec = asio::error::connection_aborted;
            co_return;
        }
        if (!block) break;
        // In chunked coding a chunk of length zero ends the body, so an empty block must not be
        // sent.
        if (block->empty()) continue;
        // Each block gets the full write timeout, so a long stream is not limited as a whole.
        c.stream.expires_after(options_.write_timeout);
        if (chunked) {
            co_await asio::async_write(c.stream, http::make_chunk(asio::buffer(*block)),
                                       asio::redirect_error(asio::use_awaitable, ec));
        } else {
            co_await asio::async_write(c.stream, asio::buffer(*block), asio::redirect_error(asio::use_awaitable, ec));
        }
        if (ec) co_return;
    }
    if (chunked) {
        co_await asio::async_write(c.stream, http::make_chunk_last(), asio::redirect_error(asio::use_awaitable, ec));
    } else {
        // Not a failure: the error makes the session leave its loop and close.
        ec = asio::error::eof;  // the close ends the body
    }
}

}  // namespace orvane::speech_server
