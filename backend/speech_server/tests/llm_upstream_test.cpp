// Connection parts, joined paths, model-list shapes and the model alias:
// everything of the language-model proxy that needs no upstream.
#include "speech_server/llm_models.h"
#include "speech_server/llm_proxy.h"
#include "speech_server/llm_upstream.h"

#include <gtest/gtest.h>

namespace orvane::speech_server {
namespace {

TEST(LlmConnectionParts, EveryDocumentedFormOfTheBaseUrl) {
    struct Row { const char* url; const char* host; unsigned port; bool https; const char* base; };
    const Row rows[] = {
        {"http://127.0.0.1:11434", "127.0.0.1", 11434, false, ""},
        {"https://127.0.0.1:8443/ollama/", "127.0.0.1", 8443, true, "/ollama"},
        {"https://127.0.0.1/", "127.0.0.1", 443, true, ""},
        {"HTTP://LOCALHOST", "localhost", 80, false, ""},
        {"http://user:secret@Example.TEST:81/a/b//?q=1#f", "example.test", 81, false, "/a/b"},
        {"http://[::1]:9000/v1", "::1", 9000, false, "/v1"},
        {"http://[FE80::1]/x", "fe80::1", 80, false, "/x"},
        {"http://host:/p", "host", 80, false, "/p"},
        {"http://:5000", "127.0.0.1", 5000, false, ""},
        // Without "//" there is no authority: the rest is the path.
        {"https:llm.test:5/v1", "127.0.0.1", 443, true, "/llm.test:5/v1"},
        {"localhost:11434", "127.0.0.1", 80, false, "/11434"},
        {"http:/ x /", "127.0.0.1", 80, false, "/ x "},
        {"http://h:065535", "h", 65535, false, ""},
    };
    for (const Row& row : rows) {
        const LlmConnectionParts p = llm_connection_parts(row.url);
        EXPECT_EQ(p.host, row.host) << row.url;
        EXPECT_EQ(p.port, row.port) << row.url;
        EXPECT_EQ(p.use_https, row.https) << row.url;
        EXPECT_EQ(p.base_path, row.base) << row.url;
    }
}

TEST(LlmConnectionParts, PortThatIsNoPortNumberFails) {
    for (const char* url : {"http://h:65536", "http://h:-1", "http://h:8o", "http://h:99999999999999999999", "http://h: 80"}) {
        EXPECT_THROW(llm_connection_parts(url), InvalidLlmBaseUrl) << url;
    }
}

TEST(LlmConnectionParts, UserInformationIsMaskedInLogs) {
    EXPECT_EQ(llm_url_for_log("https://user:secret@llm.test:8443/v1?x=a@b"), "https://***@llm.test:8443/v1?x=a@b");
    EXPECT_EQ(llm_url_for_log("http://a@b@host"), "http://***@host");
    EXPECT_EQ(llm_url_for_log("http://127.0.0.1:11434/p@q"), "http://127.0.0.1:11434/p@q");
    EXPECT_EQ(llm_url_for_log("localhost:11434"), "localhost:11434");
}

TEST(LlmPaths, JoinedUnderTheBasePath) {
    struct Row { const char* base; const char* path; const char* joined; };
    const Row rows[] = {
        {"", "v1/models", "/v1/models"},
        {"/ollama/", "/v1/models", "/ollama/v1/models"},
        {"/ollama", "/ollama/api/tags", "/ollama/api/tags"},
        {"/ollama", "/ollama", "/ollama"},
        {"/ollama", "/ollamax", "/ollama/ollamax"},
        {"///", "x", "/x"},
    };
    for (const Row& row : rows) EXPECT_EQ(llm_resolve_path(row.base, row.path), row.joined) << row.base << " " << row.path;
}

TEST(LlmPaths, PullPathForEachBasePath) {
    struct Row { const char* base; const char* pull; };
    const Row rows[] = {
        {"", "/api/pull"}, {"/v1", "/api/pull"}, {"/api", "/api/pull"}, {"/proxy/v1", "/proxy/api/pull"},
        {"/proxy/api", "/proxy/api/pull"}, {"/proxy", "/proxy/api/pull"},
    };
    for (const Row& row : rows) EXPECT_EQ(llm_pull_path(row.base), row.pull) << row.base;
}

TEST(LlmModelList, BothShapesAndWhatTheySkip) {
    const Json openai = Json::parse(R"({"data": [{"id": "  llama3 "}, {"id": ""}, "bare", {"id": 7, "owned_by": "me"},
        {"id": null}, {"id": false}, {"id": "x", "owned_by": ""}]})");
    EXPECT_EQ(normalize_llm_model_list(openai), Json::parse(R"([
        {"id": "llama3", "object": "model", "owned_by": "quorvel-llm"},
        {"id": "7", "object": "model", "owned_by": "me"},
        {"id": "x", "object": "model", "owned_by": "quorvel-llm"}])"));

    const Json tags = Json::parse(R"({"models": [{"name": "a:latest"}, {"model": "b", "name": "c"}, {"model": "", "name": " d "},
        {"name": ""}, 5]})");
    EXPECT_EQ(normalize_llm_model_list(tags), Json::parse(R"([
        {"id": "a:latest", "object": "model", "owned_by": "quorvel-llm"},
        {"id": "b", "object": "model", "owned_by": "quorvel-llm"},
        {"id": "d", "object": "model", "owned_by": "quorvel-llm"}])"));

    // An array "data" decides even when empty; anything else is no list.
    EXPECT_EQ(normalize_llm_model_list(Json::parse(R"({"data": [], "models": [{"name": "a"}]})")), Json::array());
    EXPECT_EQ(normalize_llm_model_list(Json::parse(R"({"data": {}, "models": [{"name": "a"}]})")).size(), 1u);
    EXPECT_EQ(normalize_llm_model_list(Json::object()), Json::array());
    EXPECT_THROW(normalize_llm_model_list(Json::array()), std::invalid_argument);
    EXPECT_THROW(normalize_llm_model_list(Json("text")), std::invalid_argument);
}

TEST(LlmModelAlias, OnlyTheWholeNameQuenIsRepaired) {
    const std::vector<std::string> ids{"llama3", "Qwen2.5:7b", "qwen3"};
    EXPECT_EQ(normalize_requested_model_alias("  QUEN ", ids), "Qwen2.5:7b");
    EXPECT_EQ(normalize_requested_model_alias("quen", {"llama3"}), "quen");
    EXPECT_EQ(normalize_requested_model_alias("Quen", {}), "Quen");
    EXPECT_EQ(normalize_requested_model_alias("quen2.5", ids), "quen2.5");
    EXPECT_EQ(normalize_requested_model_alias("  ", ids), "");
}

TEST(LlmProxyError, BodyFormOfThePythonJsonWriter) {
    EXPECT_EQ(proxy_error_body("Verbindung \xc3\xbc \"x\""),
              R"({"error": {"message": "Verbindung \u00fc \"x\"", "type": "proxy_error"}})");
}

}  // namespace
}  // namespace orvane::speech_server
