// The language-model routes against the fake-llm stand-in: model lists, model
// resolution, chat completions whole and streamed, pulls, TLS and failures.
#include "speech_server/llm_models.h"
#include "speech_server/llm_proxy.h"

#include "llm_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace orvane::speech_server {

using namespace std::chrono_literals;
using orvane::testing::FakeLlm;
using test::Client;
using test::LlmProxyTest;
using test::models_script;
using test::stream_post;
using test::Streamed;
using test::with_route;

namespace {

std::string header_of(const Json& request, const std::string& name) {
    for (const Json& h : request["headers"]) {
        if (boost::beast::iequals(h[0].get<std::string>(), name)) return h[1];
    }
    return "<none>";
}

}  // namespace

using LlmProxy = LlmProxyTest;

// Three upstreams take the list lookup down its different paths: a usable /v1/models, an empty one
// that leads on to /api/tags, and one that fails with a status of 500.
TEST_F(LlmProxy, ModelListInBothShapesOnBothRoutes) {
    auto openai = start_fake(models_script());
    // The second entry carries both "model" and "name", so it shows which of the two becomes the
    // id.
    auto tags_only = start_fake(Json::parse(R"({"GET /v1/models": {"json": {"data": []}},
        "GET /api/tags": {"json": {"models": [{"name": "mistral:latest"}, {"model": "qwen2.5", "name": "q"}]}}})"));
    // The 500 reply deliberately holds a well-formed list with the id "no". A lookup that parsed
    // the body without looking at the status would return that id instead of going on to
    // /api/tags.
    auto failing_first = start_fake(Json::parse(R"({"GET /v1/models": {"status": 500, "json": {"data": [{"id": "no"}]}},
        "GET /api/tags": {"body": "{\"models\": [{\"name\": \"gemma\"}]}"}})"));

    auto s1 = start_server(openai->url());
    for (const char* route : {"/v1/models", "/v1/v1/models"}) {
        const auto r = test::get(s1->port, route);
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(r.json(), Json::parse(R"({"object":"list","data":[{"id":"llama3","object":"model","owned_by":"library"}]})"));
    }
    // A /v1/models answer with at least one model ends the lookup, so the second route is not
    // asked.
    EXPECT_TRUE(openai->requests_to("/api/tags").empty());

    auto s2 = start_server(tags_only->url());
    // "mistral:latest" comes from "name", the sole member of its entry, while "qwen2.5" comes from
    // "model", which wins over "name": "q". Tags entries give no owner, so the default owner is
    // filled in.
    EXPECT_EQ(test::get(s2->port, "/v1/models").json()["data"],
              Json::parse(R"([{"id":"mistral:latest","object":"model","owned_by":"quorvel-llm"},
                              {"id":"qwen2.5","object":"model","owned_by":"quorvel-llm"}])"));
    EXPECT_EQ(tags_only->requests_to("/v1/models").size(), 1u);

    auto s3 = start_server(failing_first->url());
    EXPECT_EQ(test::get(s3->port, "/v1/v1/models").json()["data"][0]["id"], "gemma");
}

// An unreachable upstream does not turn the list into an error reply. The configured model stands
// in for the list, trimmed from " mistral " to "mistral", and with nothing configured the list is
// empty.
TEST_F(LlmProxy, ModelListWithTheUpstreamDownOffersTheConfiguredModel) {
    auto configured = start_server(down_url(), {{"LLM_MODEL", " mistral "}});
    EXPECT_EQ(test::get(configured->port, "/v1/models").json(),
              Json::parse(R"({"object":"list","data":[{"id":"mistral","object":"model","owned_by":"quorvel-llm"}]})"));
    auto bare = start_server(down_url());
    EXPECT_EQ(test::get(bare->port, "/v1/models").json(), Json::parse(R"({"object":"list","data":[]})"));
}

// Calls the resolver directly, without a server. The rows with a live upstream show that its list
// outranks both the requested and the configured name; the rows with a dead one show which of
// those two names is then used.
TEST_F(LlmProxy, ModelResolutionFallsBackInItsDocumentedOrder) {
    auto llama = start_fake(models_script());
    // llama3 is listed first on purpose: picking the Qwen entry for " QUEN " then proves a match
    // by name, since the fallback to the first listed model would give llama3.
    auto qwen = start_fake(Json::parse(R"({"GET /v1/models": {"json": {"data": [{"id": "llama3"}, {"id": "Qwen2.5:7b"}]}}})"));
    const std::string down = down_url();
    struct Row { std::string url; std::string configured; Json requested; std::string model; };
    // With a live list, a requested name that matches is returned in the list's spelling, and
    // otherwise the first listed model is taken, even over a configured "mistral". With the
    // upstream down, a requested "gemma" beats the configured name and "quen" stays as written.
    // Null, false and 0 count as no request. So do "default" and the two speech model names that
    // settings_for() sets, "large-v3" and "ggml-large-v3.bin", and the configured model is used.
    const Row rows[] = {
        {llama->url(), "mistral", "gemma", "llama3"},
        {llama->url(), "mistral", nullptr, "llama3"},
        {llama->url(), "", " llama3 ", "llama3"},
        {qwen->url(), "", " QUEN ", "Qwen2.5:7b"},
        {llama->url(), "", "quen", "llama3"},
        {down, "", "quen", "quen"},
        {down, "mistral", "gemma", "gemma"},
        {down, "mistral", nullptr, "mistral"},
        {down, "mistral", false, "mistral"},
        {down, "mistral", 0, "mistral"},
        {down, "mistral", "default", "mistral"},
        {down, "mistral", "large-v3", "mistral"},
        {down, "mistral", "ggml-large-v3.bin", "mistral"},
        {down, "quen", nullptr, "quen"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(resolve_llm_model(settings_for(row.url, row.configured), row.requested), row.model)
            << row.url << " " << row.configured << " " << row.requested.dump();
    }
    // With no list, no configured model and no request there is nothing left to choose, and this
    // gets an exception type of its own.
    EXPECT_THROW(resolve_llm_model(settings_for(down), nullptr), NoLlmModelError);
    // 7 is a non-empty value that is not a string, so it is rejected even though "x" is
    // configured; 0 in the table above passes as no request.
    EXPECT_THROW(resolve_llm_model(settings_for(down, "x"), 7), std::invalid_argument);
    // Port 99999 lies above 65535, so the URL can't be connected to. The fetch reports that as an
    // empty list and does not throw.
    EXPECT_TRUE(fetch_llm_models(settings_for("http://127.0.0.1:99999")).empty());
}

TEST_F(LlmProxy, WholeChatIsForwardedWithTheResolvedModel) {
    auto fake = start_fake(with_route(models_script(), "POST /v1/chat/completions",
                                      Json::parse(R"({"content_type": "text/plain", "body": "{\"id\":\"c1\",  \"x\": 1}"})")));
    // The base URL gets a trailing slash here. requests_to() below still finds the calls under
    // /v1/chat/completions, so joining base and route must not leave a double slash.
    auto s = start_server(fake->url() + "/");
    // The model sits between two other members and the text holds raw UTF-8, so the forwarded copy
    // shows both that member order is kept and how characters are written.
    const std::string body = R"({"messages": [{"role": "user", "content": "Grüße"}], "model": "unknown", "temperature": 0.5})";
    for (const char* route : {"/v1/chat/completions", "/v1/v1/chat/completions"}) {
        Client c(s->port);
        const auto r = c.request("POST", route, body, {{"Authorization", "Bearer abc"}});
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        // The two spaces after the comma survive, so the answer's bytes are passed through and not
        // parsed and written again.
        EXPECT_EQ(r.body, R"({"id":"c1",  "x": 1})");
    }
    const auto sent = fake->requests_to("/v1/chat/completions");
    ASSERT_EQ(sent.size(), 2u);
    for (const Json& req : sent) {
        EXPECT_EQ(req["body"], R"({"messages": [{"role": "user", "content": "Gr\u00fc\u00dfe"}], "model": "llama3", "temperature": 0.5})");
        EXPECT_EQ(header_of(req, "Authorization"), "Bearer abc");
        EXPECT_EQ(header_of(req, "Content-Type"), "application/json");
        EXPECT_EQ(header_of(req, "Accept"), "<none>");
        // Asking for identity keeps the upstream from compressing an answer whose bytes are handed
        // on unchanged.
        EXPECT_EQ(header_of(req, "Accept-Encoding"), "identity");
    }

    // A body that is not JSON goes on as an object holding only the model; an
    // empty Authorization header is not forwarded.
    const std::string too_deep = std::string(2000, '[') + std::string(2000, ']');
    for (const std::string& not_json : {std::string(), std::string("{oops"), std::string("\xff"), too_deep}) {
        Client c(s->port);
        EXPECT_EQ(c.request("POST", "/v1/chat/completions", not_json, {{"Authorization", ""}}).status, 200u);
        const Json last = fake->requests_to("/v1/chat/completions").back();
        // No model was asked for in these bodies, so the one listed model is filled in.
        EXPECT_EQ(last["body"], R"({"model": "llama3"})");
        EXPECT_EQ(header_of(last, "Authorization"), "<none>");
    }

    // The body is written again as the document it holds, with the model in
    // the place of the first "model" and later ones left out, as a document
    // built from the text keeps one member of a name.
    struct Forwarded { std::string sent; std::string forwarded; };
    // In the first row "a" is replaced in place, the later "b" disappears, the nested "model": 1
    // is untouched, and 1E2 comes out as 100.0. An empty array or object as the model counts as no
    // model and is overwritten where it stands. The last row has no model, so the member is
    // appended at the end, and the byte 0x7f is written without an escape.
    const Forwarded forms[] = {
        {R"({"model":"a","m":[{},{"model":1}],"model":"b","s":"\u00e4\ud83d\ude00","n":1E2})",
         R"({"model": "llama3", "m": [{}, {"model": 1}], "s": "\u00e4\ud83d\ude00", "n": 100.0})"},
        {R"({"model": [], "stream": {}})", R"({"model": "llama3", "stream": {}})"},
        {R"({"a": 1, "model": {}})", R"({"a": 1, "model": "llama3"})"},
        {"{\"tools\": [[[[[[[[[[1]]]]]]]]]], \"x\": \"\x7f\"}", "{\"tools\": [[[[[[[[[[1]]]]]]]]]], \"x\": \"\x7f\", \"model\": \"llama3\"}"},
    };
    for (const Forwarded& f : forms) {
        Client c(s->port);
        EXPECT_EQ(c.request("POST", "/v1/chat/completions", f.sent).status, 200u) << f.sent;
        EXPECT_EQ(fake->requests_to("/v1/chat/completions").back()["body"], f.forwarded) << f.sent;
    }
}

// An answer that arrives in full keeps its status and body, even when it is an error. Once the
// exchange itself breaks, the proxy answers with its own 502 and a JSON error object.
TEST_F(LlmProxy, WholeChatPassesUpstreamErrorsOnAndAnswers502ForFailures) {
    Json routes = models_script();
    routes["POST /v1/chat/completions"] = Json::parse(R"({"status": 404, "json": {"error": "model \"x\" not found"}})");
    auto fake = start_fake(routes);
    auto s = start_server(fake->url());
    Client c(s->port);
    const auto passed = c.request("POST", "/v1/chat/completions", R"({"model": "llama3"})");
    EXPECT_EQ(passed.status, 404u);
    EXPECT_EQ(passed.body, R"({"error":"model \"x\" not found"})");

    struct Row { const char* label; Json reply; const char* in_message; };
    // The hanging reply runs into the 1.5 s limit that start_server() sets. The 1200000-byte body
    // exceeds the cap of 1 MB set below. An empty in_message matches any text, so for those rows
    // the check that the message is not empty is the one that counts.
    const Row rows[] = {
        {"silent past the read limit", Json::parse(R"({"hang": true})"), "timed out"},
        {"closed without an answer", Json::parse(R"({"drop": true})"), ""},
        {"broken body", Json::parse(R"({"chunks": ["{\"a\""], "ending": "cut"})"), ""},
        {"longer than the cap", Json::parse(R"({"body_fill": 1200000})"), "LLM_PROXY_MAX_BODY_MB"},
    };
    for (const Row& row : rows) {
        auto failing = start_fake(with_route(models_script(), "POST /v1/chat/completions", row.reply));
        auto server = start_server(failing->url(), {{"LLM_PROXY_MAX_BODY_MB", "1"}});
        Client client(server->port);
        const auto r = client.request("POST", "/v1/chat/completions", "{}");
        EXPECT_EQ(r.status, 502u) << row.label;
        EXPECT_EQ(r.header("Content-Type"), "application/json") << row.label;
        const Json error = r.json()["error"];
        EXPECT_EQ(error["type"], "proxy_error") << row.label;
        EXPECT_NE(error["message"].get<std::string>(), "") << row.label;
        EXPECT_NE(error["message"].get<std::string>().find(row.in_message), std::string::npos) << row.label << ": " << error;
    }

    // The model has to be configured here: with the list out of reach, resolution would otherwise
    // fail first and the message would not be about the connection.
    auto down = start_server(down_url(), {{"LLM_MODEL", "mistral"}});
    Client d(down->port);
    const auto refused = d.request("POST", "/v1/chat/completions", "{}");
    EXPECT_EQ(refused.status, 502u);
    // Leaving out the first letter lets the check match both "Connect" and "connect".
    EXPECT_NE(refused.json()["error"]["message"].get<std::string>().find("onnect"), std::string::npos) << refused.body;
}

TEST_F(LlmProxy, ChatBodiesWithoutAUsableModelStopBeforeTheUpstream) {
    auto fake = start_fake(with_route(Json::parse(R"({"GET /v1/models": {"json": {"data": []}}})"), "POST /v1/chat/completions",
                                      Json::parse(R"({"json": {}})")));
    auto s = start_server(fake->url());
    // The first four bodies are valid JSON but not objects, which is treated differently from text
    // that does not parse. In the last one the later member counts: the model is 5, not "x".
    for (const std::string body : {"[1, 2]", "\"text\"", "3", "null", "{}", R"({"model": 5})", R"({"model": [0]})",
                                   R"({"model": {"a": []}})", R"({"model": "x", "model": 5})"}) {
        Client c(s->port);
        const auto r = c.request("POST", "/v1/chat/completions", body);
        EXPECT_EQ(r.status, 502u) << body;
        EXPECT_EQ(r.json()["error"]["type"], "proxy_error") << body;
    }
    Client c(s->port);
    EXPECT_EQ(c.request("POST", "/v1/chat/completions", "{}").json()["error"]["message"],
              "No LLM model configured or discoverable from the local LLM backend");
    EXPECT_TRUE(fake->requests_to("/v1/chat/completions").empty());
}

// A streamed reply is sent with status 200 even when the upstream can't be reached, so a failure
// can be reported only inside the body, as a final event of type proxy_error.
TEST_F(LlmProxy, StreamedChatFailuresEndWithOneErrorEvent) {
    const std::string event_prefix = "data: {\"error\": {\"message\": ";
    {
        auto s = start_server(down_url(), {{"LLM_MODEL", "mistral"}});
        const Streamed r = stream_post(s->port, "/v1/chat/completions", R"({"stream": true})");
        EXPECT_EQ(r.status, 200u);
        const std::string body = r.body();
        EXPECT_TRUE(body.starts_with(event_prefix)) << body;
        EXPECT_TRUE(body.ends_with(", \"type\": \"proxy_error\"}}\n\n")) << body;
        // The search starts at position 1 to pass over the prefix already matched at 0; finding no
        // second "data: " proves there is exactly one event.
        EXPECT_EQ(body.find("data: ", 1), std::string::npos) << body;
    }
    struct Row { const char* label; Json reply; std::string before_error; };
    // Bytes already received are passed on before the error event. For the cut stream that
    // includes the unfinished event, and the error event follows directly after it with no blank
    // line in between.
    const Row rows[] = {
        {"cut inside an event", Json::parse(R"({"chunks": ["data: {\"a\": 1}\n\n", "data: {\"b\""], "ending": "cut"})"),
         "data: {\"a\": 1}\n\ndata: {\"b\""},
        {"silent mid-stream", Json::parse(R"({"chunks": ["data: {\"a\": 1}\n\n"], "ending": "hang"})"), "data: {\"a\": 1}\n\n"},
    };
    for (const Row& row : rows) {
        auto fake = start_fake(with_route(models_script(), "POST /v1/chat/completions", row.reply));
        auto s = start_server(fake->url());
        // The number 1 asks for a stream just as true does, and so does the non-empty array [0]
        // further down.
        const Streamed r = stream_post(s->port, "/v1/chat/completions", R"({"stream": 1})");
        EXPECT_EQ(r.status, 200u) << row.label;
        const std::string body = r.body();
        EXPECT_TRUE(body.starts_with(row.before_error + event_prefix)) << row.label << ": " << body;
        EXPECT_TRUE(body.ends_with("\"type\": \"proxy_error\"}}\n\n")) << row.label << ": " << body;
    }
    // An upstream error status is streamed on as it is, under status 200.
    auto fake = start_fake(with_route(models_script(), "POST /v1/chat/completions",
                                      Json::parse(R"({"status": 404, "body": "{\"error\": \"no such model\"}"})")));
    auto s = start_server(fake->url());
    const Streamed r = stream_post(s->port, "/v1/chat/completions", R"({"stream": [0]})");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body(), "{\"error\": \"no such model\"}");
    // A false-like stream value asks for the whole answer.
    Client c(s->port);
    // Whole answers carry the upstream's own status, so the same 404 that was hidden under 200 in
    // the stream shows here.
    EXPECT_EQ(c.request("POST", "/v1/chat/completions", R"({"stream": 0})").status, 404u);
}

// Large events are split without loss: the pieces joined together must equal what the upstream
// sent.
TEST_F(LlmProxy, StreamedBlocksAreAtMost4096Bytes) {
    const std::string event = "data: " + std::string(10000, 'x') + "\n\n";
    auto fake = start_fake(with_route(models_script(), "POST /v1/chat/completions", Json{{"chunks", Json::array({event, event})}}));
    auto s = start_server(fake->url());
    const Streamed r = stream_post(s->port, "/v1/chat/completions", R"({"stream": true})");
    EXPECT_EQ(r.body(), event + event);
    // One event is 6 + 10000 + 2 = 10008 bytes and needs three blocks of at most 4096, so two
    // events give at least six pieces.
    EXPECT_GE(r.pieces.size(), 6u);
    for (const auto& [at, piece] : r.pieces) EXPECT_LE(piece.size(), 4096u);
}

// The proxy must notice that its client has gone and drop the upstream call, instead of reading
// the rest of the answer for nobody.
TEST_F(LlmProxy, ClientLeavingMidStreamClosesTheUpstreamConnection) {
    Json reply = Json::parse(R"({"pause_ms": 100})");
    // A hundred events with 100 ms pauses last about 10 s, far longer than the wait below, so a
    // close seen in time can't be the script simply running out.
    for (int i = 0; i < 100; ++i) reply["chunks"].push_back("data: {\"n\": " + std::to_string(i) + "}\n\n");
    auto fake = start_fake(with_route(models_script(), "POST /v1/chat/completions", reply));
    auto s = start_server(fake->url());
    // After one piece stream_post() returns, and its local client closes the connection as it is
    // destroyed.
    const Streamed r = stream_post(s->port, "/v1/chat/completions", R"({"stream": true})", 1);
    ASSERT_EQ(r.pieces.size(), 1u);
    const int connection = fake->requests_to("/v1/chat/completions").back()["connection"];
    bool closed = false;
    // Polls for up to 300 x 10 ms, about 3 s, because the proxy learns of the departure with some
    // delay.
    for (int i = 0; i < 300 && !closed; ++i) {
        const auto ids = fake->closed_connections();
        closed = std::find(ids.begin(), ids.end(), connection) != ids.end();
        if (!closed) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(closed);
}

// Three upstream identities are tried: a certificate the given CA vouches for, the same
// certificate under a host name it does not cover, and one from outside the trust store.
TEST_F(LlmProxy, TlsUpstreamIsVerifiedAgainstTheTrustStore) {
    const auto certs = orvane::testing::make_test_certificates(home() / "certs");
    Json routes = with_route(models_script(), "POST /v1/chat/completions", Json::parse(R"({"openai_chat": {"tokens": ["ok"]}})"));
    auto trusted = start_fake(routes, FakeLlm::Tls{certs.server_cert, certs.server_key});
    auto untrusted = start_fake(routes, FakeLlm::Tls{certs.untrusted_cert, certs.untrusted_key});

    auto good = start_server(trusted->url(), {{"SSL_CERT_FILE", certs.ca_cert.string()}});
    EXPECT_EQ(test::get(good->port, "/v1/models").json()["data"][0]["id"], "llama3");
    Client c(good->port);
    const auto whole = c.request("POST", "/v1/chat/completions", R"({"model": "llama3"})");
    EXPECT_EQ(whole.status, 200u);
    EXPECT_EQ(whole.json()["choices"][0]["message"]["content"], "ok");
    // The host name is checked too: localhost is on the certificate, 127.0.0.2 is not.
    auto other_name = start_server("https://127.0.0.2:" + std::to_string(trusted->port()), {{"SSL_CERT_FILE", certs.ca_cert.string()}, {"LLM_MODEL", "llama3"}});
    Client o(other_name->port);
    EXPECT_EQ(o.request("POST", "/v1/chat/completions", "{}").status, 502u);

    auto bad = start_server(untrusted->url(), {{"SSL_CERT_FILE", certs.ca_cert.string()}, {"LLM_MODEL", "llama3"}});
    Client b(bad->port);
    const auto refused = b.request("POST", "/v1/chat/completions", "{}");
    EXPECT_EQ(refused.status, 502u);
    EXPECT_EQ(refused.json()["error"]["type"], "proxy_error");
    EXPECT_EQ(test::get(bad->port, "/v1/models").json()["data"][0]["owned_by"], "quorvel-llm");
    const Streamed streamed = stream_post(bad->port, "/v1/chat/completions", R"({"stream": true})");
    EXPECT_TRUE(streamed.body().starts_with("data: {\"error\"")) << streamed.body();
    // Verification fails during the handshake, before any HTTP is written, so neither headers nor
    // chat text reach this upstream.
    EXPECT_TRUE(untrusted->requests().empty());
}

TEST_F(LlmProxy, PullReachesTheUpstreamPullRouteForEachBasePath) {
    struct Row { const char* base; const char* upstream; };
    // A trailing /v1 or /api is removed from the base path before /api/pull is added: "/proxy/v1"
    // becomes "/proxy" and then "/proxy/api/pull". Other path parts are kept.
    const Row rows[] = {{"", "/api/pull"}, {"/v1", "/api/pull"}, {"/api/", "/api/pull"},
                        {"/proxy/v1", "/proxy/api/pull"}, {"/proxy/api", "/proxy/api/pull"}, {"/proxy", "/proxy/api/pull"}};
    for (const Row& row : rows) {
        auto fake = start_fake(Json{{std::string("POST ") + row.upstream, Json::parse(R"({"body": "{\"status\":\"success\"}"})")}});
        auto s = start_server(fake->url(row.base));
        for (const char* route : {"/v1/models/pull", "/v1/v1/models/pull"}) {
            Client c(s->port);
            // The body carries padding around the name, a stream flag and an extra member, so the
            // forwarded copy shows what is dropped.
            const auto r = c.request("POST", route, R"({"model": "  llama3:8b ", "stream": true, "insecure": true})",
                                     {{"Authorization", "Bearer secret"}});
            EXPECT_EQ(r.status, 200u) << row.base;
            EXPECT_EQ(r.body, R"({"status":"success"})") << row.base;
        }
        const auto sent = fake->requests();
        // Two calls give exactly two upstream requests, so a pull does not look up the model list
        // first.
        ASSERT_EQ(sent.size(), 2u) << row.base;
        for (const Json& req : sent) {
            EXPECT_EQ(req["target"], row.upstream);
            // The body is built anew: the name is trimmed, stream is forced to false and
            // "insecure" is left out. The Authorization header, which chat calls do forward, is
            // withheld as well.
            EXPECT_EQ(req["body"], R"({"model": "llama3:8b", "stream": false})");
            EXPECT_EQ(header_of(req, "Authorization"), "<none>");
            EXPECT_EQ(header_of(req, "Accept"), "application/json");
            EXPECT_EQ(header_of(req, "Content-Type"), "application/json");
        }
    }
}

TEST_F(LlmProxy, PullRefusesBadBodiesAndReportsUpstreamFailures) {
    // The two replies are used in order, so the first pull that gets through receives the 500 and
    // the second one hangs. The refused bodies must not use up a reply.
    auto fake = start_fake(Json::parse(R"({"POST /api/pull": [{"status": 500, "json": {"error": "disk full"}}, {"hang": true}]})"));
    auto s = start_server(fake->url());
    // Text that does not parse is treated like an object without a model. A blank name and the
    // false-like values 0, null and [] also count as missing.
    for (const std::string body : {"", "not json", "{}", R"({"model": "   "})", R"({"model": 0})", R"({"model": null})", R"({"model": []})"}) {
        Client c(s->port);
        const auto r = c.request("POST", "/v1/models/pull", body);
        EXPECT_EQ(r.status, 400u) << body;
        EXPECT_EQ(r.json(), Json::parse(R"({"detail": "Missing model"})")) << body;
    }
    // Valid JSON that is not an object gets the server's own 500 and not the 400 above.
    for (const std::string body : {"[1]", "\"llama3\"", "null"}) {
        Client c(s->port);
        EXPECT_EQ(c.request("POST", "/v1/models/pull", body).status, 500u) << body;
    }
    EXPECT_TRUE(fake->requests().empty());

    Client c(s->port);
    // A non-zero number is accepted and forwarded as the string "5". The 500 here is the
    // upstream's, recognisable by its body.
    const auto passed = c.request("POST", "/v1/models/pull", R"({"model": 5})");
    EXPECT_EQ(passed.status, 500u);
    EXPECT_EQ(passed.body, R"({"error":"disk full"})");
    EXPECT_EQ(fake->requests().back()["body"], R"({"model": "5", "stream": false})");
    const auto silent = c.request("POST", "/v1/models/pull", R"({"model": "x"})");
    EXPECT_EQ(silent.status, 502u);
    EXPECT_NE(silent.json()["error"]["message"].get<std::string>().find("timed out"), std::string::npos);

    // A pull takes its model from the request, so no configured model is needed to get as far as
    // the connection failure.
    auto down = start_server(down_url());
    Client d(down->port);
    const auto refused = d.request("POST", "/v1/models/pull", R"({"model": "x"})");
    EXPECT_EQ(refused.status, 502u);
    EXPECT_EQ(refused.json()["error"]["type"], "proxy_error");
}

}  // namespace orvane::speech_server
