// The Outlook pass against the fake Graph service.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>

#include "orvane/testing/loopback_server.h"
#include "sync_fixture.h"

namespace orvane::calendar::test {
namespace {

using nlohmann::json;

class FakeGraph {
public:
    FakeGraph(const std::filesystem::path& log, int page_size = 100)
        : port_(orvane::testing::free_loopback_port()),
          process_({orvane::testing::built_program("fake-graph").string(), "--port", std::to_string(port_),
                    "--page-size", std::to_string(page_size)},
                   port_, log) {}

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    GraphEndpoints endpoints() const { return {base(), base()}; }

    json control(const std::string& method, const std::string& path, const json& body = nullptr) {
        const HttpResponse r =
            http_.request(method, base() + path, {"Content-Type: application/json"}, body.is_null() ? "" : body.dump());
        return json::parse(r.body);
    }
    void seed(const json& events) { control("POST", "/_fake/events", events); }
    void fail(const json& rule) { control("POST", "/_fake/fail", rule); }
    json requests() { return control("GET", "/_fake/requests"); }

private:
    std::uint16_t port_;
    orvane::testing::LoopbackServer process_;
    HttpSession http_;
};

json berlin_event(const std::string& id, const std::string& subject, const std::string& start, const std::string& end) {
    return {{"id", id},
            {"subject", subject},
            {"start", {{"dateTime", start}, {"timeZone", "Europe/Berlin"}}},
            {"end", {{"dateTime", end}, {"timeZone", "Europe/Berlin"}}}};
}

class GraphSyncTest : public SyncTest {
protected:
    void start(int page_size = 100) { graph_ = std::make_unique<FakeGraph>(home() / "fake-graph.log", page_size); }

    SyncResult run(const std::string& mailbox = "praxis@example.org", std::size_t page_limit = kGraphPageLimit) {
        SyncRuntime rt;
        rt.graph = graph_->endpoints();
        rt.graph_page_limit = page_limit;
        SyncRequest r;
        r.provider = "outlook";
        r.user = mailbox;
        r.db_path = db_path();
        r.outlook_client_id = "fake-client";
        r.outlook_client_secret = "fake-secret";
        r.outlook_tenant_id = " praxis-tenant ";
        return service(rt).sync_appointments(r, log_.fn());
    }

    std::vector<json> requests_to(const std::string& part) {
        std::vector<json> out;
        for (const json& r : graph_->requests())
            if (r["target"].get<std::string>().find(part) != std::string::npos) out.push_back(r);
        return out;
    }

    std::unique_ptr<FakeGraph> graph_;
    SyncLog log_;
};

TEST_F(GraphSyncTest, BookingComesBackAtTheSameLocalTime) {
    start();
    book({"voicebot-1111", "Erika Mustermann", "2026-10-20T09:15:00", "2026-10-20T09:30:00", "0301234"});
    EXPECT_EQ(run(), (SyncResult{true, "Outlook Sync: 1 hochgeladen, 1 empfangen/aktualisiert, 0 gelöscht."}))
        << log_.all();
    EXPECT_TRUE(log_.has("Termin für Erika Mustermann erfolgreich zu Outlook hochgeladen.", false));
    auto stored = rows();
    ASSERT_EQ(stored.size(), 1u);
    const StoredRow& row = stored.begin()->second;
    EXPECT_EQ(row.uid.rfind("evt-", 0), 0u);
    EXPECT_EQ(row.start, "2026-10-20T09:15:00");
    EXPECT_EQ(row.end, "2026-10-20T09:30:00");
    EXPECT_EQ(row.status, "synced");
    EXPECT_EQ(row.phone, "0301234");

    const json upload = json::parse(requests_to("/events").at(0)["body"].get<std::string>());
    EXPECT_EQ(upload.dump(),
              json::parse(R"({"subject":"Erika Mustermann","body":{"contentType":"Text","content":"Geb: unbekannt\nTel: 0301234\nGrund: unbekannt"},
                 "start":{"dateTime":"2026-10-20T09:15:00","timeZone":"Europe/Berlin"},
                 "end":{"dateTime":"2026-10-20T09:30:00","timeZone":"Europe/Berlin"},"transactionId":"voicebot-1111"})")
                  .dump());
    const json token = requests_to("/oauth2/v2.0/token").at(0);
    EXPECT_EQ(token["target"], "/praxis-tenant/oauth2/v2.0/token");
    const json view = requests_to("/calendarView").at(0);
    EXPECT_EQ(view["target"],
              "/v1.0/users/praxis%40example.org/calendarView?startDateTime=2026-10-19T00:00:00%2B02:00"
              "&endDateTime=2027-01-17T07:00:00%2B01:00&$top=100");
    EXPECT_EQ(view["headers"]["Prefer"], "outlook.timezone=\"Europe/Berlin\"");

    EXPECT_EQ(run(), (SyncResult{true, "Outlook Sync: 0 hochgeladen, 1 empfangen/aktualisiert, 0 gelöscht."}));
    EXPECT_EQ(rows().begin()->second.start, "2026-10-20T09:15:00");
}

TEST_F(GraphSyncTest, TimesAnsweredInUtcAreReadOnThePracticeClock) {
    start();
    graph_->control("POST", "/_fake/ignore-prefer");
    book({"voicebot-1111", "Erika Mustermann", "2026-10-20T09:15:00", "2026-10-20T09:30:00"});
    graph_->seed(json::array({berlin_event("winter", "Winter", "2026-11-10T09:00:00", "2026-11-10T09:30:00")}));
    EXPECT_TRUE(run().success) << log_.all();
    const auto stored = rows();
    const auto booked = std::find_if(stored.begin(), stored.end(), [](const auto& r) { return r.first != "winter"; });
    ASSERT_NE(booked, stored.end());
    EXPECT_EQ(booked->second.start, "2026-10-20T09:15:00");
    EXPECT_EQ(stored.at("winter").start, "2026-11-10T09:00:00");
    EXPECT_EQ(stored.at("winter").end, "2026-11-10T09:30:00");
}

TEST_F(GraphSyncTest, ThreePagesAreAllImportedAndDeletionsPruned) {
    start(2);
    json events = json::array();
    for (int i = 0; i < 5; ++i)
        events.push_back(berlin_event("g" + std::to_string(i), "Patient " + std::to_string(i),
                                      "2026-10-2" + std::to_string(i) + "T10:00:00",
                                      "2026-10-2" + std::to_string(i) + "T10:30:00"));
    events.push_back({{"id", "ohne-start"}, {"subject", "Kein Beginn"}});
    events.push_back({{"subject", "Ohne Kennung"}, {"start", {{"dateTime", "2026-10-21T12:00:00"}, {"timeZone", "UTC"}}}});
    graph_->seed(events);
    insert({std::string("ohne-start"), std::string("2026-10-22T08:00:00"), std::string("2026-10-22T08:15:00")});
    EXPECT_EQ(run(), (SyncResult{true, "Outlook Sync: 0 hochgeladen, 5 empfangen/aktualisiert, 0 gelöscht."}))
        << log_.all();
    const auto pages = requests_to("/calendarView");
    ASSERT_EQ(pages.size(), 4u);  // the fake lists the seeded event without id as well
    EXPECT_NE(pages[0]["target"].get<std::string>().find("&$top=100"), std::string::npos);
    EXPECT_NE(pages[1]["target"].get<std::string>().find("$skip=2"), std::string::npos);
    EXPECT_EQ(rows().at("g4").name, "Patient 4");
    EXPECT_EQ(rows().at("g4").start, "2026-10-24T10:00:00");
    EXPECT_EQ(rows().at("ohne-start").start, "2026-10-22T08:00:00");  // seen, kept, not updated

    graph_->control("DELETE", "/_fake/events/g2");
    EXPECT_EQ(run(), (SyncResult{true, "Outlook Sync: 0 hochgeladen, 4 empfangen/aktualisiert, 1 gelöscht."}));
    EXPECT_FALSE(rows().contains("g2"));

    // One malformed event: logged, and this run deletes nothing.
    graph_->control("DELETE", "/_fake/events/g3");
    graph_->seed(json::array({{{"id", "kaputt"}, {"start", "2026-10-25T10:00:00"}}}));
    EXPECT_EQ(run(), (SyncResult{true, "Outlook Sync: 0 hochgeladen, 3 empfangen/aktualisiert, 0 gelöscht."}));
    EXPECT_TRUE(log_.has("Fehler beim Parsen eines Outlook Events: \"start\" ist kein Objekt", true)) << log_.all();
    EXPECT_TRUE(log_.has("Outlook Sync: Lokale Löschungen übersprungen, da nicht alle Server-Termine gelesen werden "
                         "konnten (1 Termin nicht lesbar: \"start\" ist kein Objekt).",
                         false))
        << log_.all();
    EXPECT_TRUE(rows().contains("g3"));
}

TEST_F(GraphSyncTest, RefusedUploadKeepsThatRowPending) {
    start();
    book({"voicebot-a", "Anna A", "2026-10-20T09:00:00", "2026-10-20T09:15:00"});
    book({"voicebot-b", "Bernd B", "2026-10-20T09:15:00", "2026-10-20T09:30:00"});
    graph_->fail({{"method", "POST"},
                  {"match", "/events"},
                  {"status", 403},
                  {"body", {{"error", {{"code", "ErrorAccessDenied"}, {"message", "Access is denied."}}}}}});
    EXPECT_EQ(run(), (SyncResult{true, "Outlook Sync: 1 hochgeladen, 1 empfangen/aktualisiert, 0 gelöscht."}));
    EXPECT_TRUE(log_.has("Fehler beim Upload für Anna A (Outlook): Microsoft Graph lehnt den Termin ab: Der Server "
                         "verweigert den Zugriff. Bitte die Zugangsdaten prüfen. (HTTP 403: Access is denied.)",
                         false))
        << log_.all();
    EXPECT_EQ(rows().at("voicebot-a").status, "booked_by_voicebot");
    EXPECT_EQ(rows().size(), 2u);
}

TEST_F(GraphSyncTest, FailureOnTheSecondPageFailsTheRunAndKeepsTheUploads) {
    start(2);
    graph_->seed(json::array({berlin_event("g1", "A", "2026-10-20T10:00:00", "2026-10-20T10:30:00"),
                              berlin_event("g2", "B", "2026-10-21T10:00:00", "2026-10-21T10:30:00"),
                              berlin_event("g3", "C", "2026-10-22T10:00:00", "2026-10-22T10:30:00")}));
    book({"voicebot-a", "Anna A", "2026-10-23T09:00:00", "2026-10-23T09:15:00"});
    graph_->fail({{"method", "GET"}, {"match", "$skip=2"}, {"status", 503}, {"body", {{"error", {{"message", "Try later."}}}}}});
    const SyncResult r = run();
    EXPECT_EQ(r, (SyncResult{false, "Microsoft Graph lehnt die Kalenderansicht ab: Der Server ist gerade nicht bereit. "
                                 "Bitte prüfen, ob er läuft, und es später erneut versuchen. (HTTP 503: Try later.)"}));
    EXPECT_TRUE(log_.has("Outlook Sync Fehler: " + r.message, false));
    const auto stored = rows();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored.begin()->second.status, "synced");
}

TEST_F(GraphSyncTest, NextLinkOffTheGraphOriginIsNotFollowed) {
    start(1);
    graph_->seed(json::array({berlin_event("g1", "A", "2026-10-20T10:00:00", "2026-10-20T10:30:00"),
                              berlin_event("g2", "B", "2026-10-21T10:00:00", "2026-10-21T10:30:00")}));
    const std::string elsewhere = "http://127.0.0.1:" + std::to_string(orvane::testing::free_loopback_port());
    graph_->control("POST", "/_fake/next-origin", {{"origin", elsewhere}});
    const SyncResult r = run();
    EXPECT_FALSE(r.success);
    EXPECT_NE(r.message.find("nicht bei Microsoft Graph"), std::string::npos) << r.message;
    EXPECT_EQ(rows().size(), 0u);
}

// A service that pages without end: the run fails with the reason, soon
// (a looping page answers 200 ms late, so following it to the page limit
// would take minutes), writes nothing, and the next run works again.
TEST_F(GraphSyncTest, EndlessPagingFailsTheRunWithItsReason) {
    struct Row {
        const char* what;
        bool repeat_link;
        std::size_t page_limit;
        std::string reason;
    };
    const std::vector<Row> cases = {
        {"next link repeats", true, kGraphPageLimit, "erneut auf eine schon gelesene Seite"},
        {"more pages than the limit", false, 2, "mehr als 2 Seiten"},
    };
    for (const Row& r : cases) {
        SCOPED_TRACE(r.what);
        start(1);
        graph_->seed(json::array({berlin_event("g1", "A", "2026-10-20T10:00:00", "2026-10-20T10:30:00"),
                                  berlin_event("g2", "B", "2026-10-21T10:00:00", "2026-10-21T10:30:00"),
                                  berlin_event("g3", "C", "2026-10-22T10:00:00", "2026-10-22T10:30:00")}));
        if (r.repeat_link) {
            const std::string loop = graph_->base() + "/v1.0/users/praxis%40example.org/calendarView?$skip=7";
            graph_->fail({{"method", "GET"}, {"match", "$skip="}, {"status", 200}, {"times", 1000}, {"delay_ms", 200},
                          {"body", {{"value", json::array()}, {"@odata.nextLink", loop}}}});
        }
        const auto started = std::chrono::steady_clock::now();
        const SyncResult failed = run("praxis@example.org", r.page_limit);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
        EXPECT_FALSE(failed.success);
        EXPECT_NE(failed.message.find(r.reason), std::string::npos) << failed.message;
        EXPECT_TRUE(log_.has("Outlook Sync Fehler: " + failed.message, false));
        EXPECT_LE(requests_to("calendarView").size(), 3u);
        EXPECT_EQ(rows().size(), 0u);
        if (!r.repeat_link) {
            EXPECT_TRUE(run().success);
        }
    }
}

TEST_F(GraphSyncTest, MailboxIsRequiredAndEncodedAndBadSecretsFail) {
    start();
    EXPECT_EQ(run("   "),
              (SyncResult{false, "Für Outlook-Sync wird die E-Mail des Ziel-Postfachs im Feld "
                                 "'E-Mail des Kalender-Postfachs' benötigt."}));
    EXPECT_TRUE(graph_->requests().empty());
    EXPECT_TRUE(log_.lines.empty());

    const SyncResult other = run("praxis/../admin@example.org");
    EXPECT_EQ(other, (SyncResult{false, "Microsoft Graph lehnt die Kalenderansicht ab: Der Server kennt die angefragte "
                                        "Adresse nicht. Bitte Serveradresse und Namen prüfen. (HTTP 404: The "
                                        "requested user 'praxis/../admin@example.org' is invalid.)"}));
    EXPECT_NE(requests_to("/v1.0/users/praxis%2F..%2Fadmin%40example.org/calendarView").size(), 0u);

    SyncRuntime rt;
    rt.graph = graph_->endpoints();
    SyncRequest r;
    r.provider = "outlook";
    r.user = "praxis@example.org";
    r.db_path = db_path();
    r.outlook_client_id = "fake-client";
    r.outlook_client_secret = "falsches-geheimnis";
    SyncLog log;
    const SyncResult bad = service(rt).sync_appointments(r, log.fn());
    EXPECT_EQ(bad, (SyncResult{false, "Token-Anfrage abgelehnt: Der Server verweigert den Zugriff. Bitte die "
                                    "Zugangsdaten prüfen. (HTTP 401: AADSTS7000215: Invalid client secret provided.)"}));
    EXPECT_FALSE(log.any_contains("falsches-geheimnis"));
    EXPECT_EQ(requests_to("/oauth2/v2.0/token").back()["target"], "/common/oauth2/v2.0/token");
}

}  // namespace
}  // namespace orvane::calendar::test
