// The CalDAV pass against a real Radicale.
#include "radicale_server.h"
#include "sync_fixture.h"
#include "xandikos_server.h"

#include "orvane/testing/fake_llm.h"

#include <fstream>

namespace orvane::calendar::test {
namespace {

std::string crlf(std::initializer_list<std::string> lines) {
    std::string out;
    for (const std::string& l : lines) out += l + "\r\n";
    return out;
}

// Europe/Berlin as calendar clients send it along with a series.
const std::string kBerlin = crlf({"BEGIN:VTIMEZONE", "TZID:Europe/Berlin", "BEGIN:DAYLIGHT", "TZOFFSETFROM:+0100",
                                  "TZOFFSETTO:+0200", "DTSTART:19700329T020000", "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU",
                                  "END:DAYLIGHT", "BEGIN:STANDARD", "TZOFFSETFROM:+0200", "TZOFFSETTO:+0100",
                                  "DTSTART:19701025T030000", "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU", "END:STANDARD",
                                  "END:VTIMEZONE"});

std::string event_object(const std::string& uid, const std::string& start, const std::string& end,
                         const std::string& summary) {
    return crlf({"BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//Test//DE", "BEGIN:VEVENT", "UID:" + uid,
                 "DTSTAMP:20261001T000000Z", "DTSTART:" + start, "DTEND:" + end, "SUMMARY:" + summary, "END:VEVENT",
                 "END:VCALENDAR"});
}

class CaldavSyncTest : public SyncTest {
protected:
    void SetUp() override {
        SyncTest::SetUp();
        server_ = std::make_unique<RadicaleServer>(home() / "radicale");
        calendar_ = server_->make_calendar("praxis-kalender", "Praxis");
    }

    SyncRequest request(const std::string& calendar_name = "") const { return request_to(*server_, calendar_name); }
    SyncRequest request_to(const CaldavPeer& server, const std::string& calendar_name) const {
        SyncRequest r;
        r.provider = "caldav";
        r.url = " " + server.url() + " ";
        r.user = server.user();
        r.password = server.password();  // as typed: blanks would be part of it
        r.calendar_name = calendar_name;
        r.db_path = db_path();
        return r;
    }

    SyncResult run(const SyncRequest& r) { return service().sync_appointments(r, log_.fn()); }

    std::unique_ptr<RadicaleServer> server_;
    std::string calendar_;
    SyncLog log_;
};

TEST_F(CaldavSyncTest, BookingUploadsAndComesBackUnchangedInOneRun) {
    book({"voicebot-1111", "Erika Mustermann", "2026-10-20T09:15:00", "2026-10-20T09:30:00", "0301234", "Kontrolle, nüchtern",
          "01.02.1960"});
    const SyncResult first = run(request());
    EXPECT_EQ(first, (SyncResult{true, "CalDAV Sync: 1 hochgeladen, 1 empfangen/aktualisiert, 0 gelöscht."}))
        << log_.all();
    EXPECT_TRUE(log_.has("Termin für Erika Mustermann erfolgreich zu CalDAV hochgeladen.", false));
    EXPECT_TRUE(log_.has(first.message, true));

    const StoredRow row = rows().at("voicebot-1111");
    EXPECT_EQ(row.status, "synced");
    EXPECT_EQ(row.name, "Erika Mustermann");
    EXPECT_EQ(row.start, "2026-10-20T09:15:00");
    EXPECT_EQ(row.end, "2026-10-20T09:30:00");
    EXPECT_EQ(row.created_at, "2026-10-18T12:00:00");
    EXPECT_EQ(row.phone, "0301234");
    EXPECT_EQ(rows().size(), 1u);

    const std::string stored = server_->get(calendar_, "voicebot-1111.ics");
    EXPECT_NE(stored.find("DTSTART;TZID=Europe/Berlin:20261020T091500"), std::string::npos) << stored;
    EXPECT_NE(stored.find("Grund: Kontrolle\\, nüchtern"), std::string::npos) << stored;

    // The next run uploads nothing and changes nothing.
    EXPECT_EQ(run(request()), (SyncResult{true, "CalDAV Sync: 0 hochgeladen, 1 empfangen/aktualisiert, 0 gelöscht."}));
    EXPECT_EQ(rows().at("voicebot-1111").start, "2026-10-20T09:15:00");
}

TEST_F(CaldavSyncTest, MovedAndDeletedEventsOnTheServerAreReflected) {
    server_->put(calendar_, "a.ics", event_object("ev-a", "20261021T080000Z", "20261021T083000Z", "Herr A"));
    server_->put(calendar_, "b.ics", event_object("ev-b", "20261022T080000Z", "20261022T083000Z", "Frau B"));
    ASSERT_EQ(run(request()), (SyncResult{true, "CalDAV Sync: 0 hochgeladen, 2 empfangen/aktualisiert, 0 gelöscht."}));
    EXPECT_EQ(rows().at("ev-a").start, "2026-10-21T10:00:00");  // 08:00 UTC in summer time
    const std::string created = rows().at("ev-a").created_at;

    server_->put(calendar_, "a.ics", event_object("ev-a", "20261110T080000Z", "20261110T090000Z", "Herr A neu"));
    server_->remove(calendar_, "b.ics");
    EXPECT_EQ(run(request()), (SyncResult{true, "CalDAV Sync: 0 hochgeladen, 1 empfangen/aktualisiert, 1 gelöscht."}));
    const auto after = rows();
    ASSERT_EQ(after.size(), 1u);
    const StoredRow& a = after.at("ev-a");
    EXPECT_EQ(a.start, "2026-11-10T09:00:00");  // winter time
    EXPECT_EQ(a.end, "2026-11-10T10:00:00");
    EXPECT_EQ(a.name, "Herr A neu");
    EXPECT_EQ(a.status, "synced");
    EXPECT_EQ(a.created_at, created);
}

TEST_F(CaldavSyncTest, RecurringSeriesWithExceptionExpandsIntoItsOccurrences) {
    server_->put(calendar_, "serie.ics",
                 crlf({"BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//Test//DE"}) + kBerlin +
                     crlf({"BEGIN:VEVENT", "UID:serie",
                       "DTSTAMP:20261001T000000Z", "DTSTART;TZID=Europe/Berlin:20261020T100000",
                       "DTEND;TZID=Europe/Berlin:20261020T103000", "RRULE:FREQ=WEEKLY;COUNT=4",
                       "EXDATE;TZID=Europe/Berlin:20261103T100000", "SUMMARY:Physio", "END:VEVENT", "BEGIN:VEVENT",
                       "UID:serie", "DTSTAMP:20261001T000000Z", "RECURRENCE-ID;TZID=Europe/Berlin:20261027T100000",
                       "DTSTART;TZID=Europe/Berlin:20261027T150000", "DTEND;TZID=Europe/Berlin:20261027T153000",
                       "SUMMARY:Physio verlegt", "END:VEVENT", "END:VCALENDAR"}));
    EXPECT_EQ(run(request()), (SyncResult{true, "CalDAV Sync: 0 hochgeladen, 3 empfangen/aktualisiert, 0 gelöscht."}))
        << log_.all();
    const auto stored = rows();
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored.at("serie_2026-10-20T10:00:00").start, "2026-10-20T10:00:00");
    EXPECT_EQ(stored.at("serie_2026-10-27T10:00:00").start, "2026-10-27T15:00:00");
    EXPECT_EQ(stored.at("serie_2026-10-27T10:00:00").name, "Physio verlegt");
    EXPECT_EQ(stored.at("serie_2026-11-10T10:00:00").end, "2026-11-10T10:30:00");

    // Without the exception and the override, and one week shorter: the third
    // week comes back, the moved one is read from the series, the fourth goes.
    server_->put(calendar_, "serie.ics",
                 crlf({"BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//Test//DE"}) + kBerlin +
                     crlf({"BEGIN:VEVENT", "UID:serie",
                       "DTSTAMP:20261001T000000Z", "DTSTART;TZID=Europe/Berlin:20261020T100000",
                       "DTEND;TZID=Europe/Berlin:20261020T103000", "RRULE:FREQ=WEEKLY;COUNT=3", "SUMMARY:Physio",
                       "END:VEVENT", "END:VCALENDAR"}));
    EXPECT_EQ(run(request()), (SyncResult{true, "CalDAV Sync: 0 hochgeladen, 3 empfangen/aktualisiert, 1 gelöscht."}));
    EXPECT_FALSE(rows().contains("serie_2026-11-10T10:00:00"));
    EXPECT_EQ(rows().at("serie_2026-10-27T10:00:00").start, "2026-10-27T10:00:00");
    EXPECT_EQ(rows().at("serie_2026-11-03T10:00:00").name, "Physio");
}

TEST_F(CaldavSyncTest, UnreadableEventIsSkippedAndNothingIsDeleted) {
    server_->put(calendar_, "gone.ics", event_object("ev-gone", "20261021T080000Z", "20261021T083000Z", "Weg"));
    ASSERT_TRUE(run(request()).success);
    server_->remove(calendar_, "gone.ics");
    server_->put(calendar_, "mars.ics",
                 crlf({"BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//Test//DE", "BEGIN:VEVENT", "UID:mars",
                       "DTSTAMP:20261001T000000Z", "DTSTART;TZID=Mars/Olympus:20261023T080000",
                       "DTEND;TZID=Mars/Olympus:20261023T090000", "END:VEVENT", "END:VCALENDAR"}));
    server_->put(calendar_, "ok.ics", event_object("ev-ok", "20261024T080000Z", "20261024T083000Z", "Gut"));
    const SyncResult r = run(request());
    EXPECT_TRUE(r.success) << r.message;
    EXPECT_TRUE(log_.any_contains("Fehler beim Parsen eines CalDAV Events: ")) << log_.all();
    EXPECT_TRUE(log_.has("CalDAV Sync: Lokale Löschungen übersprungen, da nicht alle Server-Termine gelesen werden "
                         "konnten (1 Termin nicht lesbar: unbekannte Zeitzone \"Mars/Olympus\").",
                         false))
        << log_.all();
    EXPECT_TRUE(rows().contains("ev-gone"));
    EXPECT_TRUE(rows().contains("ev-ok"));
}

// Some calendar programs write a Windows zone name in TZID and no VTIMEZONE.
// Radicale keeps such an object as it was sent, xandikos stores the name
// quoted. Either way the event is read on the practice clock, and the run
// goes on deleting what the server no longer has.
TEST_F(CaldavSyncTest, WindowsZoneNamesWithoutVtimezoneAreReadAndDeletionsGoOn) {
    XandikosServer xandikos(home() / "xandikos");
    struct Case {
        const char* what;
        CaldavPeer* server;
        std::string stored_tzid;  // how the server gives the parameter back
    };
    const std::vector<Case> cases = {
        {"Radicale", server_.get(), "DTSTART;TZID=W. Europe Standard Time:20261023T080000"},
        {"xandikos", &xandikos, "DTSTART;TZID=\"W. Europe Standard Time\":20261023T080000"},
    };
    const auto windows_event = [](const std::string& uid, const std::string& zone, const std::string& day) {
        return crlf({"BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//Test//DE", "BEGIN:VEVENT", "UID:" + uid,
                     "DTSTAMP:20261001T000000Z", "DTSTART;TZID=" + zone + ":" + day + "T080000",
                     "DTEND;TZID=" + zone + ":" + day + "T083000", "SUMMARY:" + uid, "END:VEVENT", "END:VCALENDAR"});
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        open_appointment_db(db_path()).exec("DELETE FROM termine");
        log_.lines.clear();
        const std::string cal = c.server->make_calendar("windows", "Windows-Termine");
        c.server->put(cal, "gone.ics", event_object("ev-gone", "20261021T080000Z", "20261021T083000Z", "Weg"));
        c.server->put(cal, "berlin.ics", windows_event("berlin", "W. Europe Standard Time", "20261023"));
        c.server->put(cal, "london.ics", windows_event("london", "GMT Standard Time", "20261110"));
        const SyncRequest r = request_to(*c.server, "Windows-Termine");
        EXPECT_EQ(run(r), (SyncResult{true, "CalDAV Sync: 0 hochgeladen, 3 empfangen/aktualisiert, 0 gelöscht."}))
            << log_.all();
        EXPECT_NE(c.server->get(cal, "berlin.ics").find(c.stored_tzid), std::string::npos) << c.server->get(cal, "berlin.ics");
        const auto stored = rows();
        ASSERT_TRUE(stored.contains("berlin") && stored.contains("london")) << log_.all();
        EXPECT_EQ(stored.at("berlin").start, "2026-10-23T08:00:00");
        EXPECT_EQ(stored.at("berlin").end, "2026-10-23T08:30:00");
        EXPECT_EQ(stored.at("london").start, "2026-11-10T09:00:00");  // 08:00 in London, winter time

        c.server->remove(cal, "gone.ics");
        EXPECT_EQ(run(r), (SyncResult{true, "CalDAV Sync: 0 hochgeladen, 2 empfangen/aktualisiert, 1 gelöscht."}))
            << log_.all();
        EXPECT_FALSE(rows().contains("ev-gone"));
        EXPECT_FALSE(log_.any_contains("Lokale Löschungen übersprungen")) << log_.all();
    }
}

TEST_F(CaldavSyncTest, WrongPasswordFailsAndLeavesTheDatabase) {
    book({"voicebot-2222", "Max Muster", "2026-10-20T10:00:00", "2026-10-20T10:15:00"});
    SyncRequest r = request();
    r.password = "falsch-geheim";
    const SyncResult result = run(r);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message,
              "Anmeldung am CalDAV-Server abgelehnt (HTTP 401 Unauthorized): Benutzername oder Passwort falsch.");
    EXPECT_TRUE(log_.has("CalDAV Sync Fehler: " + result.message, false));
    EXPECT_FALSE(log_.any_contains("falsch-geheim"));
    EXPECT_EQ(rows().at("voicebot-2222").status, "booked_by_voicebot");
}

TEST_F(CaldavSyncTest, CalendarIsChosenByNameAndAMissingOneIsAnError) {
    const std::string second = server_->make_calendar("zweiter", "Sprechstunde Dr. Weiß");
    book({"voicebot-3333", "Max Muster", "2026-10-20T10:00:00", "2026-10-20T10:15:00"});

    const SyncResult missing = run(request("Gibt es nicht"));
    EXPECT_FALSE(missing.success);
    EXPECT_EQ(missing.message, "Kalender \"Gibt es nicht\" nicht gefunden (vorhanden: Praxis, Sprechstunde Dr. Weiß).");
    EXPECT_TRUE(log_.has("CalDAV Sync Fehler: " + missing.message, false));
    EXPECT_EQ(rows().at("voicebot-3333").status, "booked_by_voicebot");

    EXPECT_TRUE(run(request("  sprechstunde dr. weiß ")).success) << log_.all();
    EXPECT_NE(server_->get(second, "voicebot-3333.ics").find("UID:voicebot-3333"), std::string::npos);
    EXPECT_THROW(server_->get(calendar_, "voicebot-3333.ics"), std::runtime_error);
}

TEST_F(CaldavSyncTest, RefusedUploadKeepsTheRowPendingAndTheRunGoesOn) {
    book({"voicebot-4444", "Doppelt", "2026-10-20T10:00:00", "2026-10-20T10:15:00"});
    book({"voicebot-5555", "Kurz", "2026-10-20T11:00:00", "2026-10-20T11:15:00"});
    book({"voicebot-6666", "Kaputt", "kein Datum", "2026-10-20T11:15:00"});
    // Radicale refuses any item whose UID already names another object's event.
    server_->put(calendar_, "fremd.ics", event_object("voicebot-4444", "20261030T080000Z", "20261030T083000Z", "X"));
    const SyncResult r = run(request());
    EXPECT_EQ(r, (SyncResult{true, "CalDAV Sync: 1 hochgeladen, 2 empfangen/aktualisiert, 0 gelöscht."})) << log_.all();
    EXPECT_TRUE(log_.any_contains("Fehler beim Upload für Doppelt: CalDAV-Server lehnt das Speichern ab: HTTP "));
    const auto stored = rows();
    EXPECT_EQ(stored.at("voicebot-5555").status, "synced");
    EXPECT_EQ(stored.at("voicebot-6666").status, "booked_by_voicebot");  // unreadable start: silently kept
    EXPECT_FALSE(log_.any_contains("Kaputt"));
}

TEST_F(CaldavSyncTest, UnreachableServerAndEmptyAddress) {
    book({"voicebot-7777", "Max Muster", "2026-10-20T10:00:00", "2026-10-20T10:15:00"});
    SyncRequest r = request();
    const std::uint16_t closed = orvane::testing::free_loopback_port();
    r.url = "http://praxis:geheim%201@127.0.0.1:" + std::to_string(closed) + "/";
    const SyncResult down = run(r);
    EXPECT_FALSE(down.success);
    EXPECT_EQ(down.message.rfind("Verbindung zu http://127.0.0.1:" + std::to_string(closed) +
                                     "/ fehlgeschlagen: Der Server ist nicht erreichbar. Bitte prüfen, ob er läuft "
                                     "und ob Adresse und Port stimmen. (",
                                 0),
              0u)
        << down.message;
    EXPECT_FALSE(log_.any_contains("geheim"));
    EXPECT_EQ(rows().at("voicebot-7777").status, "booked_by_voicebot");

    r.url = "   ";
    r.backup_dir = (home() / "backups").string();
    EXPECT_EQ(run(r), (SyncResult{false, "URL leer."}));
    EXPECT_TRUE(std::filesystem::exists(home() / "backups"));
}

TEST_F(CaldavSyncTest, EventOutsideTheWindowKeepsItsRowUntilDeletedOnTheServer) {
    // A synced row half a year back is covered by the reconciliation ranges.
    insert({std::string("ev-alt"), std::string("2026-04-01T10:00:00"), std::string("2026-04-01T10:30:00")});
    server_->put(calendar_, "alt.ics", event_object("ev-alt", "20260401T080000Z", "20260401T083000Z", "Alt"));
    insert({std::string("ev-weg"), std::string("2026-05-01T10:00:00"), std::string("2026-05-01T10:30:00")});
    EXPECT_EQ(run(request()), (SyncResult{true, "CalDAV Sync: 0 hochgeladen, 0 empfangen/aktualisiert, 1 gelöscht."}));
    EXPECT_TRUE(rows().contains("ev-alt"));
    EXPECT_FALSE(rows().contains("ev-weg"));
}

// Peak resident memory of this process in MiB.
long peak_resident_mib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6)) / 1024;
    return -1;
}

class CaldavServerBoundsTest : public SyncTest {};

// A server that answers the first PROPFIND with a body that never ends.
TEST_F(CaldavServerBoundsTest, EndlessPropfindBodyEndsTheRunWithAClearError) {
    orvane::testing::FakeLlm dav(home() / "fake-dav",
                                 nlohmann::ordered_json{{"routes", {{"PROPFIND /dav/", {{"status", 207},
                                                                                        {"content_type", "application/xml"},
                                                                                        {"endless", true}}}}}});
    SyncRequest r;
    r.provider = "caldav";
    r.url = dav.url("/dav/");
    r.user = "praxis";
    r.password = "geheim";
    r.db_path = db_path();
    SyncLog log;
    const SyncResult result = service().sync_appointments(r, log.fn());
    EXPECT_FALSE(result.success);
    EXPECT_NE(result.message.find("ist größer als 64 MiB; abgebrochen."), std::string::npos) << result.message;
    EXPECT_LT(peak_resident_mib(), 200);
}

}  // namespace
}  // namespace orvane::calendar::test
