// Loading the voice bot: one manager, the fifteen routes in their order,
// bad input refused before any handler, and the answer of a route whose
// handler is not available yet.
#include "voicebot/voicebot_module.h"

#include "voicebot/route_handlers.h"
#include "voicebot/voicebot_manager.h"

#include "orvane/testing/isolated_home.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace orvane::voicebot {
namespace {

// A body each route's record accepts.
std::string valid_body(BodyRecord record) {
    // The bodies get past the record check, so that a 501 in the test below comes from the route
    // and not from a refused body. There is no default case, which lets a compiler warn about a
    // record kind that is missing here.
    switch (record) {
        case BodyRecord::none: return "";
        case BodyRecord::config:
        case BodyRecord::config_optional:
        case BodyRecord::tts_settings: return R"({"speechThreshold":400})";
        case BodyRecord::download: return R"({"modelId":"m"})";
        case BodyRecord::preview: return R"({"modelId":"m","speaker":"s"})";
        case BodyRecord::synthesize: return R"({"text":"Hallo"})";
        case BodyRecord::caldav_test: return R"({"caldavUrl":"u","caldavUser":"n","caldavPassword":"p"})";
    }
    return "";
}

// The route's handler is run directly, without a server or a socket. An HttpError becomes the
// response a client would get, so the tests compare a status in both cases. Other exceptions pass
// through and fail the test.
speech_server::Response call(const speech_server::VoiceBotModule& module, const char* method, const char* path, std::string body,
                      std::string query = "") {
    speech_server::Request req;
    req.method = method;
    req.path = path;
    req.body = std::move(body);
    req.query = std::move(query);
    try {
        // The match is used without a check, so method and path must name a registered route.
        return module.router.match(method, path).route->handler(req);
    } catch (const speech_server::HttpError& e) {
        return speech_server::error_response(e.status(), e.detail());
    }
}

TEST(VoiceBotModule, RegistersTheFifteenRoutesInOrderAndThoseWithoutAHandlerAnswer501) {
    speech_server::VoiceBotModule module = load_voice_bot_module();
    // This second set of handlers is not run. It serves to tell which routes have a handler of
    // their own.
    RouteHandlers handlers;
    add_tts_route_handlers(handlers);
    add_bot_route_handlers(handlers);
    ASSERT_NE(dynamic_cast<VoiceBotManager*>(module.manager.get()), nullptr);

    const auto& routes = module.router.routes();
    // The loop below uses one index for the routes and for the table, so a difference in length
    // has to end the test here.
    ASSERT_EQ(routes.size(), std::size(kVoiceBotRoutes));
    const std::pair<const char*, const char*> expected[] = {
        {"POST", "/start"},         {"POST", "/stop"},
        {"GET", "/status"},         {"POST", "/download_tts"},
        {"POST", "/tts/preview"},   {"POST", "/tts/synthesize"},
        {"POST", "/tts/voices"},    {"POST", "/tts/previews/prepare"},
        {"GET", "/tts/models"},     {"POST", "/tts/models"},
        {"POST", "/tts/library"},   {"POST", "/tts/previews/status"},
        {"POST", "/caldav/test"},   {"POST", "/caldav/sync"},
        {"GET", "/logs"},
    };
    for (std::size_t i = 0; i < routes.size(); ++i) {
        SCOPED_TRACE(routes[i].spec.path);
        EXPECT_EQ(routes[i].spec.method, expected[i].first);
        EXPECT_EQ(routes[i].spec.path, expected[i].second);
        ASSERT_TRUE(routes[i].handler);
        // Routes with a real handler are skipped because running them would do their work. The
        // skip comes after the checks on method, path and handler, which therefore cover the whole
        // list.
        if (handlers.contains(routes[i].spec.method + " " + routes[i].spec.path)) continue;
        speech_server::Request req;
        req.method = routes[i].spec.method;
        req.path = routes[i].spec.path;
        req.body = valid_body(kVoiceBotRoutes[i].body);
        const speech_server::Response res = routes[i].handler(req);
        EXPECT_EQ(res.status, 501u);
        EXPECT_EQ(nlohmann::json::parse(res.body), nlohmann::json({{"detail", kNotAvailableDetail}}));
    }
    // GET and POST share /tts/models.
    EXPECT_EQ(module.router.match("POST", "/tts/models").route, &routes[9]);
    // The addresses are compared, so the router has to return a pointer into its own list and not
    // a copy of the route.
    EXPECT_EQ(module.router.match("GET", "/tts/models").route, &routes[8]);
}

TEST(VoiceBotModule, BadInputIsRefusedWith422BeforeTheHandler) {
    const speech_server::VoiceBotModule module = load_voice_bot_module();
    using nlohmann::json;
    const auto detail = [](const speech_server::Response& r) { return json::parse(r.body)["detail"]; };

    // The number 400.0 is refused although its value is whole: an integer member does not take a
    // float. The single entry shows that the members left out are not reported.
    speech_server::Response r = call(module, "POST", "/start", R"({"speechThreshold":400.0})");
    EXPECT_EQ(r.status, 422u);
    EXPECT_EQ(detail(r)[0]["loc"], json({"body", "speechThreshold"}));
    EXPECT_EQ(detail(r).size(), 1u);

    // No body, text that is not JSON, and JSON that is not an object are each reported at the body
    // itself, since there is no member to name.
    for (const char* body : {"", "not json", "[1]"}) {
        r = call(module, "POST", "/tts/voices", body);
        EXPECT_EQ(r.status, 422u) << body;
        EXPECT_EQ(detail(r)[0]["loc"], json({"body"})) << body;
    }
    r = call(module, "POST", "/caldav/sync", "");
    EXPECT_EQ(r.status, 200u) << "an absent body reaches the handler";
    EXPECT_EQ(json::parse(r.body)["message"], "Kalender-Synchronisation ist nicht aktiviert.");
    // Being optional covers a body that is absent. One that is present is still checked against
    // the record.
    EXPECT_EQ(call(module, "POST", "/caldav/sync", R"({"ttsSpeed":2})").status, 422u);

    // Both errors come in one answer, the missing member first. The error inside config carries
    // the full path to it, so a client can tell which nested value was refused.
    r = call(module, "POST", "/tts/preview", R"({"modelId":"m","config":{"bargeInMinMs":79}})");
    EXPECT_EQ(r.status, 422u);
    EXPECT_EQ(detail(r)[0]["loc"], json({"body", "speaker"}));
    EXPECT_EQ(detail(r)[1]["loc"], json({"body", "config", "bargeInMinMs"}));

    // An accepted query reaches the handler (which refuses the model).
    for (const char* q : {"retry=TRUE", "retry=0", "retry=Yes", "retry=off", "x=1"}) {
        // Here 400 is the good result: it comes from the handler, while a refused query would give
        // 422. The last query, x=1, shows that an unknown name is ignored.
        EXPECT_EQ(call(module, "POST", "/tts/previews/prepare", R"({"ttsModel":"nobody/nothing"})", q).status, 400u)
            << q;
    }
    // Required keys and bounds of the speech-output routes.
    struct Refused {
        const char* path;
        const char* body;
        json loc;
    };
    // The rows cover a missing speaker, a body that names ttsModel where modelId is required, an
    // empty text that is present but too short, and a missing text next to a null config.
    for (const Refused& c : {Refused{"/tts/preview", R"({"modelId":"m"})", json({"body", "speaker"})},
                             Refused{"/download_tts", R"({"ttsModel":"m"})", json({"body", "modelId"})},
                             Refused{"/tts/library", R"({"ttsPreviewText":""})", json({"body", "ttsPreviewText"})},
                             Refused{"/tts/synthesize", R"({"config":null})", json({"body", "text"})}}) {
        // Just the first error is compared, so a row stays valid if its body has further errors
        // behind it.
        r = call(module, "POST", c.path, c.body);
        EXPECT_EQ(r.status, 422u) << c.path;
        EXPECT_EQ(detail(r)[0]["loc"], c.loc) << c.path;
    }

    // The body is valid here, so the error can come from the query alone, and its location starts
    // with query instead of body.
    r = call(module, "POST", "/tts/previews/prepare", "{}", "retry=maybe");
    EXPECT_EQ(r.status, 422u);
    EXPECT_EQ(detail(r)[0]["loc"], json({"query", "retry"}));
}

TEST(VoiceBotModule, StartUpHookRestoresTheLibraryAndWaitsForItsPreviews) {
    // The folder is declared before the manager, so it is removed after the manager has been
    // destroyed.
    const orvane::testing::TempDir folder;
    VoiceBotManagerOptions o;
    o.write_line = [](std::string_view) {};
    o.preview_directory = folder.path();
    // An empty model list keeps the result independent of the models installed on the machine
    // running the test.
    o.local_models = [](const tts::frontend::TtsSettings&) { return std::vector<LocalTtsModel>{}; };
    VoiceBotManager manager(o);
    // Restoring in an empty folder still leaves a library.json behind, so later code can count on
    // the file. With no model there is nothing to prepare, and the wait below must then report
    // success instead of running out.
    manager.restore_library();
    EXPECT_TRUE(std::filesystem::exists(folder / "library.json"));
    EXPECT_TRUE(manager.wait_for_previews());
}

TEST(VoiceBotModule, ManagerRecognisesCallAudioWithTheServersTranscription) {
    speech_server::AppOptions options;
    options.voice_bot_loader = [] { return load_voice_bot_module(); };
    const orvane::testing::TempDir folder;
    // The two folders are redirected into the temporary one. Other settings read as unset, so the
    // environment of the machine does not reach the server.
    speech_server::SpeechServerApp app(speech_server::load_server_config([&](const std::string& name) -> std::optional<std::string> {
        if (name == "MODEL_CACHE_DIR" || name == "BIN_DIR") return folder.path().string();
        return std::nullopt;
    }),
                                std::move(options));
    auto manager = std::dynamic_pointer_cast<VoiceBotManager>(app.voice_bot_manager());
    ASSERT_TRUE(manager) << app.voice_bot_error().value_or("");
    // The check is on the recognizer's type. No audio is transcribed, so the test needs no whisper
    // binary.
    EXPECT_TRUE(std::dynamic_pointer_cast<ServerSpeechRecognizer>(manager->recognizer()));
}

}  // namespace
}  // namespace orvane::voicebot
