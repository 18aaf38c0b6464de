// The calendar routes of a loaded voice-bot module against a real Radicale:
// the connection test with the right and a wrong password, the body it
// requires, and the sync switched off and on.
#include "voicebot/voicebot_module.h"

#include "voicebot/voicebot_manager.h"

#include "orvane/testing/isolated_home.h"
#include "radicale_server.h"

#include <gtest/gtest.h>

namespace orvane::voicebot {
namespace {

using Json = nlohmann::ordered_json;
using calendar::test::RadicaleServer;

// gtest builds a new fixture object for each test, so each one loads its own module and the
// configuration of one test does not carry over into the next.
class CalendarRoutes : public orvane::testing::IsolatedHomeTest {
protected:
    // Finds the handler through the module's router and runs it directly, with no HTTP listener in
    // between. The path must be a registered POST route, because the match is dereferenced at
    // once.
    speech_server::Response call(const char* path, const std::string& body) {
        speech_server::Request req;
        req.method = "POST";
        req.path = path;
        req.body = body;
        return module.router.match("POST", path).route->handler(req);
    }
    // EXPECT is used because the ASSERT macros return without a value and so cannot stand in a
    // function that returns one. The body is parsed even when the status is not 200.
    Json answer(const char* path, const std::string& body) {
        const speech_server::Response r = call(path, body);
        EXPECT_EQ(r.status, 200u) << path << " " << r.body;
        return Json::parse(r.body);
    }
    speech_server::VoiceBotModule module = load_voice_bot_module();
};

TEST_F(CalendarRoutes, ConnectionTestAgainstRadicale) {
    RadicaleServer server(home() / "radicale");
    server.make_calendar("termine", "Praxis-Termine");
    const Json good = {{"caldavUrl", server.url()},
                       {"caldavUser", RadicaleServer::kUser},
                       {"caldavPassword", RadicaleServer::kPassword},
                       {"caldavCalendarName", "Praxis-Termine"}};
    // The dumped text is compared, so the key order counts too: ordered_json keeps success before
    // message.
    EXPECT_EQ(answer("/caldav/test", good.dump()).dump(), R"({"success":true,"message":"Erfolg! 1 Kalender gefunden."})");

    Json wrong = good;
    wrong["caldavPassword"] = "falsch";
    const Json refused = answer("/caldav/test", wrong.dump());
    EXPECT_FALSE(refused["success"].get<bool>());
    EXPECT_NE(refused["message"].get<std::string>().find("Benutzername oder Passwort falsch."), std::string::npos);

    Json missing = good;
    missing.erase("caldavPassword");
    const speech_server::Response r = call("/caldav/test", missing.dump());
    EXPECT_EQ(r.status, 422u);
    // A missing key is answered with 422 and named by its location, body first and then the key.
    EXPECT_EQ(Json::parse(r.body)["detail"][0]["loc"], Json({"body", "caldavPassword"}));
}

TEST_F(CalendarRoutes, SyncOffThenOnAgainstRadicale) {
    RadicaleServer server(home() / "radicale");
    const std::string calendar = server.make_calendar("termine", "Praxis-Termine");
    // The empty body brings no keys, so the sync is still disabled and refuses.
    EXPECT_EQ(answer("/caldav/sync", "").dump(),
              R"({"success":false,"message":"Kalender-Synchronisation ist nicht aktiviert."})");

    const Json on = {{"enableCaldav", true},
                     {"caldavUrl", server.url()},
                     {"caldavUser", RadicaleServer::kUser},
                     {"caldavPassword", RadicaleServer::kPassword},
                     {"caldavCalendarName", "Praxis-Termine"},
                     {"appointmentDbPath", (home() / "termine.db").string()}};
    // The request carries the settings itself: the sync it starts already runs with them, and the
    // database file appears at the given path.
    const Json run = answer("/caldav/sync", on.dump());
    EXPECT_TRUE(run["success"].get<bool>()) << run.dump();
    EXPECT_TRUE(std::filesystem::exists(home() / "termine.db"));
    // Without a body the keys of the last request stay in force.
    EXPECT_TRUE(answer("/caldav/sync", "")["success"].get<bool>());
    // The module holds its manager through a base type; config() is reached through the concrete
    // class.
    auto* manager = dynamic_cast<VoiceBotManager*>(module.manager.get());
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(manager->config()->caldavUser, RadicaleServer::kUser);
}

}  // namespace
}  // namespace orvane::voicebot
