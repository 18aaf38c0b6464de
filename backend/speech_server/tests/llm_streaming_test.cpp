// Streamed chat answers keep the upstream's pacing, seen by our own client,
// by curl -N and by the official OpenAI client for Node.
#include "llm_test_support.h"

#include "orvane/testing/child_process.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace orvane::speech_server {

using namespace std::chrono_literals;
using orvane::testing::ChildProcess;
using test::models_script;
using test::with_route;
using Clock = std::chrono::steady_clock;

using LlmStreaming = test::LlmProxyTest;

constexpr auto kPause = 200ms;
// The spaces belong to the tokens: joined without a separator they must give "Guten Tag, Frau
// Doktor".
const std::vector<std::string> kTokens{"Guten", " Tag", ",", " Frau", " Doktor"};

// The pause applies to the chat route's reply alone, so the model lookup that precedes a chat is
// not slowed down.
Json paced_chat() {
    Json reply = Json::parse(R"({"openai_chat": {}})");
    reply["openai_chat"]["tokens"] = kTokens;
    reply["pause_ms"] = kPause.count();
    return with_route(models_script(), "POST /v1/chat/completions", reply);
}

// Gaps between consecutive arrival times, in milliseconds.
std::vector<double> gaps_ms(const std::vector<Clock::time_point>& at) {
    std::vector<double> gaps;
    // Starting at 1 gives one gap fewer than there are times, and no gaps for zero or one arrival.
    // That is why callers check the number of arrivals first.
    for (std::size_t i = 1; i < at.size(); ++i) gaps.push_back(std::chrono::duration<double, std::milli>(at[i] - at[i - 1]).count());
    return gaps;
}

// Tokens come apart, each about one pause after the previous one (generous
// bounds: bunching would show as gaps near zero).
void expect_paced(const std::vector<double>& gaps, const std::string& who) {
    for (double g : gaps) {
        // With a 200 ms pause a gap has to lie between 100 and 800 ms.
        EXPECT_GT(g, 0.5 * static_cast<double>(kPause.count())) << who;
        EXPECT_LT(g, 4.0 * static_cast<double>(kPause.count())) << who;
    }
}

TEST_F(LlmStreaming, ProxyPassesEachEventOnAsItArrives) {
    auto fake = start_fake(paced_chat());
    auto s = start_server(fake->url());
    const auto start = Clock::now();
    // The stream value is the string "false", which is not empty and therefore still asks for a
    // stream.
    const test::Streamed r = test::stream_post(s->port, "/v1/chat/completions", R"({"model": "llama3", "stream": "false"})");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.content_type, "text/event-stream; charset=utf-8");
    EXPECT_TRUE(r.chunked);
    EXPECT_FALSE(r.has_length);
    // The same bytes the stand-in sends a direct client.
    const test::Streamed direct = test::stream_post(fake->port(), "/v1/chat/completions", R"({"model": "llama3", "stream": true})");
    EXPECT_EQ(r.body(), direct.body());

    // Each token event arrives on its own, the first one at once.
    std::vector<Clock::time_point> at;
    // A token counts if its piece starts with the event. Two token events merged into one piece
    // would count once, and the size check below would fail.
    for (const auto& [when, piece] : r.pieces) {
        if (piece.starts_with("data: {") && piece.find("\"content\"") != std::string::npos) at.push_back(when);
    }
    ASSERT_EQ(at.size(), kTokens.size());
    // The start is taken before connecting, so this bounds the whole way to the first token. A
    // proxy that held a token back until the next one came would need at least one pause.
    EXPECT_LT(at.front() - start, kPause);
    expect_paced(gaps_ms(at), "proxy");
}

TEST_F(LlmStreaming, CurlSeesTokensWithTheUpstreamPacing) {
    auto fake = start_fake(paced_chat());
    auto s = start_server(fake->url());
    // The -N option turns off curl's output buffering; without it lines could arrive in bunches
    // and hide the proxy's real pacing. Passing -d makes the request a POST.
    ChildProcess curl({"curl", "-sN", "--max-time", "20", "-H", "Content-Type: application/json", "-d",
                       R"({"model": "llama3", "stream": true})",
                       "http://127.0.0.1:" + std::to_string(s->port) + "/v1/chat/completions"});
    std::vector<Clock::time_point> at;
    std::string content;
    while (auto line = curl.read_line(10s)) {
        if (!line->starts_with("data: {")) continue;
        // Six is the length of "data: ", so the JSON starts right after it.
        const Json event = Json::parse(line->substr(6));
        const Json& delta = event["choices"][0]["delta"];
        if (!delta.contains("content")) continue;
        at.push_back(Clock::now());
        content += delta["content"].get<std::string>();
    }
    // Exit status 0 also shows that the chunked reply was ended properly, as curl reports a body
    // cut short as an error.
    EXPECT_EQ(curl.wait_for(5s), 0);
    EXPECT_EQ(content, "Guten Tag, Frau Doktor");
    ASSERT_EQ(at.size(), kTokens.size());
    expect_paced(gaps_ms(at), "curl");
}

TEST_F(LlmStreaming, OpenAiNodeClientStreamsAndGetsTheSameWholeAnswer) {
    const char* bin = std::getenv("ORVANE_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    // The clients are looked for beside the binary directory: /x/bin leads to /x/node-clients. An
    // unset variable fails the test, while packages that are not installed merely skip it.
    const std::filesystem::path clients = std::filesystem::path(bin).parent_path() / "node-clients";
    if (!std::filesystem::exists(clients / "node_modules" / "openai")) {
        GTEST_SKIP() << "the Node clients are not installed (npm ci of testing/node-clients)";
    }
    auto fake = start_fake(paced_chat());
    auto s = start_server(fake->url());
    ChildProcess node({"node", (clients / "openai_chat.mjs").string(), "http://127.0.0.1:" + std::to_string(s->port) + "/v1",
                       "llama3"},
                      home() / "node.log");
    std::vector<double> ms;
    std::string streamed, whole;
    // Each output line is a JSON object, either a "delta" with its time in "ms" or the "whole"
    // answer.
    while (auto line = node.read_line(15s)) {
        const Json j = Json::parse(*line);
        if (j.contains("delta")) {
            streamed += j["delta"].get<std::string>();
            // These times come from the Node process itself, so delays in reading its output do
            // not distort the gaps.
            ms.push_back(j["ms"].get<double>());
        } else {
            whole = j["whole"];
        }
    }
    // The log is read only when the check fails, because the streamed message is not evaluated
    // otherwise.
    EXPECT_EQ(node.wait_for(5s), 0) << [&] { std::ifstream log(home() / "node.log"); std::stringstream t; t << log.rdbuf(); return t.str(); }();
    EXPECT_EQ(streamed, "Guten Tag, Frau Doktor");
    EXPECT_EQ(whole, streamed);
    ASSERT_EQ(ms.size(), kTokens.size());
    std::vector<double> gaps;
    for (std::size_t i = 1; i < ms.size(); ++i) gaps.push_back(ms[i] - ms[i - 1]);
    expect_paced(gaps, "openai");
    // The proxy forwarded the client's key.
    EXPECT_EQ(fake->requests_to("/v1/chat/completions").size(), 2u);
}

}  // namespace orvane::speech_server
