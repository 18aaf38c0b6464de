// The connection test of both providers.
#include <nlohmann/json.hpp>

#include "orvane/testing/loopback_server.h"
#include "radicale_server.h"
#include "sync_fixture.h"

namespace orvane::calendar::test {
namespace {

using nlohmann::json;

class ConnectionCheckTest : public SyncTest {
protected:
    SyncResult check(const ConnectionTestRequest& r, GraphEndpoints graph = {}) const {
        SyncRuntime rt;
        rt.graph = std::move(graph);
        return service(rt).test_connection(r);
    }
};

TEST_F(ConnectionCheckTest, CaldavCountsTheCalendarsOrSaysWhyNot) {
    RadicaleServer server(home() / "radicale");
    server.make_calendar("eins", "Praxis");
    server.make_calendar("zwei", "Labor");
    const std::string url = server.url();
    struct Case {
        std::string provider, user, password;
        SyncResult expected;
    };
    const Case cases[] = {
        {"caldav", " praxis ", "geheim 1", {true, "Erfolg! 2 Kalender gefunden."}},
        {"Outlook", "praxis", "geheim 1", {true, "Erfolg! 2 Kalender gefunden."}},  // only "outlook" is Outlook
        {"", "andere", "anders", {true, "Erfolg! 0 Kalender gefunden."}},
        // A password is sent as typed: blanks at its ends are part of it.
        {"caldav", "praxis", " geheim 1 ",
         {false, "Verbindungsfehler: Anmeldung am CalDAV-Server abgelehnt (HTTP 401 Unauthorized): Benutzername oder "
                 "Passwort falsch."}},
        {"caldav", "praxis", "falsch",
         {false, "Verbindungsfehler: Anmeldung am CalDAV-Server abgelehnt (HTTP 401 Unauthorized): Benutzername oder "
                 "Passwort falsch."}},
    };
    for (const Case& c : cases) {
        ConnectionTestRequest r{c.provider, url, c.user, c.password, "egal"};
        EXPECT_EQ(check(r), c.expected) << c.provider << " " << c.user;
    }
    const std::string closed = "http://praxis:geheim@127.0.0.1:" + std::to_string(orvane::testing::free_loopback_port()) + "/";
    const SyncResult down = check({"caldav", closed, "praxis", "geheim"});
    EXPECT_FALSE(down.success);
    EXPECT_EQ(down.message.rfind("Verbindungsfehler: Verbindung zu http://127.0.0.1:", 0), 0u) << down.message;
    EXPECT_NE(down.message.find("fehlgeschlagen: Der Server ist nicht erreichbar. Bitte prüfen, ob er läuft und ob "
                                "Adresse und Port stimmen. ("),
              std::string::npos)
        << down.message;
    EXPECT_EQ(down.message.find("geheim"), std::string::npos);
    EXPECT_FALSE(check({"caldav", "  ", "praxis", "geheim"}).success);
}

TEST_F(ConnectionCheckTest, OutlookFetchesATokenAndReadsTheCalendar) {
    const std::uint16_t port = orvane::testing::free_loopback_port();
    orvane::testing::LoopbackServer fake({orvane::testing::built_program("fake-graph").string(), "--port",
                                          std::to_string(port)},
                                         port, home() / "fake-graph.log");
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    const GraphEndpoints graph{base, base};
    HttpSession http;
    auto requests = [&] { return json::parse(http.request("GET", base + "/_fake/requests", {}).body); };

    EXPECT_EQ(check({"outlook", "", "praxis@example.org", "", "", "  ", "t", "fake-secret"}, graph),
              (SyncResult{false, "Für Microsoft Graph API (Outlook) wird Client ID und Client Secret benötigt."}));
    EXPECT_TRUE(requests().empty());

    EXPECT_EQ(check({"outlook", "", " praxis@example.org ", "", "", "fake-client", "", "fake-secret"}, graph),
              (SyncResult{true, "Microsoft Graph OAuth Token erfolgreich abgerufen und Zugriff auf Kalender verifiziert."}));
    EXPECT_EQ(requests().at(0)["target"], "/common/oauth2/v2.0/token");

    EXPECT_EQ(check({"outlook", "", "  ", "", "", "fake-client", "", "fake-secret"}, graph),
              (SyncResult{false, "Microsoft Token erfolgreich generiert. Bitte eine E-Mail-Adresse für das Zielpostfach "
                                 "angeben."}));

    const json denied = {{"error", {{"code", "ErrorAccessDenied"}, {"message", "Access is denied."}}}};
    http.request("POST", base + "/_fake/fail", {},
                 json({{"method", "GET"}, {"match", "/calendar"}, {"status", 403}, {"body", denied}}).dump());
    EXPECT_EQ(check({"outlook", "", "praxis@example.org", "", "", "fake-client", "", "fake-secret"}, graph),
              (SyncResult{false, "Graph API Zugriff verweigert: Der Server verweigert den Zugriff. Bitte die Zugangsdaten "
                                 "prüfen. (HTTP 403: Access is denied.)"}));
    http.request("POST", base + "/_fake/fail", {},
                 json({{"method", "GET"}, {"match", "/calendar"}, {"status", 204}, {"body", ""}}).dump());
    EXPECT_EQ(check({"outlook", "", "praxis@example.org", "", "", "fake-client", "", "fake-secret"}, graph),
              (SyncResult{false, "Graph API Zugriff verweigert: Der Server hat die Anfrage abgelehnt. Bitte Serveradresse und "
                                 "Einstellungen prüfen. (HTTP 204)"}));  // a 204 has no body

    const SyncResult bad = check({"outlook", "", "praxis@example.org", "", "", "fake-client", "t", "falsch"}, graph);
    EXPECT_EQ(bad, (SyncResult{false, "Graph API OAuth Fehler: Token-Anfrage abgelehnt: Der Server verweigert den "
                                      "Zugriff. Bitte die Zugangsdaten prüfen. (HTTP 401: AADSTS7000215: Invalid "
                                      "client secret provided.)"}));

    const std::string closed = "http://127.0.0.1:" + std::to_string(orvane::testing::free_loopback_port());
    const SyncResult down = check({"outlook", "", "praxis@example.org", "", "", "fake-client", "", "fake-secret"},
                                  {closed, closed});
    EXPECT_EQ(down.message.rfind("Graph API OAuth Fehler: Verbindung zu " + closed, 0), 0u) << down.message;
}

}  // namespace
}  // namespace orvane::calendar::test
