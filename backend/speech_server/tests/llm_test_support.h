#pragma once
// Shared by the language-model route tests: the fake-llm stand-in beside an
// in-process server, and a client that reads a streamed reply piece by piece.
#include "speech_server/llm_upstream.h"

#include "orvane/testing/fake_llm.h"
#include "orvane/testing/isolated_home.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace orvane::speech_server::test {

// The stand-in lists one model, "llama3".
inline Json models_script() {
    return Json::parse(R"({"GET /v1/models": {"json": {"object": "list", "data": [{"id": "llama3", "owned_by": "library"}]}}})");
}

inline Json with_route(Json routes, const std::string& route, Json reply) {
    routes[route] = std::move(reply);
    return routes;
}

// A streamed reply as the client saw it: each piece of chunk data with the
// time it arrived.
struct Streamed {
    unsigned status = 0;
    std::string content_type;
    bool chunked = false;
    bool has_length = false;
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> pieces;
    std::string body() const {
        std::string b;
        for (const auto& [at, data] : pieces) b += data;
        return b;
    }
};

// POSTs and reads the answer piece by piece; stops after `stop_after` pieces
// and closes the connection.
inline Streamed stream_post(std::uint16_t port, const std::string& target, const std::string& body,
                            std::size_t stop_after = SIZE_MAX) {
    namespace http = boost::beast::http;
    Client c(port);
    http::request<http::string_body> req{http::verb::post, target, 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::content_type, "application/json");
    req.body() = body;
    req.prepare_payload();
    http::write(c.stream(), req);
    Streamed out;
    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    auto on_chunk = [&](std::uint64_t, boost::beast::string_view data, boost::beast::error_code&) {
        out.pieces.emplace_back(std::chrono::steady_clock::now(), std::string(data));
        return data.size();
    };
    parser.on_chunk_body(on_chunk);
    http::read_header(c.stream(), buffer, parser);
    out.status = parser.get().result_int();
    out.content_type = std::string(parser.get()[http::field::content_type]);
    out.chunked = parser.chunked();
    out.has_length = parser.content_length().has_value();
    while (!parser.is_done() && out.pieces.size() < stop_after) http::read_some(c.stream(), buffer, parser);
    if (out.pieces.empty() && parser.is_done()) out.pieces.emplace_back(std::chrono::steady_clock::now(), parser.get().body());
    return out;
}

class LlmProxyTest : public orvane::testing::IsolatedHomeTest {
protected:
    std::unique_ptr<orvane::testing::FakeLlm> start_fake(const Json& routes,
                                                         std::optional<orvane::testing::FakeLlm::Tls> tls = std::nullopt) {
        return std::make_unique<orvane::testing::FakeLlm>(home() / ("fake-llm-" + std::to_string(++fakes_)),
                                                          Json{{"routes", routes}}, std::move(tls));
    }
    // The server with the upstream at `base_url` and time limits of 1.5 s.
    std::unique_ptr<RunningServer> start_server(const std::string& base_url, EnvMap env = {}) {
        using namespace std::chrono_literals;
        env["LLM_BASE_URL"] = base_url;
        AppOptions options;
        options.llm_list_timeout = 1500ms;
        options.llm_exchange_timeout = 1500ms;
        return std::make_unique<RunningServer>(home() / ("server-" + std::to_string(++servers_)), std::move(options), env);
    }
    std::string down_url() const { return "http://127.0.0.1:" + std::to_string(orvane::testing::free_loopback_port()); }
    LlmSettings settings_for(const std::string& base_url, const std::string& configured = "") const {
        using namespace std::chrono_literals;
        LlmSettings s;
        s.base_url = base_url;
        s.configured_model = configured;
        s.whisper_model_name = "large-v3";
        s.whisper_model_file = "ggml-large-v3.bin";
        s.list_timeout = 1500ms;
        return s;
    }

private:
    int fakes_ = 0, servers_ = 0;
};

}  // namespace orvane::speech_server::test
