/*
 * Gives the server tests an environment lookup over a map, a synchronous HTTP client, a log
 * recorder and a server on its own thread. RunningServer lays its extra variables over base_env,
 * passes them to build_app through env_of, binds port 0 and publishes the port the system chose.
 * Client and get then connect to that port from the calling thread and return a Reply that holds
 * its own copy of status, body and headers. LogCapture is independent of both: it hooks into a
 * given logger for as long as it lives.
 */
#pragma once
// Helpers shared by the server tests: an environment made of a map, a small
// blocking HTTP client over loopback, and an in-process server on a free port.
#include "speech_server/app.h"
#include "speech_server/http/server.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <spdlog/sinks/ostream_sink.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace orvane::speech_server::test {

using EnvMap = std::map<std::string, std::string>;

// The returned function owns the map, so it outlives the argument. A name that is missing gives
// nullopt while a name mapped to "" gives an empty string, which keeps unset and set-but-empty
// variables apart.
inline EnvLookup env_of(EnvMap vars) {
    return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

// Folders inside `root` so that nothing lands outside the test's temporary home.
inline EnvMap base_env(const std::filesystem::path& root) {
    return {{"MODEL_CACHE_DIR", (root / "models").string()},
            {"WHISPER_CPP_BIN_DIR", (root / "bin").string()},
            {"HOME", root.string()}};
}

struct Reply {
    unsigned status = 0;
    std::string body;
    boost::beast::http::fields headers;
    Json json() const { return Json::parse(body); }
    // The lookup ignores case, as Beast's fields do. An absent header and an empty one both come
    // back as "".
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : std::string(it->value());
    }
};

// One keep-alive connection to 127.0.0.1:port.
class Client {
public:
    // `source`: the local address to connect from (another loopback peer).
    explicit Client(std::uint16_t port, const char* source = nullptr) : stream_(ioc_) {
        // Opening and binding have to come before the connect below, which opens a socket itself
        // when it is still closed and leaves an open one as it is. Port 0 lets the system pick the
        // local port.
        if (source) {
            auto& socket = stream_.socket();
            socket.open(boost::asio::ip::tcp::v4());
            socket.bind(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(source), 0));
        }
        stream_.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    }
    Reply request(const std::string& method, const std::string& target, const std::string& body = "",
                  const std::vector<std::pair<std::string, std::string>>& headers = {}) {
        namespace http = boost::beast::http;
        http::request<http::string_body> req{http::string_to_verb(method), target, 11};
        req.set(http::field::host, "127.0.0.1");
        for (const auto& [n, v] : headers) req.set(n, v);
        // A method Beast has no verb for would otherwise lose its name; method_string puts the
        // original text on the request line.
        if (req.method() == http::verb::unknown) req.method_string(method);
        req.body() = body;
        // An empty POST still announces Content-Length: 0, whereas a GET without a body goes out
        // with no length at all.
        if (!body.empty() || method == "POST") req.prepare_payload();
        http::write(stream_, req);
        return read();
    }
    Reply read() {
        namespace http = boost::beast::http;
        http::response_parser<http::string_body> parser;
        // Beast stops a response at 8 MiB by default; this raises the limit to 64 MiB for tests
        // with large replies.
        parser.body_limit(64 * 1024 * 1024);
        // The read may take in bytes beyond this reply. They stay in buffer_ for the next read,
        // which is why the buffer is a member and not a local.
        http::read(stream_, buffer_, parser);
        Reply r;
        r.status = parser.get().result_int();
        r.body = parser.get().body();
        r.headers = parser.get().base();
        return r;
    }
    boost::beast::tcp_stream& stream() { return stream_; }

private:
    // Must stay ahead of stream_, which is constructed from it and has to be destroyed first.
    boost::asio::io_context ioc_;
    boost::beast::tcp_stream stream_;
    boost::beast::flat_buffer buffer_;
};

inline Reply get(std::uint16_t port, const std::string& target,
                 const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    Client c(port);
    return c.request("GET", target, "", headers);
}

// Collects what a logger writes.
class LogCapture {
public:
    explicit LogCapture(const std::shared_ptr<spdlog::logger>& logger)
        : logger_(logger), sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
        // The message alone, without time or level, so that tests can compare exact text.
        sink_->set_pattern("%v");
        logger_->sinks().push_back(sink_);
    }
    ~LogCapture() {
        // The logger is shared and lives on, so the sink has to leave it before out_ is destroyed;
        // otherwise the next message would be written to a dead stream.
        auto& sinks = logger_->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    }
    std::string text() {
        logger_->flush();
        return out_.str();
    }
    std::size_t count(const std::string& needle) {
        const std::string t = text();
        std::size_t n = 0;
        // The search resumes one character after each hit, so overlapping hits count: "aa" is
        // found twice in "aaa".
        for (std::size_t pos = t.find(needle); pos != std::string::npos; pos = t.find(needle, pos + 1)) ++n;
        return n;
    }

private:
    std::shared_ptr<spdlog::logger> logger_;
    // Declared before sink_, which keeps a reference to it and so must be built later and
    // destroyed earlier.
    std::ostringstream out_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// The application served in-process on 127.0.0.1 and a free port.
class RunningServer {
public:
    RunningServer(const std::filesystem::path& root, AppOptions options = {}, EnvMap extra_env = {},
                  std::function<void(Router&)> extra_routes = {}, HttpServerOptions server_options = {},
                  const std::string& host = "127.0.0.1") {
        EnvMap env = base_env(root);
        for (auto& [k, v] : extra_env) env[k] = v;
        app = build_app(env_of(env), std::move(options));
        // Extra routes go in before the server gets the router and before its thread starts, so no
        // request can arrive while the table changes.
        if (extra_routes) extra_routes(app->router());
        server = std::make_unique<HttpServer>(app->router(), app->cors(), app->access_log(), server_options);
        port = server->bind(host, 0).port();
        app->on_startup();
        thread_ = std::thread([this] { server->run(); });
    }
    // shutdown makes run return, which lets the join finish; on_shutdown comes last so that the
    // application winds down when the server thread is gone.
    ~RunningServer() {
        server->shutdown();
        thread_.join();
        app->on_shutdown();
    }
    // Declared before server, which was built from this object's router, CORS settings and access
    // log and is therefore destroyed first.
    std::unique_ptr<SpeechServerApp> app;
    std::unique_ptr<HttpServer> server;
    std::uint16_t port = 0;

private:
    std::thread thread_;
};

}  // namespace orvane::speech_server::test
