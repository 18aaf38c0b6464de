/*
 * Runs the real HTTP server inside the test process and talks to it over loopback connections,
 * from plain requests down to hand-written bytes. Tests shape a server through its options, its
 * environment and a callback that adds routes of their own. A fake voice-bot module, a fake
 * manager and a fake process take the place of the parts that would need real hardware or
 * programs. The checks cover reply bodies, limits, cross-origin rules, the local-only guard,
 * logging and the order of start-up and shutdown. What handlers or callbacks refer to is declared
 * before the server, so that it outlives the server's threads.
 */
#include "speech_server/app.h"

#include "orvane/testing/isolated_home.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <latch>

#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

namespace orvane::speech_server {
namespace {

using namespace std::chrono_literals;
using test::Client;
using test::get;
using test::LogCapture;
using test::RunningServer;

// The result keeps the order in which the object holds its keys, so comparing it with a list
// checks the order of the fields as well as their presence.
Json keys_of(const Json& object) {
    Json keys = Json::array();
    for (const auto& [k, v] : object.items()) keys.push_back(k);
    return keys;
}

// A voice-bot module as the voice-bot library would register it.
class FakeManager : public VoiceBotManager {
public:
    void restore_library() override { restored = true; }
    // Returns at once and ignores the stop token. With fail set it throws, as a manager does whose
    // previews are incomplete.
    bool wait_for_previews(const std::stop_token*) override {
        if (fail) throw std::runtime_error("Voice-Bot-Start blockiert: TTS-Hörproben unvollständig. a: b");
        return true;
    }
    // Atomic because the server may set it on a thread of its own while the test holds the same
    // manager.
    std::atomic<bool> restored{false};
    // A plain bool is enough, since the tests set it before the server starts.
    bool fail = false;
};

// The loader shares the manager with the test, which can then look at its state while the server
// runs and after it is gone. Each call of the loader builds a new module around that same manager.
VoiceBotLoader fake_voice_bot(std::shared_ptr<FakeManager> manager) {
    return [manager] {
        VoiceBotModule m;
        m.manager = manager;
        m.router.add("GET", "/status", [](const Request&) { return json_response(Json{{"status", "stopped"}}); });
        m.router.add("GET", "/logs", [](const Request& r) {
            // Lets a test choose a failing request on a path that otherwise succeeds. The query is
            // compared as a whole, so "fail=1&x=2" would not fail.
            if (r.query == "fail=1") throw std::runtime_error("broken");
            return json_response(Json{{"logs", Json::array()}});
        });
        // The same path exists for POST and for GET, so that the access log test can show that the
        // two methods are treated differently.
        m.router.add("POST", "/tts/previews/status", [](const Request&) { return json_response(Json{{"previews", Json::array()}}); });
        m.router.add("GET", "/tts/previews/status", [](const Request&) { return json_response(Json::object()); });
        return m;
    };
}

class Routes : public orvane::testing::IsolatedHomeTest {};

TEST_F(Routes, HealthRootAndModelsWithoutTheVoiceBot) {
    // Set up before the server, because the message checked at the end is logged while the server
    // starts.
    LogCapture log(logger());
    // The options are empty, so there is no voice-bot loader; the port and the model are set to
    // see them come back in the reply.
    RunningServer s(home(), {}, {{"WHISPER_SERVER_PORT", "8188"}, {"WHISPER_MODEL", "large"}});
    const auto health = get(s.port, "/health");
    ASSERT_EQ(health.status, 200u);
    EXPECT_EQ(health.header("Content-Type"), "application/json");
    const Json h = health.json();
    EXPECT_EQ(keys_of(h), Json::parse(R"(["ok","voicebot_available","voicebot_error","ready","loading","error",
        "engine","model","modelFile","modelPath","language","internalPort","vad"])"));
    EXPECT_EQ(h["ok"], true);
    EXPECT_EQ(h["voicebot_available"], false);
    // Having no loader at all is reported in this form. A loader that throws gives a different
    // prefix, as a later test shows.
    EXPECT_EQ(h["voicebot_error"], "ModuleNotFoundError: No module named 'parlon'");
    EXPECT_EQ(h["ready"], false);
    EXPECT_EQ(h["loading"], false);
    EXPECT_EQ(h["error"], nullptr);
    EXPECT_EQ(h["engine"], "whisper.cpp");
    EXPECT_EQ(h["model"], "large");
    // The short name "large" from the environment is resolved to a versioned file name, while the
    // model field keeps the name as configured.
    EXPECT_EQ(h["modelFile"], "ggml-large-v3.bin");
    // The server reports the resolved path, which differs from home() if that goes through a
    // symbolic link. Only the home directory is resolved here, as canonical() demands that its
    // path exists and this test creates no model file.
    EXPECT_EQ(h["modelPath"], (std::filesystem::canonical(home()) / "models" / "ggml-large-v3.bin").string());
    EXPECT_EQ(h["language"], "de");
    EXPECT_EQ(h["internalPort"], 8188);
    // The dumped text also pins the order of the keys and the kind of number: 30 must not turn
    // into 30.0.
    EXPECT_EQ(h["vad"].dump(), R"({"enabled":true,"threshold":0.5,"minSpeechDurationMs":250,"minSilenceDurationMs":200,)"
                               R"("maxSpeechDurationS":30,"speechPadMs":100,"samplesOverlap":0.5})");
    // The reply is compact JSON.
    EXPECT_EQ(health.body.substr(0, 55), R"({"ok":true,"voicebot_available":false,"voicebot_error":)");

    const Json r = get(s.port, "/").json();
    EXPECT_EQ(keys_of(r), Json::parse(R"(["service","engine","model","modelFile","modelPath","language","ready",
        "loading","error","vad"])"));
    EXPECT_EQ(r["service"], "quorvel-realtime-whisper");
    EXPECT_EQ(r["modelPath"], h["modelPath"]);

    EXPECT_EQ(get(s.port, "/models").body, R"({"object":"list","data":[]})");
    // 404 and not 403: without a module nothing is mounted under the prefix, so its guard does not
    // come into play either.
    EXPECT_EQ(get(s.port, "/api/voicebot/status").status, 404u);
    EXPECT_EQ(log.count("parlon konnte nicht geladen werden: No module named 'parlon'"), 1u);
}

TEST_F(Routes, UnknownPathsMethodsAndErrorsAnswerWithDetail) {
    RunningServer s(home(), {}, {}, [](Router& r) {
        r.add("GET", "/test/http-error", [](const Request&) -> Response { throw HttpError(409, "Läuft bereits."); });
        r.add("GET", "/test/crash", [](const Request&) -> Response { throw std::runtime_error("boom"); });
        // A detail that carries what the client sent, bytes that are no UTF-8 included.
        r.add("POST", "/test/refuse", [](const Request& q) -> Response { throw HttpError(422, Json{{"input", q.body}}); });
        // JSON has no way to write NaN. The request must end as an error and not send a null in
        // its place.
        r.add("GET", "/test/nan", [](const Request&) { return json_response(Json{{"x", std::nan("")}}); });
        // Returns what the handler sees of the request, which shows below what was decoded and
        // what was left alone.
        r.add("POST", "/test/echo", [](const Request& q) { return text_response(q.method + " " + q.path + " " + q.query + " " + q.body, 200); });
    });
    // Sharing one connection also proves that none of these error replies, the 500 included,
    // breaks it for the next request.
    Client c(s.port);  // all on one keep-alive connection
    auto r = c.request("GET", "/nowhere");
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(r.body, R"({"detail":"Not Found"})");
    // The path exists but not for this method, hence 405 with the permitted method in Allow, and
    // not 404.
    r = c.request("POST", "/health");
    EXPECT_EQ(r.status, 405u);
    EXPECT_EQ(r.body, R"({"detail":"Method Not Allowed"})");
    EXPECT_EQ(r.header("Allow"), "GET");
    r = c.request("GET", "/test/http-error");
    EXPECT_EQ(r.status, 409u);
    EXPECT_EQ(r.body, R"({"detail":"Läuft bereits."})");
    r = c.request("POST", "/test/refuse", "a\xff");
    EXPECT_EQ(r.status, 422u);
    // The byte ff cannot occur in UTF-8. It is replaced by U+FFFD, the bytes ef bf bd, so the
    // error reply stays valid JSON.
    EXPECT_EQ(r.body, "{\"detail\":{\"input\":\"a\xef\xbf\xbd\"}}");
    r = c.request("GET", "/test/crash");
    EXPECT_EQ(r.status, 500u);
    // The text of the exception, "boom", does not reach the client.
    EXPECT_EQ(r.body, "Internal Server Error");
    EXPECT_EQ(c.request("GET", "/test/nan").status, 500u);
    // %65 is the letter e, so the path is decoded before the route is looked up. The query reaches
    // the handler as sent, with %20 still in it.
    r = c.request("POST", "/test/%65cho?a=%20b", "payload");
    EXPECT_EQ(r.body, "POST /test/echo a=%20b payload");
    // The query plays no part in choosing the route.
    EXPECT_EQ(c.request("GET", "/health?x=1").status, 200u);
}

TEST_F(Routes, LimitsOnHeadersAndBodies) {
    HttpServerOptions limits;
    limits.header_limit = 4096;
    RunningServer s(home(), {}, {}, [](Router& r) {
        // The third value is the body limit of this route alone: 1000 bytes pass, and the 1001
        // sent below are one too many.
        r.add(RouteSpec{"POST", "/test/echo", 1000},
              [](const Request& q) { return text_response(std::to_string(q.body.size()), 200); });
    }, limits);
    // Both refusals use a connection of their own, so the test does not depend on whether the
    // server keeps one open after refusing.
    EXPECT_EQ(Client(s.port).request("GET", "/health", "", {{"X-Big", std::string(8000, 'a')}}).status, 431u);
    EXPECT_EQ(Client(s.port).request("POST", "/test/echo", std::string(1001, 'a')).status, 413u);
    // A client that waits for "100 Continue" gets it before sending its body.
    Client c(s.port);
    auto& stream = c.stream();
    const std::string head = "POST /test/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n";
    // Only the head goes out here. The body follows after the interim reply has been read, so a
    // server that waited for the body first would leave this test stuck.
    boost::asio::write(stream, boost::asio::buffer(head));
    auto interim = c.read();
    EXPECT_EQ(interim.status, 100u);
    boost::asio::write(stream, boost::asio::buffer(std::string("hello")));
    // The handler answers with the size of the body, so "5" shows that all of "hello" arrived
    // after the interim reply.
    EXPECT_EQ(c.read().body, "5");
}

// The part after the six characters of "VmRSS:" is a number in kB, at which stoull stops: 2048 kB
// gives 2097152 bytes. Without such a line the result is 0.
std::uint64_t resident_bytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

TEST_F(Routes, AFormOfTwoHundredThousandPartsIs400AndCostsLittleMemory) {
    RunningServer s(home());
    std::string body;
    // Each part is 52 bytes long, so the body comes to about 10.4 MB although every part holds a
    // single character.
    for (int i = 0; i < 200000; ++i) body += "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nv\r\n";
    body += "--b--\r\n";
    // Taken after the body has been built, so the test's own copy is not counted as growth.
    const std::uint64_t before = resident_bytes();
    Client c(s.port);
    const std::string head = "POST /v1/audio/transcriptions HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; "
                             "boundary=b\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    boost::asio::write(c.stream(), boost::asio::buffer(head));
    boost::asio::write(c.stream(), boost::asio::buffer(body));
    const auto reply = c.read();
    // Using the smaller value keeps the unsigned subtraction from wrapping if the process has
    // given memory back in the meantime.
    const std::uint64_t grown = resident_bytes() - std::min(before, resident_bytes());
    EXPECT_EQ(reply.status, 400u);
    EXPECT_EQ(reply.json()["detail"], "Too many parts. Maximum number of parts is 64.");
#if !defined(__SANITIZE_ADDRESS__)
    // About twice the size of the body. Keeping an object with headers for each of the 200000
    // parts would go well beyond it. AddressSanitizer builds are left out because of the memory it
    // needs for itself.
    EXPECT_LT(grown, 20 * 1024 * 1024) << grown;
#endif
}

// Sends `raw` on a new connection, half-closes it and returns everything the
// server wrote until it closed the connection.
std::string raw_exchange(std::uint16_t port, const std::string& raw) {
    Client c(port);
    auto& socket = c.stream().socket();
    boost::asio::write(socket, boost::asio::buffer(raw));
    // Tells the server that no more input will come, while the reply can still be read. For the
    // requests cut off in the middle this is the event under test.
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send);
    std::string out;
    boost::system::error_code ec;
    char buf[4096];
    // At the end of the stream read_some returns 0 and sets ec, which ends the loop. Any other
    // error ends it too, and what had arrived until then is returned.
    for (std::size_t n; (n = socket.read_some(boost::asio::buffer(buf), ec)) > 0 || !ec;) out.append(buf, n);
    return out;
}

TEST_F(Routes, MalformedRequestsAreRefusedAndTheServerGoesOn) {
    RunningServer s(home(), {}, {}, [](Router& r) {
        r.add("POST", "/test/echo", [](const Request& q) { return text_response(q.body, 200); });
    });
    const std::string bad_request = "HTTP/1.1 400 Bad Request";
    // Each row is sent as it stands. The well-formed requests ask for "Connection: close", because
    // raw_exchange reads until the server closes the connection.
    const struct {
        const char* name;
        std::string raw;
        std::string reply_begins;  // empty: the connection is closed without a reply
    } cases[] = {
        {"no request line", "GARBAGE\r\n\r\n", bad_request},
        {"unknown version", "GET / HTTP/9.9\r\n\r\n", bad_request},
        {"bad percent escape", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", bad_request},
        {"two lengths", "POST /test/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
         bad_request},
        {"broken chunk", "POST /test/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", bad_request},
        {"closed mid-body", "POST /test/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc", ""},
        {"closed mid-header", "GET /health HTTP/1.1\r\nHo", ""},
        // An empty first segment is still a path, not an authority.
        {"double slash", "GET //health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 404 Not Found"},
        {"absolute form", "GET http://x/health?a=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 200 OK"},
        {"asterisk", "OPTIONS * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 404 Not Found"},
        {"chunked body", "POST /test/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                         "3\r\nabc\r\n0\r\n\r\n", "HTTP/1.1 200 OK"},
    };
    for (const auto& c : cases) {
        const std::string reply = raw_exchange(s.port, c.raw);
        if (c.reply_begins.empty()) {
            EXPECT_EQ(reply, "") << c.name;
        } else {
            // Only the beginning is compared, as headers and body differ from row to row; the
            // whole reply is printed on a mismatch.
            EXPECT_EQ(reply.substr(0, c.reply_begins.size()), c.reply_begins) << c.name << ": " << reply;
        }
        // Requests that cannot be parsed get a fixed text right after the headers, and not the
        // JSON detail that unknown paths get.
        if (c.reply_begins == bad_request) {
            EXPECT_NE(reply.find("\r\n\r\nInvalid HTTP request received."), std::string::npos) << c.name;
        }
        // A new connection after each row shows at once which input would have harmed the server,
        // instead of at the end of the table.
        EXPECT_EQ(get(s.port, "/health").status, 200u) << c.name;
    }
}

TEST_F(Routes, ASlowHandlerDoesNotHoldUpHealth) {
    // Declared before the server, as are the future and the latch, because the handler holds
    // references to all of them.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::latch entered(1);
    RunningServer s(home(), {}, {}, [&](Router& r) {
        r.add("GET", "/test/slow", [&](const Request&) {
            entered.count_down();
            released.wait();
            return json_response(Json{{"slow", true}});
        });
    });
    auto slow = std::async(std::launch::async, [&] { return get(s.port, "/test/slow"); });
    // Without this wait the health requests could be answered before the slow handler had even
    // begun, and the test would prove nothing.
    entered.wait();
    // The slow handler is still blocked while these are answered.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(get(s.port, "/health").status, 200u);
    // Checks that the slow request was really still open during the three health replies.
    EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout);
    // Lets the handler finish. It has to happen before the server is torn down, or a handler would
    // still be blocked then.
    release.set_value();
    EXPECT_EQ(slow.get().body, R"({"slow":true})");
}

TEST_F(Routes, StreamedRepliesAndAsyncHandlers) {
    RunningServer s(home(), {}, {}, [](Router& r) {
        r.add("GET", "/test/stream", [](const Request&) {
            Response res;
            res.content_type = "text/event-stream";
            // The counter lives on the heap and is shared by the stream function, so it outlasts
            // the handler and can change although the lambda is not mutable.
            auto n = std::make_shared<int>(0);
            // The server calls this again and again; each string is a piece of the body and
            // nullopt ends it. The counter goes 0, 1, 2 and then stops at 3.
            res.stream = [n]() -> std::optional<std::string> {
                if (*n == 3) return std::nullopt;
                return "data: " + std::to_string((*n)++) + "\n\n";
            };
            return res;
        });
        r.add_async("GET", "/test/async", [](const Request&) -> boost::asio::awaitable<Response> {
            co_return json_response(Json{{"async", true}});
        });
    });
    Client c(s.port);
    const auto r = c.request("GET", "/test/stream");
    // The length is not known when the headers are sent, so the body goes out in chunks. The
    // client puts them together again before the comparison.
    EXPECT_EQ(r.header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(r.body, "data: 0\n\ndata: 1\n\ndata: 2\n\n");
    // Sent on the same connection, so the streamed reply must have been ended properly for this
    // one to be read.
    EXPECT_EQ(c.request("GET", "/test/async").body, R"({"async":true})");
}

TEST_F(Routes, CrossOriginForEveryOriginByDefault) {
    RunningServer s(home());
    auto r = get(s.port, "/health", {{"Origin", "http://elsewhere.test"}});
    // A request without cookies may get the wildcard, and it comes without the credentials header.
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(r.header("Access-Control-Allow-Credentials"), "");
    // Without an Origin the request is not cross-origin and no such header is added.
    EXPECT_EQ(get(s.port, "/health").header("Access-Control-Allow-Origin"), "");
    r = get(s.port, "/health", {{"Origin", "http://elsewhere.test"}, {"Cookie", "a=b"}});
    // Browsers reject the wildcard for requests with credentials, so with a cookie the origin
    // itself is named. Vary then tells caches that the reply depends on it.
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "http://elsewhere.test");
    EXPECT_EQ(r.header("Vary"), "Origin");

    Client c(s.port);
    // A preflight is answered before routing: OPTIONS with these headers succeeds even though the
    // same method without them gets 405 on /health below.
    r = c.request("OPTIONS", "/v1/anything", "", {{"Origin", "http://elsewhere.test"},
                                                   {"Access-Control-Request-Method", "POST"},
                                                   {"Access-Control-Request-Headers", "content-type,x-custom"}});
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, "OK");
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
    // The requested headers are returned as they came, and not matched against a fixed list.
    EXPECT_EQ(r.header("Access-Control-Allow-Headers"), "content-type,x-custom");
    EXPECT_EQ(r.header("Access-Control-Max-Age"), "600");
    // TRACE is not among the methods listed above, so the preflight is refused.
    r = c.request("OPTIONS", "/health", "", {{"Origin", "http://x.test"}, {"Access-Control-Request-Method", "TRACE"}});
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, "Disallowed CORS method");
    // Without the preflight headers OPTIONS is an ordinary request.
    EXPECT_EQ(c.request("OPTIONS", "/health").status, 405u);
}

TEST_F(Routes, CrossOriginForConfiguredOriginsOnly) {
    // The blank after the comma belongs to the test: the second origin must match without it.
    RunningServer s(home(), {}, {{"CORS_ALLOW_ORIGINS", "http://a.test, http://b.test"}});
    auto r = get(s.port, "/health", {{"Origin", "http://b.test"}});
    // With a configured list the reply names the one origin that asked, even without a cookie, and
    // so needs Vary here as well.
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "http://b.test");
    EXPECT_EQ(r.header("Vary"), "Origin");
    // The request itself is still served. Leaving out the header is what keeps a browser from
    // handing the reply to the page.
    EXPECT_EQ(get(s.port, "/health", {{"Origin", "http://c.test"}}).header("Access-Control-Allow-Origin"), "");

    Client c(s.port);
    r = c.request("OPTIONS", "/health", "", {{"Origin", "http://c.test"}, {"Access-Control-Request-Method", "GET"}});
    // A preflight from an origin not on the list is refused outright, unlike the plain request
    // before it.
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, "Disallowed CORS origin");
    r = c.request("OPTIONS", "/health", "", {{"Origin", "http://a.test"}, {"Access-Control-Request-Method", "GET"}});
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "http://a.test");
}

TEST_F(Routes, OnlyCommasAsOriginsAllowsEveryOrigin) {
    // Splitting this value leaves no origin at all, which has to count as not configured and not
    // as a list that matches nobody.
    RunningServer s(home(), {}, {{"CORS_ALLOW_ORIGINS", ","}});
    EXPECT_EQ(get(s.port, "/", {{"Origin", "http://x.test"}}).header("Access-Control-Allow-Origin"), "*");
}

TEST_F(Routes, VoiceBotRoutesAreMountedAndAnswerLocalCallersOnly) {
    LogCapture log(logger());
    auto manager = std::make_shared<FakeManager>();
    AppOptions options;
    options.voice_bot_loader = fake_voice_bot(manager);
    RunningServer s(home(), std::move(options));
    EXPECT_EQ(log.count("parlon Router erfolgreich unter /api/voicebot geladen."), 1u);
    const Json h = get(s.port, "/health").json();
    EXPECT_EQ(h["voicebot_available"], true);
    EXPECT_EQ(h["voicebot_error"], nullptr);

    const std::string own = "http://127.0.0.1:" + std::to_string(s.port);
    // The empty entry stands for a request without an Origin header, as programs other than
    // browsers send it. The others are the ways a local page can name this server, each with its
    // actual port.
    for (const std::string& origin : {std::string(), own, "http://localhost:" + std::to_string(s.port),
                                      "http://[::1]:" + std::to_string(s.port)}) {
        std::vector<std::pair<std::string, std::string>> headers;
        if (!origin.empty()) headers.emplace_back("Origin", origin);
        const auto r = get(s.port, "/api/voicebot/status", headers);
        EXPECT_EQ(r.status, 200u) << origin;
        EXPECT_EQ(r.body, R"({"status":"stopped"})");
    }
    // Each value differs in one respect: a foreign host, the "null" that browsers send for opaque
    // origins, another port, another scheme, and a foreign name that merely begins with the
    // loopback address. Comparing just the start of the text would let the last one through.
    for (const std::string& origin : {std::string("http://evil.test"), std::string("null"),
                                      "http://127.0.0.1:" + std::to_string(s.port + 1), "https://127.0.0.1:" + std::to_string(s.port),
                                      "http://127.0.0.1.evil.test:" + std::to_string(s.port)}) {
        const auto r = get(s.port, "/api/voicebot/status", {{"Origin", origin}});
        EXPECT_EQ(r.status, 403u) << origin;
        EXPECT_EQ(r.body, R"({"detail":"Fremde Herkunft (Origin) abgelehnt."})") << origin;
    }
    // The other routes stay open to every origin.
    EXPECT_EQ(get(s.port, "/health", {{"Origin", "http://evil.test"}}).status, 200u);

    // A page that rebound its own name to 127.0.0.1 is same-origin and sends
    // no Origin on a GET, but its Host is still its own name.
    const std::string port = std::to_string(s.port);
    // The port may be missing, upper and lower case are equal, and IPv6 addresses stand in
    // brackets.
    for (const std::string& host : {std::string("127.0.0.1"), "127.0.0.1:" + port, "localhost:" + port,
                                    std::string("LocalHost"), "[::1]:" + port, std::string("[::1]")}) {
        EXPECT_EQ(get(s.port, "/api/voicebot/status", {{"Host", host}}).status, 200u) << host;
    }
    // Refused are foreign names with and without the port, a wrong port, the loopback address as a
    // mere prefix, an empty Host, a colon without a port, and an IPv6 address next to the loopback
    // one.
    for (const std::string& host : {"evil.test:" + port, std::string("evil.test"), "127.0.0.1:" + std::to_string(s.port + 1),
                                    "127.0.0.1.evil.test:" + port, std::string(""), std::string("localhost:"),
                                    "[::2]:" + port}) {
        const auto r = get(s.port, "/api/voicebot/status", {{"Host", host}});
        EXPECT_EQ(r.status, 403u) << host;
        EXPECT_EQ(r.body, R"({"detail":"Fremder Host abgelehnt."})") << host;
    }
    // The guard belongs to the mounted prefix, so the same Host is accepted elsewhere.
    EXPECT_EQ(get(s.port, "/health", {{"Host", "evil.test"}}).status, 200u);
}

TEST_F(Routes, WebSocketUpgradesAreHandedOverBehindTheMountGuard) {
    namespace ws = boost::beast::websocket;
    AppOptions options;
    options.voice_bot_loader = [] {
        VoiceBotModule m;
        m.manager = std::make_shared<FakeManager>();
        // The route is given relative to the module and is reached under /api/voicebot. The
        // handler echoes one message and returns.
        m.router.add_websocket("/echo", [](WebSocketStream& socket, const Request&) -> boost::asio::awaitable<void> {
            // Lives in the coroutine's frame, so it is still there for the write after the read
            // has been awaited.
            boost::beast::flat_buffer buffer;
            co_await socket.async_read(buffer, boost::asio::use_awaitable);
            co_await socket.async_write(buffer.data(), boost::asio::use_awaitable);
        });
        return m;
    };
    RunningServer s(home(), std::move(options));

    Client c(s.port);
    // The client has already connected; its stream is moved into a WebSocket stream, which
    // performs the upgrade on it.
    ws::stream<boost::beast::tcp_stream> socket(std::move(c.stream()));
    socket.handshake("127.0.0.1", "/api/voicebot/echo");
    socket.write(boost::asio::buffer(std::string("hallo")));
    boost::beast::flat_buffer buffer;
    socket.read(buffer);
    EXPECT_EQ(boost::beast::buffers_to_string(buffer.data()), "hallo");

    Client foreign(s.port);
    ws::stream<boost::beast::tcp_stream> refused(std::move(foreign.stream()));
    // The decorator changes the upgrade request before it is sent and is the way to add an Origin
    // to it.
    refused.set_option(ws::stream_base::decorator([](ws::request_type& r) { r.set("Origin", "http://evil.test"); }));
    ws::response_type reply;
    boost::beast::error_code ec;
    // This overload keeps the server's answer and reports through ec instead of throwing, so the
    // status of the refusal can be checked.
    refused.handshake(reply, "127.0.0.1", "/api/voicebot/echo", ec);
    EXPECT_TRUE(ec);
    EXPECT_EQ(reply.result_int(), 403u);

    Client rebound(s.port);
    ws::stream<boost::beast::tcp_stream> rebound_socket(std::move(rebound.stream()));
    // No Origin is set here, so it is the Host alone that leads to the refusal. The reply and ec
    // are reused from the attempt before.
    rebound_socket.handshake(reply, "evil.test:" + std::to_string(s.port), "/api/voicebot/echo", ec);
    EXPECT_TRUE(ec);
    EXPECT_EQ(reply.result_int(), 403u);
}

TEST(LocalOnlyGuard, RefusesPeersOutsideLoopback) {
    // Called directly, since all connections of the other tests come from loopback and could not
    // show a refusal by address.
    const RouteGuard guard = local_only_guard();
    Request req;
    // Port and Host agree and there is no Origin, so the peer address is the one thing left to
    // object to.
    req.local_port = 8181;
    req.headers.set("Host", "127.0.0.1:8181");
    // Private IPv4 addresses, an IPv4 address in its IPv6-mapped form and a link-local address:
    // being near is not the same as being on this machine.
    for (const char* peer : {"192.168.1.20", "10.0.0.1", "::ffff:192.168.1.20", "fe80::1"}) {
        req.peer_address = boost::asio::ip::make_address(peer);
        try {
            guard(req);
            ADD_FAILURE() << peer << " was let through";
        } catch (const HttpError& e) {
            EXPECT_EQ(e.status(), 403u);
            EXPECT_EQ(e.detail(), "Zugriff nur lokal erlaubt.");
        }
    }
    for (const char* peer : {"127.0.0.1", "127.8.9.10", "::1", "::ffff:127.0.0.1"}) {
        req.peer_address = boost::asio::ip::make_address(peer);
        EXPECT_NO_THROW(guard(req)) << peer;
    }
}

TEST_F(Routes, AFailingVoiceBotLoadIsReportedAndTheRestServes) {
    AppOptions options;
    // The return type is spelled out because a lambda that only throws would be taken to return
    // void, which does not fit the loader.
    options.voice_bot_loader = []() -> VoiceBotModule { throw std::runtime_error("SIP library missing"); };
    RunningServer s(home(), std::move(options));
    const Json h = get(s.port, "/health").json();
    EXPECT_EQ(h["voicebot_available"], false);
    // The message of the exception is kept and given a type name in front. The server starts all
    // the same and leaves the prefix unmounted.
    EXPECT_EQ(h["voicebot_error"], "RuntimeError: SIP library missing");
    EXPECT_EQ(get(s.port, "/api/voicebot/status").status, 404u);
}

TEST_F(Routes, AccessLogDropsPollingButKeepsFailures) {
    auto manager = std::make_shared<FakeManager>();
    AppOptions options;
    options.voice_bot_loader = fake_voice_bot(manager);
    // Held in an optional so that the server can be ended in the middle of the test, while the log
    // capture declared after it still exists.
    std::optional<RunningServer> server(std::in_place, home(), std::move(options));
    RunningServer& s = *server;
    LogCapture access(s.app->access_log().sink_logger());
    Client c(s.port);
    // Of these twenty requests only the first may leave a line, and the one with a query after
    // them must not add another.
    for (int i = 0; i < 20; ++i) c.request("GET", "/health");
    c.request("GET", "/health?again=1");
    c.request("GET", "/api/voicebot/status?x=1");
    c.request("GET", "/api/voicebot/logs");
    c.request("GET", "/api/voicebot/logs?fail=1");
    c.request("POST", "/api/voicebot/tts/previews/status", "{}");
    c.request("GET", "/api/voicebot/tts/previews/status");
    c.request("GET", "/models");
    // A connection's requests are answered in turn, and each one's log line is
    // written before the next is read: this reply means the lines above are in.
    c.request("GET", "/");
    server.reset();  // no thread logs while the capture goes
    EXPECT_EQ(access.count("\"GET /health"), 1u);
    EXPECT_EQ(access.count("GET /api/voicebot/status"), 0u);
    // With " HTTP" in the search text this matches the path without a query only; the failing
    // request with ?fail=1 is meant to be logged and is counted next.
    EXPECT_EQ(access.count("GET /api/voicebot/logs HTTP"), 0u);
    EXPECT_EQ(access.count("\"GET /api/voicebot/logs?fail=1 HTTP/1.1\" 500"), 1u);
    // The POST to this path is dropped as polling, while the GET to the same path is kept, as the
    // next check shows.
    EXPECT_EQ(access.count("POST /api/voicebot/tts/previews/status"), 0u);
    EXPECT_EQ(access.count("\"GET /api/voicebot/tts/previews/status HTTP/1.1\" 200"), 1u);
    EXPECT_EQ(access.count("\"GET /models HTTP/1.1\" 200"), 1u);
    EXPECT_NE(access.text().find("127.0.0.1:"), std::string::npos);
}

TEST(HealthEndpointFilter, FirstHealthLineOnlyWhateverItsStatus) {
    // The filter has a memory, so the order of the calls below matters. True means that the line
    // is written.
    HealthEndpointFilter f;
    // The first GET uses up the one health line even though it failed, so the success after it is
    // dropped.
    EXPECT_TRUE(f.filter({"127.0.0.1:1", "GET", "/health", "1.1", 500}));
    EXPECT_FALSE(f.filter({"127.0.0.1:1", "GET", "/health", "1.1", 200}));
    // The path is matched by its beginning: /healthz counts as a health request too, and even its
    // 404 is dropped.
    EXPECT_FALSE(f.filter({"127.0.0.1:1", "GET", "/healthz", "1.1", 404}));
    // A different method is not polling and passes, although the health line is already used up.
    EXPECT_TRUE(f.filter({"127.0.0.1:1", "POST", "/health", "1.1", 405}));
    // Unlike for health, the status decides here: a successful poll is dropped, the 503 after it
    // is kept.
    EXPECT_FALSE(f.filter({"127.0.0.1:1", "GET", "/api/voicebot/status?a=b", "1.1", 200}));
    EXPECT_TRUE(f.filter({"127.0.0.1:1", "GET", "/api/voicebot/status", "1.1", 503}));
}

class StartUp : public orvane::testing::IsolatedHomeTest {};

TEST_F(StartUp, PreloadRunsAfterThePreviewsAndNotWhenTheyFail) {
    for (const bool fail : {false, true}) {
        LogCapture log(logger());
        auto manager = std::make_shared<FakeManager>();
        manager->fail = fail;
        // Made anew in each round, because a promise can be fulfilled only once.
        std::promise<void> preloaded;
        auto done = preloaded.get_future();
        AppOptions options;
        options.voice_bot_loader = fake_voice_bot(manager);
        options.preload_engine = [&] { preloaded.set_value(); };
        {
            RunningServer s(home(), std::move(options));
            if (!fail) {
                // Ending the server too early could stop the start-up before it reaches the
                // preload, so the good case waits for it. In the failing case there is nothing to
                // wait for.
                EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
            }
        }  // the start-up thread is joined here
        // The library is restored in both rounds, so a failure of the previews does not prevent
        // that step.
        EXPECT_TRUE(manager->restored);
        // The start-up thread has ended by now, so this answer is final: without a timeout it
        // tells whether the preload ran.
        EXPECT_EQ(done.wait_for(0s) == std::future_status::ready, !fail);
        EXPECT_EQ(log.count("TTS preview preparation failed; Whisper preload remains blocked"), fail ? 1u : 0u);
    }
}

TEST_F(StartUp, WithoutTheVoiceBotThePreloadStartsAtOnce) {
    std::promise<void> preloaded;
    auto done = preloaded.get_future();
    AppOptions options;
    options.preload_engine = [&] { preloaded.set_value(); };
    // No loader is set, so there are no previews that the preload would have to wait for.
    RunningServer s(home(), std::move(options));
    EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
}

// A launched process that has exited counts as not ready, whatever the probe says.
class FakeProcess : public WhisperProcess {
public:
    bool has_exited() override { return exited; }
    void stop() override { stopped = true; }
    bool exited = false;
    bool stopped = false;
};

TEST_F(StartUp, ReadinessFollowsTheProcessThenTheProbeAndShutDownStopsIt) {
    // The probe says yes every time, so any change in readiness below must come from the process.
    auto engine = std::make_shared<WhisperEngine>([] { return true; });
    auto process = std::make_shared<FakeProcess>();
    AppOptions options;
    options.engine = engine;
    RunningServer s(home(), std::move(options));
    // No process has been set yet, and the probe alone does not make the engine ready.
    EXPECT_EQ(get(s.port, "/health").json()["ready"], false);
    engine->set_process(process, "sig");
    // Set to show that an error message and readiness are independent: the reply below carries
    // both.
    engine->set_error("whisper-server did not become ready in time");
    Json h = get(s.port, "/health").json();
    EXPECT_EQ(h["ready"], true);
    EXPECT_EQ(h["error"], "whisper-server did not become ready in time");
    process->exited = true;
    EXPECT_EQ(get(s.port, "/").json()["ready"], false);
    // Called directly and not by ending the server, so that the engine and the process can be
    // examined right after.
    s.app->on_shutdown();
    EXPECT_TRUE(process->stopped);
    // After the shutdown the engine no longer holds the signature "sig" that came with the
    // process.
    EXPECT_FALSE(engine->signature());
}

}  // namespace
}  // namespace orvane::speech_server
