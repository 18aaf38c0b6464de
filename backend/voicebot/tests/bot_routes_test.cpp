// The bot's control, status, log and calendar routes on one manager with a
// stand-in engine, model list and calendar service: the status record and
// its bot-state table, the start's refusal of an unknown model, stop twice,
// the log window, the calendar keys the sync copies, and polling while the
// bot starts and stops.
#include "voicebot/calendar_sync.h"
#include "voicebot/phrase_cache.h"
#include "voicebot/request_records.h"
#include "voicebot/route_handlers.h"
#include "voicebot/voicebot_manager.h"

#include "fake_tts_engines.h"

#include "orvane/testing/isolated_home.h"
#include "orvane/testing/loopback_server.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <thread>

namespace orvane::voicebot {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Taken from the frontend's own table, so the name counts as a supported model. The same string
// keys ttsModelPaths and the local model list, and all three have to agree for a start or a
// preview to find the model directory.
const std::string kSmall(tts::frontend::QWEN_MODELS[1]);

// Records the calendar requests; a sync can be held until released.
constexpr const char* kRefused = "SIP-Registrierung abgelehnt: 403 Forbidden";

// Hears nothing: every transcription comes back empty. The tests here end before a call is taken,
// so what matters is that the manager is handed a recognizer at all.
struct ReadyRecognizer : SpeechRecognizer {
    std::string transcribe_pcm16(std::string_view, int, const std::string&, const std::string&) override { return {}; }
};

// The requests are kept as they arrive, so a test can check what the routes made of a body and the
// configuration. One mutex guards hold and both lists. The one condition variable serves both
// directions: a request has arrived, and the hold has been lifted.
struct RecordingSyncPort : CalendarSyncPort {
    calendar::SyncResult sync_appointments(const calendar::SyncRequest& request, const calendar::CalendarLog&) override {
        std::unique_lock guard(lock);
        // Recorded before the wait, so a test can see that the sync has reached the port while it
        // is still held there.
        syncs.push_back(request);
        changed.notify_all();
        // With hold false the predicate is true at once and nothing blocks. While it waits the
        // mutex is free, so the test can read syncs and clear hold.
        changed.wait(guard, [&] { return !hold; });
        return {true, "2 Termine synchronisiert"};
    }
    // Answers a refusal with a fixed message. The tests can then tell that the port's own text
    // reaches the page, and that a failed connection is still an ordinary 200 answer.
    calendar::SyncResult test_connection(const calendar::ConnectionTestRequest& request) override {
        std::lock_guard guard(lock);
        tests.push_back(request);
        return {false, "Anmeldung fehlgeschlagen"};
    }
    std::mutex lock;
    std::condition_variable changed;
    bool hold = false;
    std::vector<calendar::SyncRequest> syncs;
    std::vector<calendar::ConnectionTestRequest> tests;
};

// Runs the route handlers on a real manager without an HTTP server: the tests look a handler up by
// method and path and call it directly. Engine, recognizer, calendar, model list and phone are
// replaced through the manager's options, and files stay under the isolated home.
class BotRoutes : public orvane::testing::IsolatedHomeTest {
protected:
    void SetUp() override {
        // Comes first because the paths below are built from home().
        IsolatedHomeTest::SetUp();
        fs::create_directories(home() / "small");
        // The temporary stream closes at the end of the statement, so the file is complete on disk
        // before the manager is built.
        std::ofstream(home() / "small" / "config.json") << R"({"tts_model_type": "custom_voice"})";
        // Sixty-four filler bytes are enough: load_streaming below hands out the fake engine
        // without reading the weights.
        std::ofstream(home() / "small" / "model.safetensors") << std::string(64, 'w');
        VoiceBotManagerOptions o;
        // Discards the written lines; the tests read the log through manager->logs() and the logs
        // route.
        o.write_line = [](std::string_view) {};
        o.preview_directory = home() / "previews";
        // Shared with the fixture, so a test can hold a sync and read the recorded requests after
        // the manager has used the port.
        o.calendar_sync_port = calendar;
        // The platform answers are fixed, streaming available and no GPU of either kind, so the
        // choice of engine does not depend on the machine running the tests.
        o.tts_platform.streaming_available = [] { return true; };
        o.tts_platform.cuda_available = [] { return false; };
        o.tts_platform.cuda_bf16_supported = [] { return false; };
        o.tts_platform.mps_available = [] { return false; };
        o.tts_platform.tts_backend = [] { return std::optional<std::string>(); };
        // Each load gets the same engine object, so a hook a test sets on engine before the start
        // also holds for the engine the manager loads.
        o.tts_loader.load_streaming = [this](const std::string&) -> std::shared_ptr<StreamingTtsEngine> { return engine; };
        o.local_models = [](const tts::frontend::TtsSettings&) {
            return std::vector<LocalTtsModel>{{kSmall, true, "qwen", std::nullopt, std::nullopt}};
        };
        // The order matters to the preview test: the selected voice moves to the front and the
        // others keep this order.
        o.tts_voices = [](const tts::frontend::TtsSettings&) { return std::vector<std::string>{"serena", "ryan", "vivian"}; };
        // The start's later steps stand in; the PBX refuses the account, so
        // a start ends in the error state after its phrases are recorded.
        o.recognizer = std::make_shared<ReadyRecognizer>();
        o.sip_worker.ensure_db = [](const std::string&) {};
        // A held check stands for a server that does not answer and a
        // check that does not see the stop.
        o.sip_worker.check_llm = [this](std::stop_token) { check_held.wait(); };
        o.sip_worker.enable_wideband = [] {};
        o.sip_worker.make_phone = [](const telephony::SipAccount&, telephony::SipPhone::IncomingCall,
                                     telephony::SipPhone::OnLog) -> std::shared_ptr<BotPhone> {
            // The refusal's text is what the tests later expect as the manager's error message,
            // which marks a start that got through all the earlier steps.
            throw telephony::SipRegistrationError(kRefused);
        };
        manager = std::make_unique<VoiceBotManager>(o);
        // Fills the table with keys such as "GET /status". A handler takes the manager as an
        // argument, so one table can serve a second manager too.
        add_bot_route_handlers(handlers);
    }
    // The manager goes first, while the home directory and the fixture members that its callbacks
    // reach through `this` still exist.
    void TearDown() override {
        manager.reset();
        IsolatedHomeTest::TearDown();
    }

    // Lets whatever the handler throws reach the test, which is how refusals with 400 and 409 are
    // checked. A key that was not registered throws std::out_of_range from at().
    speech_server::Response call(const std::string& key, std::string body = "") {
        speech_server::Request req;
        req.body = std::move(body);
        return handlers.at(key)(*manager, req);
    }
    // For requests that should answer 200. The body is parsed into ordered JSON, so a later dump()
    // keeps the order of the keys and comparing dumps checks the order as well as the values.
    Json answer(const std::string& key, std::string body = "") {
        const speech_server::Response r = call(key, std::move(body));
        EXPECT_EQ(r.status, 200u) << key;
        return Json::parse(r.body);
    }
    // A configuration the start accepts. The texts cover the cases of the phrase cache: waitText
    // has blanks around it that must be kept, and thinkText is nothing but blanks and gets no
    // phrase.
    Json bot_config(const std::string& model = kSmall) const {
        return Json{{"ttsModel", model},
                    {"ttsModelPaths", {{kSmall, (home() / "small").string()}}},
                    {"ttsSpeaker", "serena"},
                    {"greetingText", "Guten Tag"},
                    {"waitText", " Einen Moment bitte. "},
                    {"thinkText", "   "},
                    {"successText", "Gebucht."}};
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        // The marker "] [VoiceBot] " is 13 characters long, so this cuts off everything up to and
        // including it and leaves the bare message. It relies on the marker being in every line.
        for (const std::string& l : manager->logs()) out.push_back(l.substr(l.find("] [VoiceBot] ") + 13));
        return out;
    }
    // Asks again every 5 ms for up to 20 s. It returns false instead of failing, so the caller
    // decides with ASSERT or EXPECT. A condition that already holds returns without sleeping.
    bool wait_until(const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    // Has to be declared before check_held, whose initializer uses it: members are initialized in
    // the order of declaration.
    std::promise<void> check_release;
    // Ready from the beginning, so the LLM check passes at once. A test that wants the check to
    // hang assigns a future of its own before it starts the bot.
    std::shared_future<void> check_held = [this] {
        auto f = check_release.get_future().share();
        check_release.set_value();
        return f;
    }();
    std::shared_ptr<RecordingSyncPort> calendar = std::make_shared<RecordingSyncPort>();
    std::shared_ptr<testing::FakeStreamingEngine> engine = std::make_shared<testing::FakeStreamingEngine>();
    std::unique_ptr<VoiceBotManager> manager;
    RouteHandlers handlers;
};

TEST_F(BotRoutes, StatusRightAfterLoadHoldsEveryDefaultInOrder) {
    const Json status = answer("GET /status");
    const Json expected = {{"status", "stopped"},
                           {"is_running", false},
                           {"error_message", ""},
                           {"is_downloading_tts", false},
                           {"download_progress", ""},
                           {"download_error", ""},
                           {"audio_debug", {{"phase", "idle"}}},
                           {"tts_previews", Json::array()},
                           {"tts_preview_config", Json::object()},
                           {"tts_library", manager->library_status()}};
    // Compared as text, so a key that moved, was added or went missing fails just like a wrong
    // value.
    EXPECT_EQ(status.dump(), expected.dump());
    EXPECT_EQ(answer("GET /logs").dump(), R"({"logs":[]})");
}

// Sets the flags and the message directly, with no worker involved, to check the order of
// precedence: starting beats running, running beats an error message, and stopped is what remains.
TEST_F(BotRoutes, BotStateFollowsTheFlagsFirstMatchWins) {
    struct Case {
        bool starting, running;
        const char* error;
        const char* state;
    };
    for (const Case c : {Case{true, false, "x", "starting"}, Case{true, true, "", "starting"},
                         Case{false, true, "x", "running"}, Case{false, false, "x", "error"},
                         Case{false, false, "", "stopped"}}) {
        manager->is_starting.store(c.starting);
        manager->is_running.store(c.running);
        manager->set_error_message(c.error);
        const Json s = answer("GET /status");
        EXPECT_EQ(s["status"], c.state) << c.starting << c.running << c.error;
        // The flag and the message are reported as they are, whatever the derived state: the first
        // case reads "starting" and still carries the error "x".
        EXPECT_EQ(s["is_running"], c.running);
        EXPECT_EQ(s["error_message"], c.error);
    }
}

TEST_F(BotRoutes, PreviewStatesFollowTheLatestPreparationWithFourConfigKeys) {
    VoiceBotConfigModel c;
    c.ttsModel = kSmall;
    c.ttsSpeaker = "ryan";
    c.ttsModelPaths[kSmall] = (home() / "small").string();
    // The status is asked for right away, without waiting for any audio: the entries for all
    // voices must be listed as soon as the preparation has been accepted.
    manager->prepare_previews(c);
    const Json s = answer("GET /status");
    // ASSERT, because the lines below index into the array.
    ASSERT_EQ(s["tts_previews"].size(), 3u);
    EXPECT_EQ(s["tts_previews"][0]["speaker"], "ryan");  // the selected voice first
    EXPECT_EQ(s["tts_previews"][1]["speaker"], "serena");
    EXPECT_EQ(s["tts_previews"][2]["speaker"], "vivian");
    // ttsSpeaker was set but is not among the four keys. ttsProvider and sttLanguage were not set
    // above, so their defaults are expected.
    const Json expected = {{"ttsModel", kSmall},
                           {"ttsModelPaths", {{kSmall, (home() / "small").string()}}},
                           {"ttsProvider", "qwen"},
                           {"sttLanguage", "de"}};
    EXPECT_EQ(s["tts_preview_config"].dump(), expected.dump());
}

TEST_F(BotRoutes, LogsAnswerTheNewest500OldestFirst) {
    // One line more than the window holds: of 1 to 501 the first drops out, which leaves 2 to 501.
    for (int i = 1; i <= 501; ++i) manager->add_log("Zeile " + std::to_string(i));
    const Json logs = answer("GET /logs")["logs"];
    ASSERT_EQ(logs.size(), 500u);
    // The marker is part of the comparison, so a line ending in "Zeile 12" or "Zeile 502" could
    // not pass for "Zeile 2".
    EXPECT_TRUE(logs.front().get<std::string>().ends_with("] [VoiceBot] Zeile 2"));
    EXPECT_TRUE(logs.back().get<std::string>().ends_with("] [VoiceBot] Zeile 501"));
}

TEST_F(BotRoutes, StartWithAnUnknownModelIsRefusedWith400AndChangesNothing) {
    // An old error is in place beforehand, to show that a refused start neither clears nor
    // replaces it.
    manager->set_error_message("alt");
    try {
        call("POST /start", bot_config("kein/modell").dump());
        FAIL() << "no refusal";
    } catch (const speech_server::HttpError& e) {
        EXPECT_EQ(e.status(), 400u);
        EXPECT_EQ(e.detail(), "Kein unterstuetztes TTS-Modell.");
    }
    // Comes from the old message: the bot is neither starting nor running, so a message that is
    // not empty gives the error state.
    EXPECT_EQ(answer("GET /status")["status"], "error");
    EXPECT_EQ(manager->error_message(), "alt");
    EXPECT_EQ(manager->config()->ttsModel, VoiceBotConfigModel().ttsModel);
    EXPECT_EQ(lines(), std::vector<std::string>{"Start abgelehnt: Kein unterstuetztes TTS-Modell."});
}

// A stop answers before the worker has ended. Until it has, a new start must be refused with 409,
// not answered as "starting" with no run behind it.
TEST_F(BotRoutes, AStartWhileTheLastStopStillFinishesAnswersWhyAndAStartAfterItRuns) {
    // If an assertion ends the test early, destroying this promise makes the future ready as well,
    // so a worker held in the check still gets free.
    std::promise<void> release;
    // Must be assigned before the start, because the worker reads check_held when it reaches the
    // check.
    check_held = release.get_future().share();
    EXPECT_EQ(answer("POST /start", bot_config().dump()).dump(), R"({"status":"starting"})");
    // This log line shows that the worker is under way, so the stop below meets a real run and not
    // one that has yet to begin.
    ASSERT_TRUE(wait_until([&] {
        const auto l = lines();
        return std::find(l.begin(), l.end(), "[DEBUG] Termin-Datenbank (SQLite) erfolgreich initialisiert.") != l.end();
    }));
    EXPECT_EQ(answer("POST /stop").dump(), R"({"status":"stopped"})");
    try {
        call("POST /start", bot_config().dump());
        FAIL() << "a start that cannot begin answered as taken";
    } catch (const speech_server::HttpError& e) {
        EXPECT_EQ(e.status(), 409u);
        EXPECT_EQ(e.detail(), kPreviousStopFinishing);
    }
    EXPECT_EQ(lines().back(), std::string("Start abgelehnt: ") + kPreviousStopFinishing);
    // The refusal goes to the caller and the log but is not kept as the bot's error, otherwise the
    // state would be "error" here.
    EXPECT_EQ(answer("GET /status")["status"], "stopped");
    // The shared future stays ready from now on, so the check of the second start passes without
    // waiting.
    release.set_value();
    ASSERT_TRUE(wait_until([&] { return !manager->worker_alive(); }));
    EXPECT_EQ(answer("POST /start", bot_config().dump()).dump(), R"({"status":"starting"})");
    // The run goes all the way, to the PBX that refuses the account.
    EXPECT_TRUE(wait_until([&] { return manager->error_message() == kRefused; })) << manager->error_message();
}

TEST_F(BotRoutes, StopWhileStoppedAnswersStoppedAndLogsNothing) {
    EXPECT_EQ(answer("POST /stop").dump(), R"({"status":"stopped"})");
    EXPECT_EQ(answer("POST /stop").dump(), R"({"status":"stopped"})");
    EXPECT_TRUE(manager->logs().empty());
}

TEST_F(BotRoutes, StartPrecachesThePhrasesBeforeTheLineAndStopTwiceAnswersStopped) {
    // The previews are held until the checks of the starting state are done.
    std::promise<void> release;
    // The hook keeps its own copy of the shared future, so it does not depend on this local
    // variable.
    std::shared_future<void> released = release.get_future().share();
    engine->during = [released] { released.wait(); };
    EXPECT_EQ(answer("POST /start", bot_config().dump()).dump(), R"({"status":"starting"})");
    EXPECT_EQ(answer("GET /status")["status"], "starting");
    // A second start while starting changes nothing.
    Json other = bot_config();
    other["greetingText"] = "Anders";
    EXPECT_EQ(answer("POST /start", other.dump()).dump(), R"({"status":"starting"})");
    // An unknown model is not even looked at while a start is under way.
    EXPECT_EQ(answer("POST /start", bot_config("kein/modell").dump()).dump(), R"({"status":"starting"})");
    // Both later starts answered "starting", yet the first configuration stands: neither the other
    // greeting nor the unknown model was taken over.
    EXPECT_EQ(manager->config()->greetingText, "Guten Tag");
    release.set_value();
    ASSERT_TRUE(wait_until([&] { return answer("GET /status")["status"] != "starting"; }));
    const Json s = answer("GET /status");
    EXPECT_EQ(s["status"], "error");
    EXPECT_EQ(s["error_message"], kRefused);

    // Three texts are not blank: six phrase files, all at both rates.
    for (const char* text : {"Guten Tag", " Einen Moment bitte. ", "Gebucht."}) {
        for (const int rate : kPhraseRates) {
            // The path is asked for with the text exactly as configured, outer blanks included, so
            // it has to be the same text the start recorded under.
            const fs::path p = manager->phrase_cache().cache_file_path(text, rate);
            // A missing file counts as size 0, so it fails the check with the text and rate named
            // instead of throwing from file_size.
            EXPECT_GT(fs::exists(p) ? fs::file_size(p) : 0u, 0u) << text << " " << rate;
        }
    }
    const auto all = lines();
    const auto precache = std::find(all.begin(), all.end(), "[DEBUG] Berechne und puffere Begrüßungstexte vorab...");
    ASSERT_NE(precache, all.end());
    EXPECT_EQ(all.front(), "Initialisiere Voice-Bot als SIP-Nebenstelle (FritzBox/Asterisk/OpenScape)...");

    // In the error state the bot is neither running nor starting.
    const std::size_t before = manager->logs().size();
    EXPECT_EQ(answer("POST /stop").dump(), R"({"status":"stopped"})");
    // A stop in the error state adds no log line, and the error stays visible in the status
    // afterwards.
    EXPECT_EQ(manager->logs().size(), before);
    EXPECT_EQ(answer("GET /status")["status"], "error");
}

TEST_F(BotRoutes, StopWhileStartingEndsTheStartWithoutAnError) {
    // The previews are held, so the start is still waiting for them.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    engine->during = [released] { released.wait(); };
    answer("POST /start", bot_config().dump());
    EXPECT_EQ(answer("POST /stop").dump(), R"({"status":"stopped"})");
    // Released after the stop has been answered, so the worker comes out of its wait with the stop
    // already requested.
    release.set_value();
    ASSERT_TRUE(wait_until([&] {
        const auto all = lines();
        return std::find(all.begin(), all.end(), "Voice-Bot gestoppt.") != all.end();
    }));
    std::this_thread::sleep_for(50ms);  // the worker has seen the stop
    const Json s = answer("GET /status");
    EXPECT_EQ(s["status"], "stopped");
    // A start that had gone on regardless would have reached the refusing phone and left its
    // message here.
    EXPECT_EQ(s["error_message"], "");
    EXPECT_FALSE(s["is_running"].get<bool>());
    const auto all = lines();
    EXPECT_NE(std::find(all.begin(), all.end(), "Voice-Bot gestoppt."), all.end());
}

TEST_F(BotRoutes, CaldavTestTakesProviderAndOutlookKeysFromTheConfiguration) {
    // Used just to put the Outlook keys into the configuration. The sync itself is off, but the
    // keys are assigned all the same.
    answer("POST /caldav/sync", Json{{"calendarProvider", "outlook"},
                                     {"outlookClientId", "app"},
                                     {"outlookTenantId", "praxis"},
                                     {"outlookClientSecret", "geheim"}}
                                    .dump());
    // Leaves out the provider and the Outlook keys, which must then come from the configuration.
    // The null calendar name has to arrive as an empty text.
    const Json r = answer("POST /caldav/test", Json{{"caldavUrl", "http://127.0.0.1:1/dav"},
                                                    {"caldavUser", "anna"},
                                                    {"caldavPassword", "pw"},
                                                    {"caldavCalendarName", nullptr}}
                                                   .dump());
    EXPECT_EQ(r.dump(), R"({"success":false,"message":"Anmeldung fehlgeschlagen"})");
    ASSERT_EQ(calendar->tests.size(), 1u);
    // Refers into the vector, which may move when the next request is added, so it must not be
    // used after the second call below.
    const calendar::ConnectionTestRequest& t = calendar->tests[0];
    EXPECT_EQ(t.provider, "outlook");
    EXPECT_EQ(t.url, "http://127.0.0.1:1/dav");
    EXPECT_EQ(t.user, "anna");
    EXPECT_EQ(t.password, "pw");
    EXPECT_EQ(t.calendar_name, "");
    EXPECT_EQ(t.outlook_client_id, "app");
    EXPECT_EQ(t.outlook_tenant_id, "praxis");
    EXPECT_EQ(t.outlook_client_secret, "geheim");

    // The calendar as the page shows it wins over the configuration.
    answer("POST /caldav/test", Json{{"calendarProvider", "caldav"},
                                     {"caldavUrl", "http://127.0.0.1:1/dav"},
                                     {"caldavUser", "anna"},
                                     {"caldavPassword", " pw "},
                                     {"caldavCalendarName", "Praxis"},
                                     {"outlookClientId", "andere"},
                                     {"outlookTenantId", "common"},
                                     {"outlookClientSecret", " neu "}}
                                    .dump());
    ASSERT_EQ(calendar->tests.size(), 2u);
    const calendar::ConnectionTestRequest& shown = calendar->tests[1];
    EXPECT_EQ(shown.provider, "caldav");
    // The blanks around passwords and secrets survive: they may belong to the secret, so nothing
    // is trimmed.
    EXPECT_EQ(shown.password, " pw ");
    EXPECT_EQ(shown.calendar_name, "Praxis");
    EXPECT_EQ(shown.outlook_client_id, "andere");
    EXPECT_EQ(shown.outlook_tenant_id, "common");
    EXPECT_EQ(shown.outlook_client_secret, " neu ");
    EXPECT_EQ(manager->config()->calendarProvider, "outlook") << "a test changes no configuration";

    // A provider that is no text is refused like any other wrongly typed key.
    EXPECT_THROW(call("POST /caldav/test", Json{{"caldavUrl", ""},
                                                {"caldavUser", ""},
                                                {"caldavPassword", ""},
                                                {"calendarProvider", 3}}
                                               .dump()),
                 RecordValidationError);
}

// Outlook chosen on the page while the running configuration says CalDAV:
// the token request reaches the Graph stand-in.
TEST_F(BotRoutes, CaldavTestOfAnUnsavedOutlookChoiceAsksGraphForAToken) {
    const std::uint16_t port = orvane::testing::free_loopback_port();
    orvane::testing::LoopbackServer graph({orvane::testing::built_program("fake-graph").string(), "--port",
                                           std::to_string(port)},
                                          port, home() / "fake-graph.log");
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    calendar::SyncRuntime runtime;
    // Both addresses lead to the one local server, so whichever of them a request uses, it ends up
    // in the same record.
    runtime.graph = {base, base};
    VoiceBotManagerOptions o;
    o.write_line = [](std::string_view) {};
    // The real port this time, not the recorder, so an HTTP request actually goes out.
    o.calendar_sync_port = std::make_shared<SyncServicePort>(runtime);
    VoiceBotManager other(o);
    // Makes sure the configuration says CalDAV, so that Outlook can come from the request body
    // alone.
    ASSERT_EQ(other.config()->calendarProvider, "caldav");
    speech_server::Request req;
    req.body = Json{{"calendarProvider", "outlook"},
                    {"caldavUrl", ""},
                    {"caldavUser", "praxis@example.org"},
                    {"caldavPassword", ""},
                    {"caldavCalendarName", ""},
                    {"outlookClientId", "fake-client"},
                    {"outlookTenantId", "praxis"},
                    {"outlookClientSecret", "fake-secret"}}
                   .dump();
    const speech_server::Response r = handlers.at("POST /caldav/test")(other, req);
    EXPECT_EQ(Json::parse(r.body)["success"], true) << r.body;
    calendar::HttpSession http;
    const Json seen = Json::parse(http.request("GET", base + "/_fake/requests", {}).body);
    ASSERT_FALSE(seen.empty());
    // The tenant from the body, "praxis", forms the first part of the token path, which proves
    // that the page's values were used.
    EXPECT_EQ(seen.at(0)["target"], "/praxis/oauth2/v2.0/token");
}

TEST_F(BotRoutes, CaldavSyncCopiesTheElevenKeysAndRefusesWhenOffOrBusy) {
    const auto before = manager->config();
    EXPECT_EQ(answer("POST /caldav/sync").dump(),
              R"({"success":false,"message":"Kalender-Synchronisation ist nicht aktiviert."})");
    EXPECT_EQ(manager->config(), before) << "no body: nothing assigned";

    // Thirteen keys, of which eleven are copied. The interval and the greeting are the two that
    // must be left out, so they carry values that differ from the defaults checked below.
    const Json body = {{"enableCaldav", true},
                       {"calendarProvider", "caldav"},
                       {"caldavUrl", "http://127.0.0.1:9/dav/"},
                       {"caldavUser", "praxis"},
                       {"caldavPassword", "pw"},
                       {"caldavCalendarName", "Termine"},
                       {"appointmentDbPath", (home() / "termine.db").string()},
                       {"appointmentBackupPath", (home() / "backup").string()},
                       {"outlookClientId", "a"},
                       {"outlookTenantId", "b"},
                       {"outlookClientSecret", "c"},
                       {"caldavSyncIntervalMinutes", 60},
                       {"greetingText", "nicht kopiert"}};
    // Set before the other thread exists, so no lock is needed yet.
    calendar->hold = true;
    // Needs a thread of its own, since the call does not return while the port holds the sync.
    auto first = std::async(std::launch::async, [&] { return answer("POST /caldav/sync", body.dump()); });
    {
        std::unique_lock guard(calendar->lock);
        // Waits until the first sync is inside the port. Without this the second request could
        // come first and be the one that is held.
        ASSERT_TRUE(calendar->changed.wait_for(guard, 20s, [&] { return !calendar->syncs.empty(); }));
    }
    Json busy_body = body;
    busy_body["caldavUser"] = "zweiter";
    EXPECT_EQ(answer("POST /caldav/sync", busy_body.dump()).dump(),
              R"({"success":false,"message":"Synchronisation läuft bereits im Hintergrund."})");
    // The keys are assigned before the busy check, so a refused request still changes the
    // configuration.
    EXPECT_EQ(manager->config()->caldavUser, "zweiter") << "assigned all the same";
    {
        // Changed under the lock, so the waiting sync cannot test hold and then miss the
        // notification between its test and its sleep.
        std::lock_guard guard(calendar->lock);
        calendar->hold = false;
    }
    calendar->changed.notify_all();
    // Also waits for the thread to end, so syncs can be read without the lock from here on.
    EXPECT_EQ(first.get().dump(), R"({"success":true,"message":"2 Termine synchronisiert"})");

    const calendar::SyncRequest& run = calendar->syncs.at(0);
    EXPECT_EQ(run.url, "http://127.0.0.1:9/dav/");
    // Still "praxis" although the configuration has said "zweiter" in the meantime: a running sync
    // works with the values it was started with.
    EXPECT_EQ(run.user, "praxis");
    EXPECT_EQ(run.calendar_name, "Termine");
    EXPECT_EQ(run.db_path, (home() / "termine.db").string());
    EXPECT_EQ(run.backup_dir, (home() / "backup").string());
    EXPECT_EQ(run.outlook_client_secret, "c");
    const auto now = manager->config();
    // The default, not the 60 from the body.
    EXPECT_EQ(now->caldavSyncIntervalMinutes, 15);
    EXPECT_EQ(now->greetingText, "");
    EXPECT_EQ(now->outlookTenantId, "b");

    // Switched off by a body: the key is assigned and the sync refused.
    Json off = body;
    off["enableCaldav"] = false;
    EXPECT_EQ(answer("POST /caldav/sync", off.dump())["message"], "Kalender-Synchronisation ist nicht aktiviert.");
    EXPECT_FALSE(manager->config()->enableCaldav);
    // Neither the busy request nor the switched-off one reached the port.
    EXPECT_EQ(calendar->syncs.size(), 1u);
}

// Under ThreadSanitizer this is the check that the status and log readers
// never race the bot's start, worker and stop.
TEST_F(BotRoutes, PollingFromEightThreadsThroughStartStopCycles) {
    std::atomic<bool> done{false};
    std::atomic<int> polls{0};
    std::vector<std::thread> pollers;
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop goes on changing it; the flag and the counter
        // are shared by reference and atomic.
        pollers.emplace_back([&, t] {
            while (!done.load()) {
                const Json r = answer(t % 2 ? "GET /status" : "GET /logs");
                // Odd threads read the status with its ten keys, even ones the logs with their
                // single key, so a half-built answer would show in the count.
                EXPECT_EQ(r.size(), t % 2 ? 10u : 1u);
                ++polls;
            }
        });
    }
    for (int i = 0; i < 50; ++i) {
        // A start is taken once the last run's worker has ended; until then
        // it is refused with 409.
        ASSERT_TRUE(wait_until([&] {
            try {
                answer("POST /start", bot_config().dump());
            } catch (const speech_server::HttpError& e) {
                EXPECT_EQ(e.status(), 409u);
            }
            // A refused start leaves the flag down, so the attempt is repeated 5 ms later; once a
            // start is taken the flag is up and the round goes on.
            return manager->is_starting.load();
        }));
        answer("POST /stop");
        // Writes a new configuration in every round, while the pollers are reading.
        answer("POST /caldav/sync", Json{{"caldavUser", "u" + std::to_string(i)}}.dump());
    }
    done.store(true);
    // Joined before the log is evaluated and before the locals that the threads refer to go away.
    for (auto& p : pollers) p.join();
    EXPECT_GT(polls.load(), 8);
    const auto all = lines();
    // One line for each of the 50 rounds: no stop was lost and none was logged twice.
    EXPECT_EQ(std::count(all.begin(), all.end(), "Voice-Bot gestoppt."), 50);
}

}  // namespace
}  // namespace orvane::voicebot
