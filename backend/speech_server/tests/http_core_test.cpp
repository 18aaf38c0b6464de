// The HTTP core: routing on the header, body limits and spooling, streamed
// replies, connection and request caps, and the access log's escaping.
#include "speech_server/http/admission.h"

#include "orvane/testing/isolated_home.h"
#include "server_process.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <latch>

namespace orvane::speech_server {
namespace {

using namespace std::chrono_literals;
using test::Client;
using test::get;
using test::LogCapture;
using test::RunningServer;
namespace fs = std::filesystem;

// Reads what the server sends until it closes the connection (or 5 s pass).
std::string read_until_closed(Client& c) {
    auto& socket = c.stream().socket();
    timeval limit{5, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string out;
    char buf[4096];
    boost::system::error_code ec;
    // A clean end and a reset both stop the loop, and what came before is kept. An empty result
    // therefore means that the server hung up without a reply.
    for (std::size_t n; (n = socket.read_some(boost::asio::buffer(buf), ec)) > 0 || !ec;) out.append(buf, n);
    return out;
}

// Works on the raw socket below Client's own request handling, so a test can send a header whose
// body never follows. The read goes on past the reply until the connection ends, so the request
// must be one after which the server closes.
std::string send_and_read(std::uint16_t port, const std::string& raw) {
    Client c(port);
    boost::asio::write(c.stream().socket(), boost::asio::buffer(raw));
    return read_until_closed(c);
}

// Without a line end, find gives npos and the whole text comes back, so a broken reply shows up in
// full in the failed comparison.
std::string status_line(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }
// Cuts after the four bytes of the blank line and decodes nothing, so it fits replies that are not
// chunked. A reply cut off inside its header gives an empty body.
std::string body_of(const std::string& reply) {
    const auto p = reply.find("\r\n\r\n");
    return p == std::string::npos ? std::string() : reply.substr(p + 4);
}

class HttpCore : public orvane::testing::IsolatedHomeTest {};

TEST_F(HttpCore, UnknownRoutesAndOversizedBodiesAreAnsweredBeforeTheBodyIsRead) {
    RunningServer s(home(), {}, {}, [](Router& r) {
        // The reply would be the number of bytes read, so a body that slipped through shows in the
        // failure.
        r.add(RouteSpec{"POST", "/test/json"}, [](const Request& q) { return text_response(std::to_string(q.body.size()), 200); });
        r.add(RouteSpec{"POST", "/test/upload", 1000000, BodyStorage::spool, RouteClass::upload},
              [](const Request&) { return text_response("stored", 200); });
    });
    // Only the header is sent: every reply must come without the body.
    const struct {
        const char* head;
        const char* status;
        const char* body;
    } cases[] = {
        {"POST /nowhere", "HTTP/1.1 404 Not Found", R"({"detail":"Not Found"})"},
        {"PUT /health", "HTTP/1.1 405 Method Not Allowed", R"({"detail":"Method Not Allowed"})"},
        {"POST /test/json", "HTTP/1.1 413 Payload Too Large", R"({"detail":"Request Entity Too Large"})"},
        {"POST /test/upload", "HTTP/1.1 413 Payload Too Large", R"({"detail":"Request Entity Too Large"})"},
    };
    for (const auto& c : cases) {
        const auto started = std::chrono::steady_clock::now();
        // The announced 400,000,000 bytes are far above both limits, and the first two cases still
        // expect 404 and 405: the route is looked up before the length is judged.
        const std::string reply = send_and_read(
            s.port, std::string(c.head) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 400000000\r\n\r\n");
        EXPECT_EQ(status_line(reply), c.status) << c.head;
        EXPECT_EQ(body_of(reply), c.body) << c.head;
        // The time includes the close, because the read does not stop at the end of the reply.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 4s) << c.head << ": the connection was not closed";
    }
    // A client that waits for "100 Continue" gets the refusal instead.
    const std::string reply = send_and_read(
        s.port, "POST /test/json HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\nExpect: 100-continue\r\n\r\n");
    // An interim "100 Continue" would be the first line of the reply and fail this check.
    EXPECT_EQ(status_line(reply), "HTTP/1.1 413 Payload Too Large");
    // A chunked body says its length only as it comes: cut at the limit.
    std::string chunked = "POST /test/json HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    // The chunk size is written in hex and must match the data: 0x100010 is 1,048,592 bytes, 16
    // more than 1 MiB. The closing zero chunk makes the body well formed, so only its size can be
    // the reason for a refusal.
    chunked += "100010\r\n" + std::string(0x100010, 'a') + "\r\n0\r\n\r\n";
    EXPECT_EQ(status_line(send_and_read(s.port, chunked)), "HTTP/1.1 413 Payload Too Large");
    // The refusals cost only their own connections; the server goes on serving.
    EXPECT_EQ(get(s.port, "/health").status, 200u);
}

TEST_F(HttpCore, EveryRouteRefusesABodyAboveItsLimit) {
    AppOptions options;
    options.voice_bot_loader = [] {
        VoiceBotModule m;
        m.router.add("POST", "/start", [](const Request&) { return json_response(Json::object()); });
        return m;
    };
    RunningServer s(home(), std::move(options));
    // Guards the loop below, which would pass without checking anything if the route table were
    // empty.
    ASSERT_GE(s.app->router().routes().size(), 4u);
    for (const Route& route : s.app->router().routes()) {
        const std::string head = route.spec.method + " " + route.spec.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        // One byte over the limit is the smallest length to be refused: for a limit of 1,000,000
        // the header says 1,000,001. No body follows, whatever the method.
        const std::string reply =
            send_and_read(s.port, head + "Content-Length: " + std::to_string(route.spec.body_limit + 1) + "\r\n\r\n");
        EXPECT_EQ(status_line(reply), "HTTP/1.1 413 Payload Too Large") << route.spec.path;
        // Chat bodies may carry images and uploads recordings; every other route takes JSON.
        const bool chat = route.spec.path.ends_with("/chat/completions");
        const bool upload = route.spec.path.ends_with("/audio/transcriptions");
        // Ties each route's limit to its kind by the end of its path. A new route with a limit of
        // its own fails here until this choice knows about it.
        EXPECT_EQ(route.spec.body_limit, chat     ? s.app->config().HTTP.chat_body_limit
                                         : upload ? s.app->config().HTTP.upload_body_limit
                                                  : kJsonBodyLimit)
            << route.spec.path;
    }
}

TEST_F(HttpCore, UploadBodiesAreSpooledToAFileThatGoesWithTheRequest) {
    struct Seen {
        bool in_memory = true;
        fs::path path;
        std::uint64_t size = 0;
        std::string content;
    };
    // Shared with the handler, which runs on the server's side. Each record is pushed before its
    // response is returned, so once both replies are in, both records are there.
    auto seen = std::make_shared<std::vector<Seen>>();
    RunningServer s(home(), {}, {}, [seen](Router& r) {
        r.add(RouteSpec{"POST", "/test/upload", 10 * kMiB, BodyStorage::spool, RouteClass::upload},
              [seen](const Request& q) {
                  Seen x;
                  // False only when both hold: the string body is empty and there is a file.
                  x.in_memory = !q.body.empty() || !q.body_file;
                  if (q.body_file) {
                      x.path = q.body_file->path();
                      x.size = q.body_file->size();
                      // The content has to be copied inside the handler, since the file is gone
                      // once the request is done.
                      std::ifstream in(x.path, std::ios::binary);
                      x.content.assign(std::istreambuf_iterator<char>(in), {});
                  }
                  seen->push_back(x);
                  return text_response("ok", 200);
              });
    });
    std::string payload(300000, '\0');
    // Seven and 256 share no factor, so each run of 256 bytes holds every byte value once, zero
    // and line ends included; index 37 gives 259, stored as 3. A text conversion or a stop at a
    // zero byte would change the content.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
    Client c(s.port);
    EXPECT_EQ(c.request("POST", "/test/upload", payload).status, 200u);
    // An empty body on a spooling route still gets a file, of size 0, so a handler there finds
    // body_file set either way.
    EXPECT_EQ(c.request("POST", "/test/upload", "").status, 200u);
    ASSERT_EQ(seen->size(), 2u);
    const Seen& big = seen->front();
    EXPECT_FALSE(big.in_memory);
    EXPECT_EQ(big.path.parent_path(), s.server->spool_folder());
    EXPECT_EQ(big.size, payload.size());
    // Compared as a bool so that a mismatch does not print 300,000 bytes of binary data.
    EXPECT_TRUE(big.content == payload);
    EXPECT_EQ(seen->back().size, 0u);
    // The size of 0 above is also the default of a record; this check is the one that proves there
    // was a file.
    EXPECT_FALSE(seen->back().in_memory);

    struct stat st{};
    ASSERT_EQ(::stat(s.server->spool_folder().c_str(), &st), 0);
    // The mask drops the file type bits. Recordings lie in this folder, so nobody but its owner
    // may list or enter it.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The files go once the requests are done.
    for (int i = 0; i < 100 && !fs::is_empty(s.server->spool_folder()); ++i) std::this_thread::sleep_for(10ms);
    // The reply can reach the client before the server lets go of the request, hence the wait
    // above of up to 100 times 10 ms.
    EXPECT_TRUE(fs::is_empty(s.server->spool_folder()));
}

TEST_F(HttpCore, AsyncStreamsAreSentChunked) {
    RunningServer s(home(), {}, {}, [](Router& r) {
        r.add_async(RouteSpec{"GET", "/test/events", kJsonBodyLimit, BodyStorage::memory, RouteClass::proxy},
                    [](const Request&) -> boost::asio::awaitable<Response> {
                        Response res;
                        res.content_type = "text/event-stream";
                        // The counter must outlive the handler, whose frame ends at its co_return
                        // while the stream is still to be read. The copy of the pointer in the
                        // lambda keeps it alive.
                        auto n = std::make_shared<int>(0);
                        res.async_stream = [n]() -> boost::asio::awaitable<std::optional<std::string>> {
                            // Each call yields one piece and nullopt ends the stream: the calls
                            // see 0, 1 and 2 and send them, and the fourth sees 3 and stops.
                            if (*n == 3) co_return std::nullopt;
                            co_return "data: " + std::to_string((*n)++) + "\n\n";
                        };
                        co_return res;
                    });
    });
    Client c(s.port);
    const auto r = c.request("GET", "/test/events");
    EXPECT_EQ(r.header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(r.header("Content-Type"), "text/event-stream");
    // The client has taken off the chunk framing, so the pieces arrive joined and in order.
    EXPECT_EQ(r.body, "data: 0\n\ndata: 1\n\ndata: 2\n\n");
    EXPECT_EQ(c.request("GET", "/health").status, 200u);  // the connection stays usable
}

TEST_F(HttpCore, PastTheConnectionCapOnlyALoopbackHealthPollIsServed) {
    HttpServerOptions caps;
    caps.max_connections = 1;
    caps.loopback_connections = 1;
    caps.reserved_health_connections = 1;
    RunningServer s(home(), {}, {}, {}, caps);
    // Both clients live to the end of the test and keep their connections open, which is what
    // holds the two ordinary slots.
    Client a(s.port, "127.0.0.2");
    Client b(s.port, "127.0.0.3");
    // A connect can succeed before the server has accepted it. A finished request on each
    // connection proves that both slots are taken before the next client comes.
    EXPECT_EQ(a.request("GET", "/models").status, 200u);  // the loopback and the shared slot taken
    EXPECT_EQ(b.request("GET", "/models").status, 200u);

    // The reserve serves GET /health once and closes; anything else is cut.
    Client other(s.port);
    boost::asio::write(other.stream().socket(), boost::asio::buffer(std::string("GET /models HTTP/1.1\r\nHost: x\r\n\r\n")));
    // Cut means without a single byte, not even an error status.
    EXPECT_EQ(read_until_closed(other), "");
    std::this_thread::sleep_for(50ms);  // its slot is given back after the close
    Client idle(s.port);  // holds the reserved slot without a request
    // Gives the server time to put the idle connection in the reserve, so that the poll finds it
    // occupied.
    std::this_thread::sleep_for(100ms);
    Client poll(s.port);
    boost::asio::write(poll.stream().socket(), boost::asio::buffer(std::string("GET /health HTTP/1.1\r\nHost: x\r\n\r\n")));
    const std::string reply = read_until_closed(poll);
    EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK");
    EXPECT_NE(reply.find("Connection: close"), std::string::npos);
    // The poll took the slot of the connection that had sent nothing.
    EXPECT_EQ(read_until_closed(idle), "");
    // A connection admitted earlier is untouched by the struggle over the reserve.
    EXPECT_EQ(a.request("GET", "/").status, 200u);
}

TEST(ConnectionCaps, LanPeersTakeSharedSlotsOnlyLoopbackHasItsPoolThenTheReserve) {
    HttpServerOptions o;
    o.max_connections = 3;
    o.max_connections_per_peer = 2;
    o.loopback_connections = 2;
    o.reserved_health_connections = 1;
    ConnectionCaps caps(o);
    const auto lan = boost::asio::ip::make_address("192.168.1.20");
    const auto lan2 = boost::asio::ip::make_address("192.168.1.21");
    const auto local = boost::asio::ip::make_address("::1");
    const auto local4 = boost::asio::ip::make_address("127.0.0.1");
    // Tells a server with no slot left from a peer at its own limit: still false after the first
    // refusal below, true after the last loopback one.
    bool full = false;
    EXPECT_EQ(caps.admit(lan, full), ConnectionSlot::regular);
    EXPECT_EQ(caps.admit(lan, full), ConnectionSlot::regular);
    // Two of the three shared slots are in use, so there is room; only the limit of two per peer
    // refuses this one.
    EXPECT_EQ(caps.admit(lan, full), ConnectionSlot::refused);  // its own cap
    EXPECT_FALSE(full);
    EXPECT_EQ(caps.admit(lan2, full), ConnectionSlot::regular);
    // This peer holds one of its two, but 2 + 1 fills the three shared slots.
    EXPECT_EQ(caps.admit(lan2, full), ConnectionSlot::refused);  // the total cap
    // The LAN filled the shared slots; the loopback pool is still whole.
    EXPECT_EQ(caps.admit(local, full), ConnectionSlot::loopback);
    // The IPv6 and IPv4 loopback addresses draw on the same pool of two.
    EXPECT_EQ(caps.admit(local4, full), ConnectionSlot::loopback);
    // The reserve comes last: the pool is at 2 of 2 and the shared slots at 3 of 3.
    EXPECT_EQ(caps.admit(local, full), ConnectionSlot::reserve);
    EXPECT_EQ(caps.admit(local, full), ConnectionSlot::refused);
    EXPECT_TRUE(full);
    // A release names the kind of slot and the peer, because the shared total and the peer's own
    // count both have to go down.
    caps.release(ConnectionSlot::regular, lan);
    EXPECT_EQ(caps.admit(local, full), ConnectionSlot::regular);  // past its pool, a shared slot
    EXPECT_EQ(caps.admit(lan2, full), ConnectionSlot::refused);
    caps.release(ConnectionSlot::loopback, local);
    EXPECT_EQ(caps.admit(lan2, full), ConnectionSlot::refused);  // never the loopback pool
    EXPECT_EQ(caps.admit(local, full), ConnectionSlot::loopback);
    caps.release(ConnectionSlot::reserve, local);
    EXPECT_EQ(caps.admit(local, full), ConnectionSlot::reserve);
    // One each for lan, lan2 and local. Slots of the loopback pool and the reserve are not counted
    // here.
    EXPECT_EQ(caps.open_regular(), 3u);
}

TEST(InFlightCaps, LanAddressesShareTheirHalfAndWaitingBodiesWhileTheAppHasItsOwn) {
    HttpServerOptions o;
    // From this one number follow three limits: 4 for a single LAN address, 8 for the LAN together
    // and another 8 for loopback.
    o.max_in_flight[static_cast<std::size_t>(RouteClass::upload)] = 8;
    o.max_in_flight[static_cast<std::size_t>(RouteClass::api)] = 1;
    InFlightCaps caps(o);
    const auto lan = boost::asio::ip::make_address("192.168.1.20");
    // An IPv4 address in its IPv6-mapped form; it has to count as a LAN peer like the plain ones.
    const auto lan2 = boost::asio::ip::make_address("::ffff:192.168.1.21");
    const auto lan3 = boost::asio::ip::make_address("192.168.1.22");
    const auto local = boost::asio::ip::make_address("127.0.0.1");
    // A slot is in use for as long as its object lives, so erasing an entry is how the test ends a
    // request. The order of this list matters to the erasures below.
    std::vector<InFlightCaps::Slot> held;
    auto take = [&](RouteClass c, const boost::asio::ip::address& peer, bool waiting = false) {
        auto slot = caps.try_acquire(c, peer, waiting);
        // Read before the move, since a moved-from slot need not tell any more whether it was
        // granted.
        const bool got = static_cast<bool>(slot);
        if (got) held.push_back(std::move(slot));
        return got;
    };
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(take(RouteClass::upload, lan)) << i;
    EXPECT_FALSE(take(RouteClass::upload, lan));  // half of eight
    // Half of one, rounded down, would be none, so the share of an address has a floor of one.
    EXPECT_TRUE(take(RouteClass::api, lan));      // a class of one still serves one
    EXPECT_FALSE(take(RouteClass::api, lan2));
    EXPECT_TRUE(take(RouteClass::api, local));    // the app's own
    EXPECT_FALSE(take(RouteClass::api, local));
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(take(RouteClass::upload, lan2)) << i;
    EXPECT_FALSE(take(RouteClass::upload, lan3));  // the LAN's eight are taken
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(take(RouteClass::upload, local)) << i;
    EXPECT_FALSE(take(RouteClass::upload, local));
    // 4 + 4 from the LAN and 8 from loopback: twice the configured number can run at once.
    EXPECT_EQ(caps.in_flight(RouteClass::upload), 16u);
    held.erase(held.begin());  // one of the first address's slots
    EXPECT_TRUE(take(RouteClass::upload, lan3));
    held.clear();

    // Bodies still arriving: two per address, whatever its share.
    EXPECT_TRUE(take(RouteClass::upload, lan, true));
    EXPECT_TRUE(take(RouteClass::upload, lan, true));
    // Asks without taking anything and must agree with the attempt that follows.
    EXPECT_FALSE(caps.has_room(RouteClass::upload, lan, true));
    EXPECT_FALSE(take(RouteClass::upload, lan, true));
    // The limit of two is for waiting bodies only: this address holds 2 of its 4 slots, so a
    // request with its body complete still gets in.
    EXPECT_TRUE(take(RouteClass::upload, lan));
    EXPECT_TRUE(take(RouteClass::upload, lan2, true));
    // The request stays in flight and gives up only its place among the waiting ones. The address
    // then has one waiting body and three slots, so one more of each fits.
    held.front().body_arrived();
    EXPECT_TRUE(take(RouteClass::upload, lan, true));
    // Loopback goes past two waiting bodies; that limit is for LAN peers.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(take(RouteClass::upload, local, true)) << i;
    // The second entry is the first address's other waiting upload, so both its waiting count and
    // its share drop by one.
    held.erase(held.begin() + 1);  // a waiting one ends
    EXPECT_TRUE(caps.has_room(RouteClass::upload, lan, true));
}

TEST_F(HttpCore, ARouteClassAtItsCapAnswers503AndTheOthersGoOn) {
    // Declared before the server because the handler uses these by reference; they are destroyed
    // after it.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::latch entered(1);
    HttpServerOptions caps;
    caps.max_in_flight[static_cast<std::size_t>(RouteClass::api)] = 1;
    RunningServer s(home(), {}, {}, [&](Router& r) {
        r.add("GET", "/test/slow", [&](const Request&) {
            entered.count_down();
            released.wait();
            return text_response("done", 200);
        });
    }, caps);
    auto slow = std::async(std::launch::async, [&] { return get(s.port, "/test/slow"); });
    // Without this wait the second request could arrive first and take the only slot itself.
    entered.wait();
    const auto busy = get(s.port, "/test/slow");
    EXPECT_EQ(busy.status, 503u);
    EXPECT_EQ(busy.body, R"({"detail":"Zu viele gleichzeitige Anfragen."})");
    EXPECT_EQ(busy.header("Retry-After"), "1");
    EXPECT_EQ(get(s.port, "/health").status, 200u);
    // Must come before slow.get(), which would otherwise wait for a handler that nobody lets go.
    release.set_value();
    EXPECT_EQ(slow.get().body, "done");
    EXPECT_EQ(get(s.port, "/test/slow").status, 200u);
}

TEST_F(HttpCore, AForgedPathStaysOneEscapedLogLine) {
    // Held in an optional so that the server can be ended early: the capture is declared later and
    // would otherwise be destroyed while the server still runs.
    std::optional<RunningServer> s(std::in_place, home());
    LogCapture access(s->app->access_log().sink_logger());
    {
        Client c(s->port);
        EXPECT_EQ(c.request("GET", "/a%0AINFO:quorvel.realtime:FORGED%20LINE").status, 404u);
        EXPECT_EQ(c.request("GET", "/models").status, 200u);
    }
    s.reset();  // every line is written, and no thread logs while the capture goes
    const std::string text = access.text();
    std::istringstream lines(text);
    std::vector<std::string> forged;
    for (std::string line; std::getline(lines, line);) {
        // Every line must open with the peer's address. A line feed decoded from %0A would start a
        // new line with "INFO:" and fail here.
        EXPECT_EQ(line.rfind("127.0.0.1:", 0), 0u) << line;
        if (line.find("FORGED") != std::string::npos) forged.push_back(line);
    }
    ASSERT_EQ(forged.size(), 1u) << text;
    // The target is logged as it was sent, with its percent escapes in place.
    EXPECT_NE(forged[0].find("\"GET /a%0AINFO:quorvel.realtime:FORGED%20LINE HTTP/1.1\" 404"), std::string::npos);
}

TEST(EscapeLogText, ControlCharactersAndBytesOutsideAsciiAreWrittenAsEscapes) {
    // Percent escapes are printable and pass unchanged. The backslash is escaped itself, so a path
    // that spells out \x0a cannot be taken for a real line feed. Escapes go byte by byte: the two
    // UTF-8 bytes of an accented letter give two. The explicit length of 4 keeps the zero byte in
    // its string.
    const std::pair<std::string, std::string> cases[] = {
        {"/plain?a=1&b=%0A", "/plain?a=1&b=%0A"},
        {"a\nINFO:x", "a\\x0aINFO:x"},
        {"\r\t\x1b[31m", "\\x0d\\x09\\x1b[31m"},
        {"back\\slash", "back\\x5cslash"},
        {"caf\xc3\xa9", "caf\\xc3\\xa9"},
        {std::string("nul\0", 4), "nul\\x00"},
        {"\x7f", "\\x7f"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(escape_log_text(in), out) << out;
}

class SpoolFolders : public orvane::testing::IsolatedHomeTest {};

TEST_F(SpoolFolders, AStartRemovesTheFoldersOfEndedServersOnly) {
    const auto tmp = home() / "tmp";
    // A child that exits at once and is waited for leaves a process id that belonged to a real
    // process and no longer does. Unreaped, it would still count as existing.
    const pid_t ended = ::fork();
    if (ended == 0) ::_exit(0);
    ::waitpid(ended, nullptr, 0);
    const auto stale = tmp / ("hubrin-uploads-" + std::to_string(ended) + "-Ab12Cd");
    const auto running = tmp / ("hubrin-uploads-" + std::to_string(::getpid()) + "-Ef34Gh");
    // Folders named before the owner's id was part of the name: their body
    // files name it.
    const auto old_stale = tmp / "hubrin-uploads-Xy12Zw";
    const auto old_running = tmp / "hubrin-uploads-Qr34St";
    const auto old_empty = tmp / "hubrin-uploads-Uv56Wx";
    const auto other = tmp / "hubrin-uploads-elsewhere";
    // The first two folders carry the owner in their name while their body files name process 1,
    // which is running. The stale one must go all the same, so the folder's name has to win over
    // the file's.
    const std::pair<fs::path, pid_t> bodies[] = {{stale, 1}, {running, 1}, {old_stale, ended}, {old_running, ::getpid()}};
    for (const auto& [dir, pid] : bodies) {
        fs::create_directories(dir);
        std::ofstream(dir / ("body-" + std::to_string(pid) + "-0")) << "recording";
    }
    // No id in the name and no body file: nothing tells whose it is, so it has to stay.
    fs::create_directories(old_empty);
    fs::create_directories(home() / "elsewhere");
    std::ofstream(home() / "elsewhere" / ("body-" + std::to_string(ended) + "-0")) << "not ours";
    // The link's name fits the pattern and the body behind it names the ended process. A cleanup
    // that followed links would delete a folder outside the temporary one.
    fs::create_directory_symlink(home() / "elsewhere", other);

    test::ServerProcess server(home(), {{{"TMPDIR", tmp.string()}}, {}});
    EXPECT_FALSE(fs::exists(stale)) << server.log();
    EXPECT_FALSE(fs::exists(old_stale));
    EXPECT_TRUE(fs::exists(running / "body-1-0"));
    EXPECT_TRUE(fs::exists(old_running));
    EXPECT_TRUE(fs::exists(old_empty));
    EXPECT_TRUE(fs::exists(home() / "elsewhere" / ("body-" + std::to_string(ended) + "-0")));
    // The two are stale and old_stale.
    EXPECT_NE(server.log().find("Removed 2 upload folder(s) left by ended servers"), std::string::npos) << server.log();
}

// The spool folder on a tmpfs of 1 MiB: an upload that fills it is answered
// with 507, logged once, and leaves nothing behind; the next one fits again.
TEST_F(HttpCore, AFullSpoolDiskAnswers507AndKeepsNothing) {
    const fs::path small = home() / "small-disk";
    fs::create_directories(small);
    // Mounting takes privileges that an ordinary test run may lack, so a failure skips the test.
    if (::mount("tmpfs", small.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0700") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    }
    // Declared before the server, so it unmounts after the server has stopped. MNT_DETACH takes
    // the mount away even if something still has a file open there.
    struct Unmount {
        fs::path path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{small};
    HttpServerOptions o;
    o.spool_dir = small / "spool";
    LogCapture log(logger());
    RunningServer s(home(), {}, {}, [](Router& r) {
        // The limit of 10 MiB lets the 2 MiB upload past the length check, so it is the 1 MiB disk
        // that stops it.
        r.add(RouteSpec{"POST", "/test/upload", 10 * kMiB, BodyStorage::spool, RouteClass::upload},
              [](const Request& q) { return text_response(std::to_string(q.body_file->size()), 200); });
    }, o);
    const auto full = Client(s.port).request("POST", "/test/upload", std::string(2 * kMiB, 'a'));
    EXPECT_EQ(full.status, 507u);
    EXPECT_EQ(full.json()["detail"], "Der Speicherplatz ist voll: die Anfrage konnte nicht zwischengespeichert werden.");
    EXPECT_EQ(log.count("is full"), 1u) << log.text();
    EXPECT_TRUE(fs::is_empty(o.spool_dir));
    // The part written before the disk filled up must be gone, or these 100,000 bytes would find
    // no room.
    const auto fits = Client(s.port).request("POST", "/test/upload", std::string(100000, 'a'));
    EXPECT_EQ(fits.status, 200u);
    EXPECT_EQ(fits.body, "100000");
}

TEST_F(HttpCore, ShutdownClosesOpenWebSocketsWithGoingAway) {
    namespace ws = boost::beast::websocket;
    RunningServer s(home(), {}, {}, [](Router& r) {
        r.add_websocket("/test/echo", [](WebSocketStream& socket, const Request&) -> boost::asio::awaitable<void> {
            // The loop has no exit of its own: when the socket closes, the awaited read or write
            // throws and ends the handler.
            for (;;) {
                boost::beast::flat_buffer buffer;
                co_await socket.async_read(buffer, boost::asio::use_awaitable);
                co_await socket.async_write(buffer.data(), boost::asio::use_awaitable);
            }
        });
    });
    Client c(s.port);
    // Takes the connection out of the client, which must not be used for requests after this.
    ws::stream<boost::beast::tcp_stream> socket(std::move(c.stream()));
    socket.handshake("127.0.0.1", "/test/echo");
    socket.write(boost::asio::buffer(std::string("hallo")));
    boost::beast::flat_buffer buffer;
    socket.read(buffer);
    // The echo proves that the handler is running, so the shutdown meets an open session and not a
    // handshake.
    EXPECT_EQ(boost::beast::buffers_to_string(buffer.data()), "hallo");

    // Runs on the same thread that reads the close frame below, so it has to return without the
    // client's answer to that frame.
    s.server->shutdown();
    boost::beast::error_code ec;
    buffer.clear();
    socket.read(buffer, ec);
    // Beast reports this error after a proper closing handshake; a connection simply dropped would
    // give another one and no reason code.
    EXPECT_EQ(ec, ws::error::closed);
    EXPECT_EQ(socket.reason().code, ws::close_code::going_away);
}

}  // namespace
}  // namespace orvane::speech_server
