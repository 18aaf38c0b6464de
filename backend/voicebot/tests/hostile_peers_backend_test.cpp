// A real backend against peers that misbehave: a language-model server whose
// model list never ends, trickles in or never comes while the bot starts, a
// CalDAV server whose answer is 60 MiB of markup or one giant calendar
// object, and a preview file deleted after a restart. Each time the process
// lives, stays within its memory bound, answers the app's routes and then
// serves an honest peer as always.
#include "app_routes_polls.h"
#include "peer_backend_rig.h"

#include "radicale_server.h"
#include "orvane/testing/fake_llm.h"
#include "orvane/testing/files.h"

#include <ctime>

namespace orvane::voicebot {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using orvane::testing::RoutePolls;
using testing::expect_app_routes_answered;

// The one model listed here is the one bot_config() asks for, so a model check against this answer
// passes.
const Json kHonestTags = {{"json", {{"models", Json::array({{{"name", "qwen2.5:7b"}}})}}}};

// The hostile behaviour comes from the routes each test sets at fake-llm; the backend is one
// process for the whole test. Whatever a bad answer leaves behind in it would therefore show when
// the honest peer follows.
class HostilePeers : public testing::PeerBackendTest {
protected:
    void SetUp() override {
        PeerBackendTest::SetUp();
        // fake-llm has to be up before the backend, whose environment takes its address.
        llm = std::make_unique<orvane::testing::FakeLlm>(home() / "fake-llm");
        llm->set_routes(Json{{"GET /api/tags", kHonestTags}});
        // The speech server's own language-model routes ask fake-llm too.
        ASSERT_NO_FATAL_FAILURE(start_backend({{"LLM_BASE_URL", llm->url()}}));
    }
    // The backend goes first, so it never runs on with its language-model server gone.
    void TearDown() override {
        backend.reset();
        llm.reset();
        PeerBackendTest::TearDown();
    }
    // The bot's configuration: the language model at fake-llm, no phrases
    // to synthesise, and a voice the engine does not offer, so that a run
    // whose model check passes ends right after it, before the phone.
    nlohmann::json bot_config() const {
        // The voice "niemand" is what expect_check_passed() looks for in the error message, so the
        // two must change together.
        return {{"llmUrl", llm->url()},
                {"llmModel", "qwen2.5:7b"},
                {"ttsSpeaker", "niemand"},
                {"sipHost", "127.0.0.1"},
                {"sipPort", orvane::testing::free_loopback_port()},
                {"appointmentDbPath", (home() / "termine.db").string()},
                {"greetingText", ""},
                {"waitText", ""},
                {"thinkText", ""},
                {"successText", ""}};
    }
    // A fatal failure here leaves only this helper, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    void stop_bot() const {
        ASSERT_EQ(post("/api/voicebot/stop", Json::object()).first, 200);
        EXPECT_EQ(status()["status"], "stopped");
    }
    // A run whose model check passed goes on and ends at the voice.
    void expect_check_passed() const {
        // A failed model check ends in "error" too, so the status alone proves nothing. The log
        // line shows that the model was found, and the message shows that the run got as far as
        // the voice. rfind from position 0 tests for a prefix, as further text may follow it.
        EXPECT_TRUE(wait_for([&] { return status()["status"] == "error"; }, 30s)) << bot_log();
        EXPECT_TRUE(bot_logged("Ollama-Modell qwen2.5:7b verfügbar.")) << bot_log();
        EXPECT_EQ(status()["error_message"].get<std::string>().rfind("Ungültige TTS-Stimme 'niemand'", 0), 0u) << bot_log();
    }
    std::unique_ptr<orvane::testing::FakeLlm> llm;
};

// The two cases need different bounds. The endless answer comes fast and runs into the 4 MiB size
// limit. The trickling one brings about 60 bytes in 30 s, far from that limit and never idle for
// long, so only the limit on the total time can end it.
TEST_F(HostilePeers, AModelListThatNeverEndsOrTricklesEndsTheStartAtItsBound) {
    struct Case {
        const char* name;
        Json reply;
        std::string error;  // what the status then shows
    } cases[] = {
        {"endless", {{"status", 200}, {"endless", true}}, "/api/tags ist größer als 4 MiB; abgebrochen."},
        // A byte every half second: never idle for the 10 s limit.
        {"trickling", {{"status", 200}, {"endless", {{"text", " "}, {"pause_ms", 500}}}}, "/api/tags dauerte länger als 30 s; abgebrochen."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        llm->set_routes(Json{{"GET /api/tags", c.reply}});
        // VmHWM is the peak of resident memory and never falls. The difference taken later counts
        // only what goes beyond all earlier peaks, so the second case is measured on top of the
        // first.
        const long hwm_before = hwm_kib();
        const auto started = std::chrono::steady_clock::now();
        {
            // The polling starts before the bot does and ends with this block, so it covers the
            // hostile run and not the honest one after it.
            RoutePolls watch(backend->port());
            ASSERT_NO_FATAL_FAILURE(start_bot(bot_config()));
            // 60 s is twice the check's own 30 s limit: the trickling case must end by that limit
            // and not by the test's patience.
            ASSERT_TRUE(wait_for([&] { return status()["status"] == "error"; }, 60s)) << bot_log();
            {
                SCOPED_TRACE(c.name);
                expect_app_routes_answered(watch, *backend);
            }
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const std::string error = status()["error_message"];
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        ASSERT_TRUE(testing::process_alive(backend->pid()));
        const long grown = hwm_kib() - hwm_before;
        std::printf("%s: model check ended after %.1f s, peak resident +%ld KiB (VmHWM %ld KiB)\n", c.name, seconds, grown,
                    hwm_kib());
        // 32 MiB is eight times the 4 MiB the check may read, which leaves room for buffers but
        // not for an answer kept whole as it grows.
        EXPECT_LT(grown, 32 * 1024) << "KiB";

        // An honest server right after: the check passes.
        llm->set_routes(Json{{"GET /api/tags", kHonestTags}});
        // Same process, next start: the aborted check must not block or spoil this one.
        ASSERT_NO_FATAL_FAILURE(start_bot(bot_config()));
        expect_check_passed();
    }
}

// Here a client's request to /v1/models makes the backend ask fake-llm for two lists, and neither
// ends. The client must still get a 200 with the backend's own models, instead of an error or a
// wait without end.
TEST_F(HostilePeers, ModelListsThatNeverEndAreReadAFewMiBFarForAClientOfTheProxy) {
    llm->set_routes(Json{{"GET /v1/models", {{"endless", true}}}, {"GET /api/tags", {{"endless", true}}}});
    const long hwm_before = hwm_kib();
    RoutePolls watch(backend->port());
    const auto start = std::chrono::steady_clock::now();
    const auto [code, body] = orvane::testing::loopback_get(backend->port(), "/v1/models", 60s);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Only the whisper models are left to list.
    ASSERT_EQ(code, 200) << body;
    const Json listed_first = Json::parse(body);
    // owned_by tells the entries taken from the language-model server from the whisper ones. A
    // half-read list must add no entry at all.
    for (const auto& m : listed_first["data"]) EXPECT_NE(m["owned_by"], "quorvel-llm") << m.dump();
    {
        SCOPED_TRACE("endless model lists");
        expect_app_routes_answered(watch, *backend);
    }
    const long grown = hwm_kib() - hwm_before;
    std::printf("endless model lists: /v1/models answered after %.2f s, peak resident +%ld KiB\n", seconds, grown);
    EXPECT_LT(grown, 24 * 1024) << "KiB";
    // One request each: a list that was cut off is not asked for again within the same answer.
    EXPECT_EQ(llm->requests_to("/v1/models").size(), 1u);
    EXPECT_EQ(llm->requests_to("/api/tags").size(), 1u);

    // Honest lists right after.
    llm->set_routes(Json{{"GET /v1/models", {{"json", {{"data", Json::array({{{"id", "qwen2.5:7b"}}})}}}}}});
    // Only /v1/models has an honest route now, so the model has to come from that list.
    const auto [again, listed] = orvane::testing::loopback_get(backend->port(), "/v1/models", 30s);
    ASSERT_EQ(again, 200) << listed;
    EXPECT_NE(listed.find("\"qwen2.5:7b\""), std::string::npos) << listed;
}

// The hanging server never answers, so only the stop can end the check quickly. The test follows
// the stop through three effects: a new start is accepted, its check runs, and the old connection
// is closed.
TEST_F(HostilePeers, AStopDuringAModelCheckThatHangsEndsItAndTheNextStartRuns) {
    llm->set_routes(Json{{"GET /api/tags", {{"hang", true}}}});
    RoutePolls watch(backend->port());
    ASSERT_NO_FATAL_FAILURE(start_bot(bot_config()));
    // Stopping before the request has reached fake-llm would test a stop ahead of the check, not
    // during it.
    ASSERT_TRUE(wait_for([&] { return llm->requests_to("/api/tags").size() == 1; }, 30s)) << bot_log();
    ASSERT_NO_FATAL_FAILURE(stop_bot());

    // The check ends with the stop: within moments a start is taken again
    // (until then it is refused with why, never "starting" for nothing).
    llm->set_routes(Json{{"GET /api/tags", kHonestTags}});
    // The honest route is set before this loop because the first start that is accepted asks for
    // the list at once.
    const auto stopped = std::chrono::steady_clock::now();
    std::pair<int, std::string> answer;
    // 409 means the old run is still winding down, so the start is tried again; any other code
    // ends the loop. The 5 s are shorter than the 10 s idle limit, so a check that merely timed
    // out by itself would come too late to pass.
    ASSERT_TRUE(wait_for([&] {
        answer = post("/api/voicebot/start", bot_config());
        if (answer.first == 409) {
            // EXPECT and not ASSERT, since a fatal assertion cannot return from a lambda that
            // yields a bool.
            EXPECT_EQ(Json::parse(answer.second)["detail"],
                      "Der vorige Stopp des Voice-Bots ist noch nicht abgeschlossen. Bitte in einigen Sekunden erneut starten.");
        }
        return answer.first != 409;
    }, 5s)) << answer.second;
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - stopped).count();
    std::printf("start taken %.0f ms after the stop\n", ms);
    EXPECT_EQ(answer.first, 200) << answer.second;
    expect_check_passed();
    // One request from the hanging check and one from the accepted start: the refused starts sent
    // none.
    EXPECT_EQ(llm->requests_to("/api/tags").size(), 2u);
    EXPECT_TRUE(wait_for([&] { return !llm->closed_connections().empty(); }, 5s)) << "the hanging check's connection stays open";
    {
        SCOPED_TRACE("stop during a hanging check");
        expect_app_routes_answered(watch, *backend);
    }
    EXPECT_TRUE(testing::process_alive(backend->pid()));
}

// 60 MiB of markup a CalDAV server may send: empty elements (a tree of
// them took 19 times the answer), or one calendar object of 600,000 events.
std::string tiny_elements_answer(std::size_t size) {
    // Each "<a/>" takes 4 bytes and the closing tag is counted in, so the result never exceeds
    // size. 60 MiB gives about 15.7 million elements, none of them a D:response.
    const std::string head = R"(<?xml version="1.0" encoding="utf-8"?><D:multistatus xmlns:D="DAV:">)";
    const std::string tail = "</D:multistatus>";
    std::string out = head;
    out.reserve(size);
    while (out.size() + 4 + tail.size() <= size) out += "<a/>";
    return out + tail;
}

std::string giant_object_answer(std::size_t size) {
    std::string data = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n";
    // The size is tested before an event is added, so the data ends up to one event above size and
    // the answer is larger still by its XML frame. An event takes about 100 bytes, and the counter
    // keeps each UID different.
    for (int i = 0; data.size() < size; ++i) {
        data += "BEGIN:VEVENT\r\nUID:u" + std::to_string(i) +
                "\r\nDTSTART:20300101T100000Z\r\nDTEND:20300101T110000Z\r\nSUMMARY:x\r\nEND:VEVENT\r\n";
    }
    data += "END:VCALENDAR\r\n";
    // The data goes in unescaped, which works because it holds no "<" or "&". The href returns in
    // the log lines the test expects.
    return R"(<?xml version="1.0" encoding="utf-8"?><D:multistatus xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav">)"
           "<D:response><D:href>/dav/cal/x.ics</D:href><D:propstat><D:prop><C:calendar-data>" +
           data + "</C:calendar-data></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response></D:multistatus>";
}

// An event starting tomorrow at 10:00 UTC, inside every sync window.
std::string tomorrow_event(const std::string& uid) {
    // Day and time are both in UTC, so adding 86,400 s always lands on the next date, with no
    // clock change to mind.
    const std::time_t t = std::time(nullptr) + 86400;
    std::tm day{};
    gmtime_r(&t, &day);
    char date[16];
    std::strftime(date, sizeof date, "%Y%m%d", &day);
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//DE\r\nBEGIN:VEVENT\r\nUID:" + uid +
           "\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:" + date + "T100000Z\r\nDTEND:" + date +
           "T103000Z\r\nSUMMARY:Kontrolle\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

TEST_F(HostilePeers, ACaldavAnswerOf60MiBCostsAboutItsSizeAndTheNextSyncWorks) {
    constexpr std::size_t kAnswer = std::size_t{60} << 20;
    // The empty D:prop names neither a principal nor a calendar home.
    const std::string discovery = R"(<?xml version="1.0"?><D:multistatus xmlns:D="DAV:"><D:response><D:href>/dav/</D:href>)"
                                  R"(<D:propstat><D:prop/><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response></D:multistatus>)";
    // The C:calendar resource type marks /dav/cal/ as a calendar, and that leads the sync to send
    // its REPORT there.
    const std::string listing =
        R"(<?xml version="1.0"?><D:multistatus xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav"><D:response>)"
        R"(<D:href>/dav/cal/</D:href><D:propstat><D:prop><D:resourcetype><D:collection/><C:calendar/></D:resourcetype>)"
        R"(<D:displayname>Praxis</D:displayname></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response></D:multistatus>)";
    struct Case {
        const char* name;
        std::string answer;
        std::string message;  // of the sync
    } cases[] = {
        {"empty elements", tiny_elements_answer(kAnswer), "CalDAV Sync: 0 hochgeladen, 0 empfangen/aktualisiert, 0 gelöscht."},
        {"one giant calendar object", giant_object_answer(kAnswer),
         "CalDAV Sync: 0 hochgeladen, 0 empfangen/aktualisiert, 0 gelöscht."},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = home() / "answer.xml";
        std::ofstream(file, std::ios::binary) << c.answer;
        // clear() alone would keep the 60 MiB allocated; from here on the answer lives in the file
        // only.
        c.answer.clear();
        c.answer.shrink_to_fit();
        const auto multistatus = [](const char* key, const std::string& value) {
            Json reply = Json::object();
            reply["status"] = 207;
            reply["content_type"] = "application/xml";
            reply[key] = value;
            return reply;
        };
        Json routes = Json::object();
        // Principal and calendar home are the address itself; then the listing.
        routes["PROPFIND /dav/"] = Json::array({multistatus("body", discovery), multistatus("body", discovery),
                                                multistatus("body", listing)});
        routes["REPORT /dav/cal/"] = multistatus("file", file.string());
        // FakeLlm serves whatever routes it is given, so it can play the CalDAV server as well.
        orvane::testing::FakeLlm dav(home() / "fake-dav", Json{{"routes", routes}});
        const long hwm_before = hwm_kib();
        RoutePolls watch(backend->port());
        const auto [code, body] = post("/api/voicebot/caldav/sync",
                                       {{"enableCaldav", true},
                                        {"caldavUrl", dav.url("/dav/")},
                                        {"appointmentDbPath", (home() / "termine.db").string()}},
                                       180s);
        ASSERT_EQ(code, 200) << body;
        EXPECT_EQ(Json::parse(body)["message"], c.message) << body;
        // Zero counts would also come from a sync that never asked for the events. This shows that
        // the calendar was reached.
        EXPECT_FALSE(dav.requests_to("/dav/cal/").empty());
        {
            SCOPED_TRACE(c.name);
            expect_app_routes_answered(watch, *backend);
        }
        ASSERT_TRUE(testing::process_alive(backend->pid()));
        // The bound below is 3 x 61,440 = 184,320 KiB.
        const long grown = hwm_kib() - hwm_before;
        std::printf("%s: peak resident +%ld KiB for a %zu KiB answer (VmHWM %ld KiB)\n", c.name, grown, kAnswer / 1024,
                    hwm_kib());
        // Held once as received and once in what is kept of it, at most.
        EXPECT_LT(grown, static_cast<long>(3 * kAnswer / 1024)) << "KiB";
        fs::remove_all(home() / "fake-dav");
    }
    EXPECT_TRUE(bot_logged("Kalenderdaten von /dav/cal/x.ics sind größer als 4 MiB; nicht gelesen.")) << bot_log();
    // An event that could not be read looks the same as one deleted on the server. Taking it for
    // deleted would remove local appointments, so the sync skips local deletions when anything
    // stayed unread.
    EXPECT_TRUE(bot_logged("CalDAV Sync: Lokale Löschungen übersprungen, da nicht alle Server-Termine gelesen werden konnten (1 Termin nicht lesbar: "
                           "Kalenderdaten von /dav/cal/x.ics sind größer als 4 MiB; nicht gelesen."))
        << bot_log();

    // A real server right after: its event arrives.
    calendar::test::RadicaleServer radicale(home() / "radicale");
    const std::string calendar = radicale.make_calendar("praxis", "Praxis");
    radicale.put(calendar, "a.ics", tomorrow_event("ev-a"));
    const auto [code, body] = post("/api/voicebot/caldav/sync",
                                   {{"enableCaldav", true},
                                    {"caldavUrl", radicale.url()},
                                    {"caldavUser", calendar::test::RadicaleServer::kUser},
                                    {"caldavPassword", calendar::test::RadicaleServer::kPassword},
                                    {"appointmentDbPath", (home() / "termine.db").string()}},
                                   60s);
    ASSERT_EQ(code, 200) << body;
    // The same database served both hostile syncs. One received and nothing uploaded or deleted
    // shows that they left no stray appointments in it.
    EXPECT_EQ(Json::parse(body)["message"], "CalDAV Sync: 0 hochgeladen, 1 empfangen/aktualisiert, 0 gelöscht.") << body;
}

TEST_F(HostilePeers, APreviewDeletedAfterARestartIsMadeAgain) {
    // The previews on disk come from an earlier run; this process made none.
    const std::string model(tts::frontend::QWEN_MODELS.front());
    const fs::path file = preview_path(model, tts::frontend::QWEN_VOICES.front());
    ASSERT_TRUE(fs::exists(file));
    // The seeded bytes are kept to tell a newly made preview from the old one.
    const std::string seeded = orvane::testing::read_whole_file(file);
    fs::remove(file);
    const auto state = [&] {
        // The status is kept in a named variable because the loop runs over a part of it; a
        // temporary would be gone before the first pass.
        const nlohmann::json now = status();
        for (const auto& m : now["tts_library"]["models"]) {
            if (m["id"] != model) continue;
            for (const auto& p : m["previews"]) {
                if (p["speaker"] == std::string(tts::frontend::QWEN_VOICES.front())) return p["state"].get<std::string>();
            }
        }
        // Reached when the model or voice is missing from the status, so the wait goes on and a
        // failure names the reason.
        return std::string("(not listed)");
    };
    RoutePolls watch(backend->port());
    EXPECT_TRUE(wait_for([&] { return state() == "ready"; }, 180s)) << state() << "\n" << bot_log();
    {
        SCOPED_TRACE("while a preview is made again");
        expect_app_routes_answered(watch, *backend);
    }
    // "ready" is only what the status claims; the file must be back on disk with other content
    // than the seeded one.
    ASSERT_TRUE(fs::exists(file));
    EXPECT_NE(orvane::testing::read_whole_file(file), seeded) << "made by this process";
    EXPECT_TRUE(bot_logged("TTS-Hörprobe (" + model + ", " + std::string(tts::frontend::QWEN_VOICES.front()) + ") gespeichert"))
        << bot_log();
}

}  // namespace
}  // namespace orvane::voicebot
