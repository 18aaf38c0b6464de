/*
 * Runs check_llm and LlmPrewarmer against a scripted HTTP server and checks what they request,
 * throw and log. A test sets the server's routes, puts a URL and a model name into the manager's
 * config and then calls the code under test. The manager hands its log lines to a callback that
 * gathers them under a mutex, because a prewarm logs while the test thread runs on; the tests then
 * search them by substring. Where no server should answer, the config points at a free loopback
 * port instead.
 */
#include "voicebot/llm_check.h"

#include "orvane/testing/fake_llm.h"
#include "orvane/testing/isolated_home.h"
#include "orvane/testing/loopback_port.h"

#include <gtest/gtest.h>

#include <chrono>

namespace orvane::voicebot {
namespace {

using Json = nlohmann::ordered_json;

class LlmCheckTest : public orvane::testing::IsolatedHomeTest {
protected:
    void SetUp() override {
        IsolatedHomeTest::SetUp();
        VoiceBotManagerOptions o;
        // The line is copied into a std::string because the view need not stay valid after the
        // callback returns.
        o.write_line = [this](std::string_view line) {
            std::lock_guard guard(lines_lock);
            lines.emplace_back(line);
        };
        manager = std::make_unique<VoiceBotManager>(o);
    }
    // Started on first use, so a test that only needs a dead port never launches a server.
    orvane::testing::FakeLlm& llm() {
        if (!llm_) llm_ = std::make_unique<orvane::testing::FakeLlm>(home() / "fake-llm");
        return *llm_;
    }
    void configure(const std::string& url, const std::string& model) {
        // A changed copy replaces the config as a whole; the object that others may still hold is
        // not edited under them.
        auto cfg = std::make_shared<VoiceBotConfigModel>(*manager->config());
        cfg->llmUrl = url;
        cfg->llmModel = model;
        manager->replace_config(cfg);
    }
    // Answers GET /api/tags in the server's own list form: {"a:1"} becomes
    // {"models":[{"name":"a:1","size":1}]}. A later call takes the place of the earlier list,
    // which the case table below relies on.
    void serve_tags(Json names) {
        Json models = Json::array();
        for (const auto& n : names) models.push_back(Json{{"name", n}, {"size", 1}});
        llm().set_routes(Json{{"GET /api/tags", Json{{"json", Json{{"models", models}}}}}});
    }
    bool logged(const std::string& text) {
        std::lock_guard guard(lines_lock);
        for (const auto& l : lines) {
            if (l.find(text) != std::string::npos) return true;
        }
        return false;
    }
    // The lock and the lines are declared before the manager so that they outlive it: members are
    // destroyed in reverse order, and write_line refers to both.
    std::mutex lines_lock;
    std::vector<std::string> lines;
    std::unique_ptr<VoiceBotManager> manager;
    std::unique_ptr<orvane::testing::FakeLlm> llm_;
};

TEST_F(LlmCheckTest, TrailingSlashesLeadToOneSlashBeforeApiTags) {
    serve_tags({"qwen2.5:7b"});
    for (const std::string tail : {"", "/", "///"}) {
        configure(llm().url() + tail, "qwen2.5:7b");
        EXPECT_NO_THROW(check_llm(*manager));
    }
    for (const auto& r : llm().requests_to("/api/tags")) EXPECT_EQ(r["method"], "GET");
    EXPECT_EQ(llm().requests_to("/api/tags").size(), 3u);
    // The total equals the count for /api/tags, so no check sent a second request or one to a path
    // such as //api/tags.
    EXPECT_EQ(llm().requests().size(), 3u);
    EXPECT_TRUE(logged("[DEBUG] Ollama-Modell qwen2.5:7b verfügbar."));
}

TEST_F(LlmCheckTest, ModelNamesAreMatchedExactlyWithLatestForAnUntaggedName) {
    struct Case {
        std::string configured;
        Json listed;
        std::string missing;  // empty: found
    };
    // A name without a tag stands for its ":latest" form, so "llama3" is not satisfied by 8b or
    // 70b, and the error names "llama3:latest". A name with a tag must match including its case.
    const std::vector<Case> cases = {
        {"llama3", Json::array({"llama3:latest"}), ""},
        {"llama3", Json::array({"llama3:8b", "llama3:70b"}), "llama3:latest"},
        {"llama3:8b", Json::array({"llama3:8b"}), ""},
        {"Llama3:8b", Json::array({"llama3:8b"}), "Llama3:8b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.configured);
        serve_tags(c.listed);
        configure(llm().url(), c.configured);
        if (c.missing.empty()) {
            EXPECT_NO_THROW(check_llm(*manager));
        } else {
            // EXPECT_THROW would not show the message, and the message has to carry the completed
            // name, not the configured one.
            try {
                check_llm(*manager);
                ADD_FAILURE() << "no error";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()),
                          "Ollama-Modell '" + c.missing + "' fehlt. Bitte ein installiertes Modell auswählen.");
            }
        }
    }
    EXPECT_TRUE(logged("Ollama-Modell llama3:latest verfügbar."));
}

TEST_F(LlmCheckTest, ListWithoutModelsStatusErrorsAndADeadServerFail) {
    // A well-formed reply with status 200 still fails when it has no "models" key.
    llm().set_routes(Json{{"GET /api/tags", Json{{"json", Json{{"other", 1}}}}}});
    configure(llm().url(), "qwen2.5:7b");
    EXPECT_THROW(check_llm(*manager), std::runtime_error);

    llm().set_routes(Json{{"GET /api/tags", Json{{"status", 503}, {"json", Json{{"error", "busy"}}}}}});
    try {
        check_llm(*manager);
        ADD_FAILURE() << "no error";
    } catch (const dialog::conversation::LlmHttpError& e) {
        EXPECT_EQ(e.kind(), dialog::conversation::LlmHttpError::Kind::status);
    }

    // The server takes the request but never answers. The 300 ms limit ends the wait quickly, and
    // the failure must count as a timeout, not as a failed connection.
    llm().set_routes(Json{{"GET /api/tags", Json{{"hang", true}}}});
    try {
        check_llm(*manager, {}, {std::chrono::seconds(5), std::chrono::milliseconds(300)});
        ADD_FAILURE() << "no error";
    } catch (const dialog::conversation::LlmHttpError& e) {
        EXPECT_EQ(e.kind(), dialog::conversation::LlmHttpError::Kind::timeout);
    }

    configure("http://127.0.0.1:" + std::to_string(orvane::testing::free_loopback_port()), "qwen2.5:7b");
    try {
        check_llm(*manager);
        ADD_FAILURE() << "no error";
    } catch (const dialog::conversation::LlmHttpError& e) {
        EXPECT_EQ(e.kind(), dialog::conversation::LlmHttpError::Kind::connect);
    }
}

TEST_F(LlmCheckTest, PrewarmLogsElapsedAndPromptSecondsWithTwoDecimals) {
    // The duration is in nanoseconds: 400000000 becomes the 0.40 s in the log line.
    llm().set_routes(Json{{"POST /api/chat", Json{{"json", Json{{"done", true}, {"prompt_eval_duration", 400000000}}}}}});
    configure(llm().url() + "/", "qwen2.5:7b");
    double t = 20.0;
    std::mutex clock_lock;
    LlmPrewarmer::Options options;
    // Each reading advances the clock by 1.5 s, so a start at 20.0 and an end at 21.5 log 1.50 s;
    // one more reading in between would give 3.00. The lock is there because the prewarm may read
    // the clock off the test thread.
    options.clock = [&] {
        std::lock_guard guard(clock_lock);
        const double now = t;
        t += 1.5;
        return now;
    };
    LlmPrewarmer prewarmer(*manager, options);
    Json history = Json::array({Json{{"role", "system"}, {"content", "Praxis Dr. Muster"}}});
    prewarmer.start(history);
    // Changed right after start returns: the request must still carry the single original message,
    // so start has to keep its own copy of the history.
    history[0]["content"] = "geändert";
    history.push_back(Json{{"role", "user"}, {"content", "Hallo"}});
    // Wait for the prewarm to end before looking at the log and the recorded requests.
    prewarmer.join_all();
    EXPECT_TRUE(logged("[DEBUG] LLM vorgewärmt nach 1.50 s (Prompt-Auswertung 0.40 s)."));
    const auto requests = llm().requests_to("/api/chat");
    ASSERT_EQ(requests.size(), 1u);
    const Json body = Json::parse(requests[0]["body"].get<std::string>());
    EXPECT_EQ(body["messages"], Json(Json::array({Json{{"role", "system"}, {"content", "Praxis Dr. Muster"}}})));
    EXPECT_EQ(body["stream"], false);
}

TEST_F(LlmCheckTest, PrewarmFailureIsOneDetailLine) {
    configure("http://127.0.0.1:" + std::to_string(orvane::testing::free_loopback_port()), "qwen2.5:7b");
    LlmPrewarmer prewarmer(*manager);
    prewarmer.start(Json::array({Json{{"role", "system"}, {"content", "x"}}}));
    // The failure must not escape from start or join_all as an exception; it shows only in the
    // log.
    prewarmer.join_all();
    EXPECT_TRUE(logged("[DEBUG] LLM-Vorwärmen fehlgeschlagen; erste Antwort startet etwas später: "));
}

TEST_F(LlmCheckTest, ShutdownAbortsAHangingPrewarm) {
    llm().set_routes(Json{{"POST /api/chat", Json{{"hang", true}}}});
    configure(llm().url(), "qwen2.5:7b");
    auto prewarmer = std::make_unique<LlmPrewarmer>(*manager);
    prewarmer->start(Json::array({Json{{"role", "system"}, {"content", "x"}}}));
    while (llm().requests_to("/api/chat").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The loop above has seen the request arrive, so the reset below interrupts one in flight
    // rather than one not yet sent.
    const auto before = std::chrono::steady_clock::now();
    // The destructor has to break off the request and finish its logging before it returns, since
    // the log is read straight afterwards.
    prewarmer.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    EXPECT_TRUE(logged("LLM-Vorwärmen fehlgeschlagen; erste Antwort startet etwas später: "));
}

}  // namespace
}  // namespace orvane::voicebot
