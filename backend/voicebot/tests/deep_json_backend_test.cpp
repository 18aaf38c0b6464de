// JSON from the language-model server nested far deeper than any record, as
// a broken or hostile server on the practice LAN may send it, against a real
// backend: a LAN client's model list makes the backend ask for it, and the
// backend must refuse it, serve its own routes meanwhile and answer the next
// honest list as usual.
#include "app_routes_polls.h"
#include "backend_launcher.h"
#include "orvane/testing/fake_llm.h"
#include "orvane/testing/isolated_home.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace orvane::voicebot {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using orvane::testing::BackendProcess;
using orvane::testing::BackendSetup;
using orvane::testing::FakeHub;
using orvane::testing::FakeLlm;
using orvane::testing::loopback_get;

// {"a": [[[…]]], "b": 1}: the member after the deep one made the library's
// own parser copy the deep value, recursively, as the object grew.
std::string nested_answer(std::size_t depth) {
    return R"({"a": )" + std::string(depth, '[') + std::string(depth, ']') + R"(, "b": 1, "data": [{"id": "x"}]})";
}

class DeepJsonFromPeers : public orvane::testing::IsolatedHomeTest {
protected:
    void SetUp() override {
        IsolatedHomeTest::SetUp();
        hub = std::make_unique<FakeHub>(home() / "fake-hub");
        llm = std::make_unique<FakeLlm>(home() / "fake-llm");
    }
    void TearDown() override {
        llm.reset();
        hub.reset();
        IsolatedHomeTest::TearDown();
    }
    BackendSetup setup() const {
        BackendSetup s;
        s.env = {{"LOCALAPPDATA", (home() / "local").string()},
                 {"HF_HUB_CACHE", (home() / "hub-cache").string()},
                 {"HF_ENDPOINT", "http://127.0.0.1:1"},
                 {"LLM_BASE_URL", llm->url()}};
        return s;
    }
    std::unique_ptr<FakeHub> hub;
    std::unique_ptr<FakeLlm> llm;
};

TEST_F(DeepJsonFromPeers, ModelListsNestedTooDeepAreRefusedWhileTheAppsRoutesAnswer) {
    const fs::path answer = home() / "deep.json";
    std::ofstream(answer) << nested_answer(200000);
    llm->set_routes(Json{{"GET /v1/models", {{"file", answer.string()}}}, {"GET /api/tags", {{"file", answer.string()}}}});
    BackendProcess backend(home() / "app", *hub, setup());

    // A LAN client asks for the list again and again while the app polls.
    orvane::testing::RoutePolls polls(backend.port());
    std::vector<std::pair<int, std::string>> lists;
    std::atomic<bool> done{false};
    std::thread lan_client([&] {
        try {
            while (!done || lists.size() < 10) lists.push_back(loopback_get(backend.port(), "/v1/models", 60s));
        } catch (const std::exception& e) {
            lists.emplace_back(-1, e.what());
        }
    });
    voicebot::testing::expect_app_routes_answered(polls, backend);
    done = true;
    lan_client.join();
    ASSERT_TRUE(backend.running());
    // Both answers were asked for and neither counted: an empty list.
    EXPECT_GE(llm->requests_to("/v1/models").size(), lists.size());
    EXPECT_GE(llm->requests_to("/api/tags").size(), lists.size());
    ASSERT_GE(lists.size(), 10u);
    for (const auto& [code, body] : lists) {
        EXPECT_EQ(code, 200) << body;
        EXPECT_EQ(Json::parse(body), (Json{{"object", "list"}, {"data", Json::array()}}));
    }

    llm->set_routes(Json{{"GET /v1/models", {{"json", {{"object", "list"}, {"data", Json::array({{{"id", "qwen2.5:7b"}}})}}}}}});
    const auto [code, body] = loopback_get(backend.port(), "/v1/models", 30s);
    ASSERT_EQ(code, 200) << body;
    const Json honest = Json::parse(body);
    ASSERT_EQ(honest["data"].size(), 1u) << body;
    EXPECT_EQ(honest["data"][0]["id"], "qwen2.5:7b");
}

}  // namespace
}  // namespace orvane::voicebot
