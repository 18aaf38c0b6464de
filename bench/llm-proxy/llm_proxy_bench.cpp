// Language-model proxy against a direct call of the same stand-in, in one run:
//   time to first byte of a streamed chat answer (p50 and p90 of N requests),
//   throughput of a long streamed answer and of a long whole answer.
// Goals: at most 2 ms added to the first byte at p50; streamed throughput
// within 10 %. A whole answer is held until its end before it is sent (so that
// its status and length are known), so its figure shows that store-and-forward
// cost and has no goal.
//   ORVANE_BIN_DIR=<build>/bin <build>/bin/bench/bench_llm_proxy [requests]
// Exits 1 when a goal is missed.
#include "speech_server/app.h"
#include "speech_server/http/server.h"

#include "orvane/testing/fake_llm.h"
#include "orvane/testing/isolated_home.h"

#include <spdlog/spdlog.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <map>
#include <optional>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;
using orvane::speech_server::Json;

namespace {

struct Timed {
    double first_byte_ms = 0;
    double total_ms = 0;
    std::size_t bytes = 0;
};

// One POST on a fresh connection, the body read as it arrives.
Timed post(std::uint16_t port, const std::string& target, const std::string& body) {
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    const auto start = Clock::now();
    stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    stream.socket().set_option(asio::ip::tcp::no_delay(true));
    http::request<http::string_body> req{http::verb::post, target, 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::content_type, "application/json");
    req.body() = body;
    req.prepare_payload();
    http::write(stream, req);
    Timed t;
    bool first = true;
    auto note = [&](std::size_t n) {
        if (first && n > 0) {
            t.first_byte_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            first = false;
        }
        t.bytes += n;
    };
    http::response_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);
    beast::flat_buffer buffer;
    char block[65536];
    http::read_header(stream, buffer, parser);
    while (!parser.is_done()) {
        parser.get().body().data = block;
        parser.get().body().size = sizeof block;
        beast::error_code ec;
        http::read_some(stream, buffer, parser, ec);
        if (ec && ec != http::error::need_buffer) throw beast::system_error(ec);
        note(sizeof block - parser.get().body().size);
    }
    t.total_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return t;
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const int requests = argc > 1 ? std::atoi(argv[1]) : 300;
        orvane::testing::TempDir dir("bench-llm-proxy");
        orvane::testing::isolate_home_under(dir.path() / "home");

        Json routes = Json::object();
        routes["GET /v1/models"] = Json::parse(R"({"json": {"data": [{"id": "llama3"}]}})");
        // Short answers for the first byte; long ones for throughput.
        routes["POST /v1/chat/completions"] = Json::parse(R"({"openai_chat": {"tokens": ["Guten", " Tag"]}})");
        routes["POST /long/v1/chat/completions"] = Json::parse(R"({"openai_chat": {"tokens": ["Befund", " unauffällig. "], "repeat": 20000}})");
        orvane::testing::FakeLlm fake(dir.path() / "fake", Json{{"routes", routes}});
        Json long_routes = Json::object();
        long_routes["GET /v1/models"] = routes["GET /v1/models"];
        long_routes["POST /v1/chat/completions"] = routes["POST /long/v1/chat/completions"];
        orvane::testing::FakeLlm fake_long(dir.path() / "fake-long", Json{{"routes", long_routes}});
        Json bulk_routes = Json::object();
        bulk_routes["GET /v1/models"] = routes["GET /v1/models"];
        bulk_routes["POST /v1/chat/completions"] = Json::parse(R"({"body_fill": 16000000})");
        orvane::testing::FakeLlm fake_bulk(dir.path() / "fake-bulk", Json{{"routes", bulk_routes}});

        auto serve = [&](const std::string& base_url) {
            std::map<std::string, std::string> env{{"MODEL_CACHE_DIR", (dir.path() / "models").string()},
                                                   {"WHISPER_CPP_BIN_DIR", (dir.path() / "bin").string()},
                                                   {"HOME", (dir.path() / "home").string()},
                                                   {"LOG_LEVEL", "WARNING"},
                                                   {"LLM_BASE_URL", base_url}};
            return orvane::speech_server::build_app([env](const std::string& n) -> std::optional<std::string> {
                auto it = env.find(n);
                return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
            });
        };
        auto app = serve(fake.url());
        auto app_long = serve(fake_long.url());
        auto app_bulk = serve(fake_bulk.url());
        app_bulk->access_log().sink_logger()->set_level(spdlog::level::warn);
        app->access_log().sink_logger()->set_level(spdlog::level::warn);
        app_long->access_log().sink_logger()->set_level(spdlog::level::warn);
        orvane::speech_server::HttpServer server(app->router(), app->cors(), app->access_log(), app->config().HTTP);
        orvane::speech_server::HttpServer server_long(app_long->router(), app_long->cors(), app_long->access_log(), app_long->config().HTTP);
        const std::uint16_t port = server.bind("127.0.0.1", 0).port();
        const std::uint16_t port_long = server_long.bind("127.0.0.1", 0).port();
        orvane::speech_server::HttpServer server_bulk(app_bulk->router(), app_bulk->cors(), app_bulk->access_log(), app_bulk->config().HTTP);
        const std::uint16_t port_bulk = server_bulk.bind("127.0.0.1", 0).port();
        std::thread t3([&] { server_bulk.run(); });
        std::thread t1([&] { server.run(); });
        std::thread t2([&] { server_long.run(); });

        const std::string stream_body = R"({"model": "llama3", "stream": true, "messages": [{"role": "user", "content": "Hallo"}]})";
        const std::string whole_body = R"({"model": "llama3", "messages": [{"role": "user", "content": "Hallo"}]})";
        for (int i = 0; i < 20; ++i) {  // warm-up
            post(fake.port(), "/v1/chat/completions", stream_body);
            post(port, "/v1/chat/completions", stream_body);
        }
        std::vector<double> direct, proxied;
        for (int i = 0; i < requests; ++i) {  // interleaved, so both see the same machine
            direct.push_back(post(fake.port(), "/v1/chat/completions", stream_body).first_byte_ms);
            proxied.push_back(post(port, "/v1/chat/completions", stream_body).first_byte_ms);
        }
        const double added_p50 = percentile(proxied, 0.5) - percentile(direct, 0.5);
        std::printf("first byte, streamed (%d requests): direct p50 %.3f ms p90 %.3f ms; proxy p50 %.3f ms p90 %.3f ms; added at p50 %.3f ms (goal <= 2 ms)\n",
                    requests, percentile(direct, 0.5), percentile(direct, 0.9), percentile(proxied, 0.5),
                    percentile(proxied, 0.9), added_p50);

        bool ok = added_p50 <= 2.0;
        struct Case { const char* label; const std::string& body; std::uint16_t direct, proxy; };
        for (const Case& c : {Case{"streamed events", stream_body, fake_long.port(), port_long},
                              Case{"whole chat", whole_body, fake_long.port(), port_long},
                              Case{"whole 16 MB", whole_body, fake_bulk.port(), port_bulk}}) {
            const char* label = c.label;
            double best_direct = 0, best_proxy = 0;
            std::size_t bytes = 0;
            for (int i = 0; i < 5; ++i) {
                const Timed d = post(c.direct, "/v1/chat/completions", c.body);
                const Timed p = post(c.proxy, "/v1/chat/completions", c.body);
                best_direct = std::max(best_direct, static_cast<double>(d.bytes) / d.total_ms / 1000.0);
                best_proxy = std::max(best_proxy, static_cast<double>(p.bytes) / p.total_ms / 1000.0);
                bytes = p.bytes;
            }
            const double ratio = best_proxy / best_direct;
            const bool streamed = &c.body == &stream_body;
            std::printf("throughput, %s, %zu bytes: direct %.1f MB/s, proxy %.1f MB/s, ratio %.2f%s\n", label, bytes,
                        best_direct, best_proxy, ratio, streamed ? " (goal >= 0.90)" : " (held whole, then sent)");
            if (streamed) ok = ok && ratio >= 0.9;
        }
        server.shutdown();
        server_long.shutdown();
        server_bulk.shutdown();
        t1.join();
        t2.join();
        t3.join();
        return ok ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_llm_proxy: %s\n", e.what());
        return 2;
    }
}
