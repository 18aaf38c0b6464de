// A language-model server that answers a real backend's call with JSON
// nested far deeper than any record and with a booking whose date hides
// 200,000 blanks, in a call whose opening hours hide 100,000: kamailio as the PBX, a sipp caller speaking espeak-ng
// speech, fake-whisper-server behind the backend's own engine, fake-llm as
// the language-model server and the streaming engine on a tiny
// random-weight snapshot. The backend must refuse what it cannot read,
// serve the app's routes all the while and book the honest appointment that
// follows.
#include "app_routes_polls.h"
#include "caller_media.h"
#include "kamailio_pbx.h"
#include "whole_call_rig.h"

#include "backend_launcher.h"
#include "orvane/common/sqlite.h"
#include "orvane/testing/fake_llm.h"
#include "orvane/testing/isolated_home.h"
#include "orvane/testing/tts_fixtures.h"
#include "tts/frontend/preview_cache.h"
#include "tts/frontend/tts_catalog.h"
#include "tts/frontend/voice_identity.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

namespace orvane::voicebot {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using orvane::testing::BackendProcess;
using orvane::testing::BackendSetup;
using orvane::testing::FakeHub;
using orvane::testing::FakeLlm;
using orvane::testing::loopback_request;
using telephony::testing::PeerProcess;
using voicebot::testing::CallerMedia;
using voicebot::testing::KamailioPbx;

constexpr const char* kTranscript = "Ich hätte gern morgen um zehn Uhr einen Termin.";

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

Json tool_call(const std::string& name, Json arguments) {
    return {{"function", {{"name", name}, {"arguments", std::move(arguments)}}}};
}

Json booking_on(const std::string& date) {
    return {{"date", date},
            {"time", "10:00"},
            {"patient_name", "Erika Muster"},
            {"patient_birthdate", "01.01.1980"},
            {"reason", "Kontrolle"}};
}

class HostileLlmCall : public orvane::testing::IsolatedHomeTest {
protected:
    void SetUp() override {
        IsolatedHomeTest::SetUp();
        if (!voicebot::testing::sip_peers_available() || !telephony::testing::on_path("espeak-ng") ||
            !telephony::testing::on_path("sox")) {
            GTEST_SKIP() << "kamailio, sipp, espeak-ng oder sox fehlt";
        }
        pbx = std::make_unique<KamailioPbx>(home() / "pbx", "ki_bot", "geheim");
        ASSERT_NO_THROW(voicebot::testing::espeak_ulaw(home(), "speech", kTranscript));
        tts_fixtures::write_qwen_fixture(home() / "qwen",
                                         tts_fixtures::qwen_fixture(7, tts_fixtures::qwen_small_shape(), tts_fixtures::SteerEos::Never), 1);
        write_previews();
        hub = std::make_unique<FakeHub>(home() / "fake-hub");
        llm = std::make_unique<FakeLlm>(home() / "fake-llm");
        BackendSetup setup;
        setup.whisper_settings =
            nlohmann::json{{"inference", nlohmann::json::array({{{"json",
                                                                  {{"text", kTranscript},
                                                                   {"segments", nlohmann::json::array({{{"text", std::string(" ") + kTranscript}}})}}}}})}};
        setup.env = {{"LOCALAPPDATA", (home() / "local").string()},
                     {"HF_HUB_CACHE", (home() / "hub-cache").string()},
                     {"HF_ENDPOINT", "http://127.0.0.1:1"}};
        backend = std::make_unique<BackendProcess>(home() / "app", *hub, setup);
    }
    void TearDown() override {
        if (backend) loopback_request(backend->port(), "POST", "/api/voicebot/stop", "{}", 30s);
        backend.reset();
        llm.reset();
        hub.reset();
        pbx.reset();
        IsolatedHomeTest::TearDown();
    }

    const std::string model = std::string(tts::frontend::QWEN_MODELS[1]);
    Json config() const {
        return {{"ttsModel", model},
                {"ttsModelPaths", {{model, (home() / "qwen").string()}}},
                {"sipHost", "127.0.0.1"},
                {"sipPort", pbx->port()},
                {"sipUser", "ki_bot"},
                {"sipPassword", "geheim"},
                {"llmUrl", llm->url()},
                {"appointmentDbPath", (home() / "termine.db").string()},
                {"greetingText", "Praxis Sonnenschein, guten Tag."},
                {"successText", "Vielen Dank, auf Wiederhören."},
                {"openingHours", opening_hours()}};
    }
    // Mornings on weekdays, each beside an hours text padded with 100,000
    // blanks, which the call's calendar skips.
    static std::string opening_hours() {
        const Json day = Json::array({"08:00-12:00", "08:00" + std::string(100000, ' ') + "x"});
        return Json{{"mo", day}, {"di", day}, {"mi", day}, {"do", day}, {"fr", day}}.dump();
    }
    // The previews of the model's voices are there already, as after an
    // earlier start, so the start does not wait for the tiny model to speak
    // them all.
    void write_previews() const {
        const fs::path folder = home() / "local" / "Orvane" / "tts_previews";
        fs::create_directories(folder);
        const tts::frontend::PreviewCache names([](const tts::frontend::TtsSettings&, const std::string&) { return tts::frontend::PreviewAudio{}; },
                                                [](const std::string&) {}, folder);
        const tts::frontend::TtsSettings profile = tts::frontend::TtsSettings::model_validate(
            Json{{"ttsModel", model}, {"ttsModelPaths", {{model, (home() / "qwen").string()}}}});
        for (const std::string& voice : tts::frontend::voices(profile)) {
            std::ofstream(names.path_of(profile, voice), std::ios::binary) << "RIFF";
        }
    }
    Json status() const { return backend->get_json("/api/voicebot/status"); }
    // Everything the backend wrote, the bot's log lines among it.
    std::string logs() const { return backend->log(); }
    bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }
    std::string start_and_wait_while_starting() {
        const auto [code, answer] = loopback_request(backend->port(), "POST", "/api/voicebot/start", config().dump(), 30s);
        EXPECT_EQ(code, 200) << answer;
        std::string s;
        wait_until([&] { return (s = status()["status"].get<std::string>()) != "starting"; }, 120s);
        return s;
    }
    std::unique_ptr<KamailioPbx> pbx;
    std::unique_ptr<FakeHub> hub;
    std::unique_ptr<FakeLlm> llm;
    std::unique_ptr<BackendProcess> backend;
};

TEST_F(HostileLlmCall, NestedAnswersAndAPaddedDateAreRefusedAndTheHonestBookingFollows) {
    const fs::path deep_file = home() / "deep.json";
    std::ofstream(deep_file) << R"({"a": )" + nested(200000) + R"(, "b": 1, "models": [{"name": "qwen2.5:7b"}]})";
    const Json honest_tags = {{"json", {{"models", Json::array({{{"name", "qwen2.5:7b"}}})}}}};

    // The model check at the start reads a model list nested 200,000 levels deep.
    llm->set_routes(Json{{"GET /api/tags", {{"file", deep_file.string()}}}});
    {
        orvane::testing::RoutePolls polls(backend->port());
        EXPECT_EQ(start_and_wait_while_starting(), "error") << logs();
        EXPECT_NE(logs().find("Antwort des KI-Servers ist kein JSON"), std::string::npos) << logs();
        voicebot::testing::expect_app_routes_answered(polls, *backend);
    }

    // The call: the pre-warm's answer nested as deep; the first round streams
    // a line nested as deep, then a lookup whose arguments are a text nested
    // as deep and a booking whose date holds 200,000 blanks; the second
    // round books honestly.
    const std::string slot_date = voicebot::testing::next_weekday();
    const Json hostile_round = {
        {"ollama_chat",
         {{"steps",
           Json::array({Json{{"raw", R"({"message": {"role": "assistant", "tool_calls": )" + nested(200000) + R"(}, "done": false})"}},
                        Json{{"content", ""},
                             {"tool_calls", Json::array({tool_call("check_availability", R"({"date": )" + nested(200000) + "}"),
                                                         tool_call("book_appointment",
                                                                   booking_on("2031-03-04" + std::string(200000, ' ') + "x"))})}}})}}}};
    const Json honest_round = {
        {"ollama_chat", {{"steps", Json::array({Json{{"content", ""}, {"tool_calls", Json::array({tool_call("book_appointment", booking_on(slot_date))})}}})}}}};
    const Json closing = {{"ollama_chat", {{"steps", Json::array({"Ihr Termin ist eingetragen."})}}}};
    llm->set_routes(Json{{"GET /api/tags", honest_tags},
                         {"POST /api/chat", Json::array({{{"file", deep_file.string()}}, hostile_round, honest_round, closing})}});
    ASSERT_EQ(start_and_wait_while_starting(), "running") << logs();

    orvane::testing::RoutePolls polls(backend->port());
    CallerMedia media;
    PeerProcess caller(voicebot::testing::sipp_caller_speaking(*pbx, "ki_bot", media.port()), home() / "caller.out");
    ASSERT_TRUE(wait_until([&] { return status()["audio_debug"]["phase"] == "listening"; }, 60s))
        << telephony::testing::read_text(home() / "caller.out") << logs();
    media.speak(telephony::testing::read_text(home() / "speech.ul"));
    EXPECT_EQ(caller.wait(80), 0) << telephony::testing::read_text(home() / "caller.out") << logs();
    voicebot::testing::expect_app_routes_answered(polls, *backend);

    const std::string log = logs();
    EXPECT_NE(log.find("LLM-Vorwärmen fehlgeschlagen; erste Antwort startet etwas später: Antwort des KI-Servers ist kein JSON"),
              std::string::npos)
        << log;
    // The lookup's arguments count as none; the padded date fails the format.
    EXPECT_NE(log.find("-> KI löst System-Aktion aus: check_availability | Parameter: {}\n"), std::string::npos);
    EXPECT_NE(log.find("<- Ergebnis der System-Aktion: Fehler: Ungültiges Datumsformat."), std::string::npos);
    EXPECT_NE(log.find("<- Ergebnis der System-Aktion: Fehler: Ungültiges Format. Zwingend JJJJ-MM-TT und HH:MM verwenden."),
              std::string::npos);
    // The padded hours text was skipped; the model was told the mornings.
    const auto chats = llm->requests_to("/api/chat");
    ASSERT_FALSE(chats.empty());
    const Json turn = Json::parse(chats.back()["body"].get<std::string>());
    EXPECT_NE(turn["messages"][0]["content"].get<std::string>().find("Montag: 08:00-12:00\nDienstag: 08:00-12:00\n"),
              std::string::npos)
        << turn["messages"][0]["content"];
    // Only the honest booking is stored.
    orvane::common::sqlite::Database db(home() / "termine.db");
    auto rows = db.prepare("SELECT start_time FROM termine WHERE status = 'booked_by_voicebot'");
    ASSERT_TRUE(rows.step());
    EXPECT_EQ(rows.columnText(0), slot_date + "T10:00:00");
    EXPECT_FALSE(rows.step());
    EXPECT_EQ(status()["status"], "running");
}

}  // namespace
}  // namespace orvane::voicebot
