// The language-model client against fake-llm: the exact request bodies and
// paths, the answers it reads, and what each kind of failure gives and logs.
#include <gtest/gtest.h>

#include <QCoro/QCoroTask>

#include <chrono>
#include <optional>
#include <string>

#include "core/settings/settings_manager.h"
#include "core/shell/log_console.h"
#include "core/test_support/registry_test_support.h"
#include "core/test_support/test_support.h"
#include "orvane/testing/fake_llm.h"
#include "orvane/testing/isolated_home.h"
#include "pipelines/ollama_service.h"

using namespace std::chrono_literals;
using orvane::app::LogConsole;
using orvane::app::OllamaService;
using orvane::app::SettingsManager;
using orvane::app::test::Json;
using orvane::app::test::logContains;
using orvane::app::test::logCount;
using orvane::app::testsupport::runTask;
using orvane::testing::FakeLlm;

namespace {

Json answer(const Json& content) {
    return Json{{"model", "m"}, {"message", {{"role", "assistant"}, {"content", content}}}, {"done", true}};
}

class OllamaServiceTest : public orvane::testing::IsolatedHomeTest {
protected:
    void SetUp() override {
        IsolatedHomeTest::SetUp();
        LogConsole::instance().clear();
        OllamaService::instance().setTimeLimits(OllamaService::kChatTimeLimit, OllamaService::kModelListTimeLimit);
    }

    // Starts fake-llm with these routes and points the settings at it.
    FakeLlm& serve(const Json& routes, const std::string& hostSuffix = "") {
        llm_.reset();  // ends the previous server first; each one records into its own folder
        llm_ = std::make_unique<FakeLlm>(home() / ("fake-llm-" + std::to_string(++servers_)), Json{{"routes", routes}});
        useHost(llm_->url() + hostSuffix);
        return *llm_;
    }
    static void useHost(const std::string& host) {
        SettingsManager::instance().settings()["ollama_host"] = host;
    }
    static std::optional<QString> chat(int contextSize = OllamaService::kDefaultContextSize) {
        return runTask(OllamaService::instance().chat(QStringLiteral("modell"), QStringLiteral("System"),
                                                      QStringLiteral("Frage"), contextSize));
    }
    static QStringList listModels() { return runTask(OllamaService::instance().listModels()); }
    static int logLines() { return static_cast<int>(LogConsole::instance().lines().size()); }

    std::unique_ptr<FakeLlm> llm_;
    int servers_ = 0;
};

TEST_F(OllamaServiceTest, ChatSendsTheDocumentedBodyByteForByte) {
    FakeLlm& llm = serve({{"POST /api/chat", {{"json", answer("Befund_Kardiologie_2024")}}}});
    const auto first = runTask(OllamaService::instance().chat(
        QStringLiteral("gemma4:31b-mlx"), QStringLiteral("Du bist \"Assistent\".\nAntworte knapp."),
        QStringLiteral("Größe: 1/2 \\ Ü\t€"), 32768));
    const auto second = chat();
    EXPECT_EQ(first, QStringLiteral("Befund_Kardiologie_2024"));
    EXPECT_EQ(second, QStringLiteral("Befund_Kardiologie_2024"));

    const auto requests = llm.requests_to("/api/chat");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["method"], "POST");
    EXPECT_EQ(requests[0]["body"].get<std::string>(),
              R"({"model":"gemma4:31b-mlx","messages":[{"role":"system","content":"Du bist \"Assistent\".\nAntworte knapp."},)"
              R"({"role":"user","content":"Größe: 1/2 \\ Ü\t€"}],"options":{"temperature":0.1,"num_ctx":32768},"stream":false})");
    EXPECT_EQ(requests[1]["body"].get<std::string>(),
              R"({"model":"modell","messages":[{"role":"system","content":"System"},{"role":"user","content":"Frage"}],)"
              R"("options":{"temperature":0.1,"num_ctx":4096},"stream":false})");
    bool json = false;
    for (const Json& header : requests[0]["headers"]) {
        if (header[0].get<std::string>() == "Content-Type") json = header[1] == "application/json";
    }
    EXPECT_TRUE(json);
    EXPECT_EQ(logLines(), 0);
}

TEST_F(OllamaServiceTest, OneTrailingSlashOfTheHostIsDropped) {
    const struct {
        std::string suffix, chatTarget, tagsTarget;
    } cases[] = {
        {"", "/api/chat", "/api/tags"},
        {"/", "/api/chat", "/api/tags"},
        {"//", "//api/chat", "//api/tags"},  // only one slash goes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.suffix);
        FakeLlm& llm = serve({{"POST /api/chat", {{"json", answer("ok")}}},
                              {"POST //api/chat", {{"json", answer("ok")}}},
                              {"GET /api/tags", {{"json", {{"models", Json::array()}}}}},
                              {"GET //api/tags", {{"json", {{"models", Json::array()}}}}}},
                             c.suffix);
        EXPECT_EQ(chat(), QStringLiteral("ok"));
        listModels();
        const auto requests = llm.requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[0]["target"], c.chatTarget);
        EXPECT_EQ(requests[1]["target"], c.tagsTarget);
    }
    EXPECT_EQ(OllamaService::baseUrl(QStringLiteral("http://h:1/")), QStringLiteral("http://h:1"));
    EXPECT_EQ(OllamaService::baseUrl(QStringLiteral("http://h:1//")), QStringLiteral("http://h:1/"));  // only one goes
}

TEST_F(OllamaServiceTest, ChatReadsMessageContent) {
    const struct {
        const char* name;
        Json reply;
        std::optional<QString> expected;
        bool logged;
    } cases[] = {
        {"text", {{"json", answer("Arztbrief_Müller")}}, QStringLiteral("Arztbrief_Müller"), false},
        {"number", {{"json", answer(42)}}, QStringLiteral("42"), false},
        {"object", {{"json", answer(Json{{"a", 1}})}}, QStringLiteral("{\"a\":1}"), false},
        {"no message", {{"json", {{"done", true}}}}, std::nullopt, false},
        {"no content", {{"json", {{"message", {{"role", "assistant"}}}}}}, std::nullopt, false},
        {"null content", {{"json", answer(nullptr)}}, std::nullopt, false},
        // UTF-8 whatever the header says
        {"latin-1 header", {{"json", answer("Größe")}, {"content_type", "application/json; charset=iso-8859-1"}},
         QStringLiteral("Größe"), false},
        {"malformed json", {{"body", "{\"message\": "}}, std::nullopt, true},
        {"json but no object", {{"json", Json::array({1})}}, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogConsole::instance().clear();
        serve({{"POST /api/chat", c.reply}});
        EXPECT_EQ(chat(), c.expected);
        EXPECT_EQ(logCount(QStringLiteral("[KI FEHLER] Chat fehlgeschlagen: ")), c.logged ? 1 : 0);
        EXPECT_EQ(logLines(), c.logged ? 1 : 0);
    }
}

TEST_F(OllamaServiceTest, ErrorStatusLogsStatusAndBody) {
    const struct {
        const char* name;
        Json reply;
        QString line;
    } cases[] = {
        {"utf-8 charset", {{"status", 500}, {"body", "Modell überlastet"}, {"content_type", "text/plain; charset=utf-8"}},
         QStringLiteral("[KI FEHLER] HTTP Status: 500 - Auf dem Server ist ein Fehler aufgetreten. Bitte es später "
                        "erneut versuchen oder den Server neu starten. (Modell überlastet)")},
        // without a charset the body is read as Latin-1, byte by byte
        {"no charset", {{"status", 404}, {"body", "ü"}, {"content_type", "text/plain"}},
         QStringLiteral("[KI FEHLER] HTTP Status: 404 - Der Server kennt die angefragte Adresse nicht. Bitte "
                        "Serveradresse und Namen prüfen. (Ã¼)")},
        // Ollama's own error body gives its message, never its JSON.
        {"json error", {{"status", 404}, {"json", {{"error", "model 'llama9' not found"}}}},
         QStringLiteral("[KI FEHLER] HTTP Status: 404 - Der Server kennt die angefragte Adresse nicht. Bitte "
                        "Serveradresse und Namen prüfen. (model 'llama9' not found)")},
        {"empty body", {{"status", 503}, {"body", ""}},
         QStringLiteral("[KI FEHLER] HTTP Status: 503 - Der Server ist gerade nicht bereit. Bitte prüfen, ob er "
                        "läuft, und es später erneut versuchen.")},
        {"redirect not followed", {{"status", 307}, {"body", ""}, {"headers", {{"Location", "/elsewhere"}}}},
         QStringLiteral("[KI FEHLER] HTTP Status: 307 - Der Server leitet an eine andere Adresse weiter. Bitte die "
                        "Serveradresse prüfen.")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogConsole::instance().clear();
        FakeLlm& llm = serve({{"POST /api/chat", c.reply}});
        EXPECT_EQ(chat(), std::nullopt);
        const QStringList lines = LogConsole::instance().lines();
        ASSERT_EQ(lines.size(), 1);
        EXPECT_TRUE(lines[0].endsWith(QStringLiteral("] ") + c.line)) << lines[0].toStdString();
        EXPECT_EQ(llm.requests().size(), 1u);  // never retried, never redirected
    }
}

TEST_F(OllamaServiceTest, FailuresGiveNoneAndOneLogLineWithoutRetry) {
    OllamaService::instance().setTimeLimits(400ms, OllamaService::kModelListTimeLimit);
    const struct {
        const char* name;
        Json reply;
        const char* error;
    } cases[] = {
        {"no answer in time", {{"hang", true}}, "Zeitüberschreitung"},
        {"answer too late", {{"delay_ms", 1500}, {"json", answer("zu spät")}}, "Zeitüberschreitung"},
        // the limit covers the whole answer, not only its first bytes
        {"body stalls", {{"chunks", Json::array({"{\"message\":"})}, {"ending", "hang"}}, "Zeitüberschreitung"},
        {"connection dropped", {{"drop", true}}, ""},
        {"answer cut", {{"chunks", Json::array({"{\"message\":"})}, {"ending", "cut"}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogConsole::instance().clear();
        FakeLlm& llm = serve({{"POST /api/chat", c.reply}});
        EXPECT_EQ(chat(), std::nullopt);
        const QStringList lines = LogConsole::instance().lines();
        ASSERT_EQ(lines.size(), 1);
        // Named by what failed: the language-model server at its configured address.
        EXPECT_TRUE(lines[0].contains(QStringLiteral("] [KI FEHLER] Chat fehlgeschlagen: Sprachmodell-Server (Ollama) unter ") +
                                      QString::fromStdString(llm.url()) + QStringLiteral(": ") + QString::fromUtf8(c.error)))
            << lines[0].toStdString();
        EXPECT_EQ(llm.requests().size(), 1u);
    }

    LogConsole::instance().clear();
    const std::string closed = "127.0.0.1:" + std::to_string(orvane::testing::free_loopback_port());
    // User information in the address never reaches the log.
    useHost("http://praxis:geheim@" + closed + "/");
    EXPECT_EQ(chat(), std::nullopt);
    EXPECT_EQ(logCount(QStringLiteral("[KI FEHLER] Chat fehlgeschlagen: Sprachmodell-Server (Ollama) unter http://***@") +
                       QString::fromStdString(closed) +
                       QStringLiteral(": Der Server ist nicht erreichbar. Bitte prüfen, ob er läuft und ob Adresse und "
                                      "Port stimmen. (Connection refused)")),
              1)
        << LogConsole::instance().lines().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(logCount(QStringLiteral("geheim")), 0);
}

TEST_F(OllamaServiceTest, ModelListAndItsFallback) {
    const QStringList fallback{QStringLiteral("gemma4:31b-mlx"), QStringLiteral("llama3")};
    EXPECT_EQ(OllamaService::fallbackModels(), fallback);
    // Short enough for the test, long enough for a loaded machine's loopback answer.
    OllamaService::instance().setTimeLimits(OllamaService::kChatTimeLimit, 1500ms);
    const struct {
        const char* name;
        Json reply;
        QStringList expected;
        bool warned;
    } cases[] = {
        {"names in order",
         {{"json", {{"models", Json::array({{{"name", "llama3:latest"}, {"size", 1}}, {{"name", "gemma4:31b-mlx"}}})}}}},
         {QStringLiteral("llama3:latest"), QStringLiteral("gemma4:31b-mlx")}, false},
        {"no models key", {{"json", Json::object()}}, {}, false},
        {"empty list", {{"json", {{"models", Json::array()}}}}, {}, false},
        {"status 500", {{"status", 500}, {"body", "kaputt"}}, fallback, false},
        {"malformed", {{"body", "{\"models\": ["}}, fallback, true},
        {"nested 200,000 levels deep",
         {{"body", "{\"a\": " + std::string(200000, '[') + std::string(200000, ']') + ", \"models\": []}"}}, fallback, true},
        {"models not a list", {{"json", {{"models", "llama3"}}}}, fallback, true},
        {"too slow", {{"delay_ms", 3000}, {"json", {{"models", Json::array()}}}}, fallback, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogConsole::instance().clear();
        FakeLlm& llm = serve({{"GET /api/tags", c.reply}});
        EXPECT_EQ(listModels(), c.expected);
        EXPECT_EQ(logLines(), c.warned ? 1 : 0);
        EXPECT_EQ(logCount(QStringLiteral("[WARNUNG] Konnte Ollama-Modelle nicht abrufen: ")), c.warned ? 1 : 0);
        ASSERT_EQ(llm.requests().size(), 1u);
        EXPECT_EQ(llm.requests()[0]["method"], "GET");
    }

    LogConsole::instance().clear();
    useHost("http://127.0.0.1:" + std::to_string(orvane::testing::free_loopback_port()));
    EXPECT_EQ(listModels(), fallback);
    EXPECT_EQ(logCount(QStringLiteral("[WARNUNG] Konnte Ollama-Modelle nicht abrufen: Der Server ist nicht erreichbar. Bitte prüfen, ob er läuft und ob Adresse und Port stimmen. (Connection refused)")), 1);
}

TEST_F(OllamaServiceTest, ServerWithAnUntrustedCertificateGetsNoRequest) {
    const auto certificates = orvane::testing::make_test_certificates(home() / "tls");
    FakeLlm llm(home() / "fake-llm-tls", Json{{"routes", {{"POST /api/chat", {{"json", answer("nein")}}}}}},
                FakeLlm::Tls{certificates.untrusted_cert, certificates.untrusted_key});
    useHost(llm.url());
    EXPECT_EQ(llm.url().rfind("https://", 0), 0u);
    EXPECT_EQ(chat(), std::nullopt);
    EXPECT_EQ(logCount(QStringLiteral("[KI FEHLER] Chat fehlgeschlagen: ")), 1);
    EXPECT_TRUE(llm.requests().empty());
}

TEST_F(OllamaServiceTest, ChatsRunSideBySide) {
    FakeLlm& llm = serve({{"POST /api/chat", {{"delay_ms", 300}, {"json", answer("parallel")}}}});
    auto both = []() -> QCoro::Task<int> {
        auto a = OllamaService::instance().chat(QStringLiteral("m"), QStringLiteral("s"), QStringLiteral("a"));
        auto b = OllamaService::instance().chat(QStringLiteral("m"), QStringLiteral("s"), QStringLiteral("b"));
        const std::optional<QString> first = co_await a;
        const std::optional<QString> second = co_await b;
        co_return (first == QStringLiteral("parallel") ? 1 : 0) + (second == QStringLiteral("parallel") ? 1 : 0);
    };
    EXPECT_EQ(runTask(both()), 2);
    const auto requests = llm.requests_to("/api/chat");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0]["connection"], requests[1]["connection"]);
}

}  // namespace
