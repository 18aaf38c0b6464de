// The free times of a date, as the language model reads them.
#include <gtest/gtest.h>

#include "calendar_fixture.h"

namespace orvane::calendar {
namespace {

using test::at;
using test::CalendarTest;
using test::LogLines;
using test::Row;

// Two open hours give eight slots of 15 minutes, fewer than the ten times an answer lists. The
// list in the answer is then the complete set of free slots.
const std::string kMondayOnly = R"({"mo": ["08:00-10:00"]})";
// The opening " Uhr. (WICHTIG" is also the marker at which free_list cuts, so the two have to
// change together.
const std::string kTail = " Uhr. (WICHTIG: Biete NUR Zeiten aus dieser Liste an und nenne dem Patienten HÖCHSTENS DREI "
                          "davon auf einmal!)";

// The list between "Freie Zeiten: " and " Uhr.", or the whole text when the
// answer is no offer.
std::string free_list(const std::string& answer) {
    const std::string key = "Freie Zeiten: ";
    const auto b = answer.find(key);
    if (b == std::string::npos) return answer;
    // The length runs from the end of the key to the marker. With the key at 0, its 14 characters
    // and the marker at 19, that is 19 - 0 - 14 = 5, enough for "08:00".
    return answer.substr(b + key.size(), answer.find(" Uhr. (WICHTIG") - b - key.size());
}

class Availability : public CalendarTest {};

TEST_F(Availability, RefusesBadAndPastDates) {
    const auto m = manager();
    // An impossible day, a two-digit year, empty text, the German order and a trailing time all
    // get the same answer.
    for (const char* bad : {"2026-02-30", "26-10-26", "", "26.10.2026", "2026-10-26 09:00"}) {
        EXPECT_EQ(m.check_availability(bad), "Fehler: Ungültiges Datumsformat. Bitte YYYY-MM-DD (z.B. 2026-10-26) verwenden.")
            << bad;
    }
    // The date is trimmed before it is checked, and the message quotes the trimmed form.
    EXPECT_EQ(m.check_availability(" 2026-10-18 "), "Fehler: Das Datum 2026-10-18 liegt in der Vergangenheit.");
    // Today is not in the past. The default clock stands on 2026-10-19 before opening, so the
    // first slot is still offered.
    EXPECT_EQ(free_list(m.check_availability("\t2026-10-19 ")).substr(0, 5), "08:00");
}

TEST_F(Availability, ClosedDayAndDayWhoseSlotsHaveBegun) {
    // A day without hours has its own answer, distinct from the one for a day whose slots are all
    // gone.
    EXPECT_EQ(manager().check_availability("2026-10-24"),
              "[HEUTE: 2026-10-19] Am 2026-10-24 (Samstag) finden generell keine Sprechstunden statt (Praxis "
              "geschlossen).");
    // The last slot begins at this very instant: not offered.
    EXPECT_EQ(manager(at(2026, 10, 19, 16, 45)).check_availability("2026-10-19"),
              "[HEUTE: 2026-10-19] Am 2026-10-19 (Montag) sind alle Termine belegt.");
    // One second earlier the 16:45 slot still lies ahead, so a slot is offered only while its
    // start is later than now.
    EXPECT_EQ(free_list(manager(at(2026, 10, 19, 16, 44, 59)).check_availability("2026-10-19")), "16:45");
}

TEST_F(Availability, OfferNamesTheHoursTheCountAndTheFirstTenTimes) {
    // Four hours of 15-minute slots make 16. The count covers all of them, while the list stops
    // after ten, at 10:15.
    EXPECT_EQ(manager().check_availability("2026-10-21"),
              "[HEUTE: 2026-10-19] Sprechzeiten am Mittwoch: 08:00-12:00 Uhr. Am 2026-10-21 sind 16 Termine frei. "
              "Freie Zeiten: 08:00, 08:15, 08:30, 08:45, 09:00, 09:15, 09:30, 09:45, 10:00, 10:15" +
                  kTail);
    // With 60-minute slots the morning gives four and the afternoon three. The break from 12:00 to
    // 14:00 adds none, and seven times fit into the list uncut.
    const std::string monday = manager(at(2026, 10, 19, 7), 60).check_availability("2026-10-26");
    EXPECT_EQ(monday.substr(0, monday.find(" Freie")),
              "[HEUTE: 2026-10-19] Sprechzeiten am Montag: 08:00-12:00 und 14:00-17:00 Uhr. Am 2026-10-26 sind 7 "
              "Termine frei.");
    EXPECT_EQ(free_list(monday), "08:00, 09:00, 10:00, 11:00, 14:00, 15:00, 16:00");
}

TEST_F(Availability, StoredRowsBlockWhatTheyOverlap) {
    struct Case {
        const char* what;
        std::vector<Row> rows;
        std::string free;
    };
    const std::string all = "08:00, 08:15, 08:30, 08:45, 09:00, 09:15, 09:30, 09:45";
    // With no slot left the answer has no list, and free_list returns it whole. That lets this
    // text stand in the same field as the lists.
    const std::string all_taken = "[HEUTE: 2026-10-19] Am 2026-10-26 (Montag) sind alle Termine belegt.";
    // A slot is taken when a stored span overlaps it; touching ends do not count. A row at 09:10
    // without an end lasts one slot, to 09:25, and so takes 09:00 and 09:15 but leaves 09:30.
    // Times ending in Z are converted to local time, which is one hour ahead on this date: 08:00Z
    // takes the 09:00 slot. A readable start with an unreadable end blocks nothing.
    const std::vector<Case> cases{
        {"nothing stored", {}, all},
        {"09:00-09:15 takes only 09:00",
         {{"a", "2026-10-26T09:00:00", "2026-10-26T09:15:00"}},
         "08:00, 08:15, 08:30, 08:45, 09:15, 09:30, 09:45"},
        {"09:10 without end takes 09:00 and 09:15",
         {{"a", "2026-10-26T09:10:00", ""}},
         "08:00, 08:15, 08:30, 08:45, 09:30, 09:45"},
        {"NULL end counts as one slot",
         {{"a", "2026-10-26T09:10:00", std::nullopt}},
         "08:00, 08:15, 08:30, 08:45, 09:30, 09:45"},
        {"from the evening before until 08:30",
         {{"a", "2026-10-25T23:00:00", "2026-10-26T08:30:00"}},
         "08:30, 08:45, 09:00, 09:15, 09:30, 09:45"},
        {"an all-day event", {{"a", "2026-10-26T00:00:00", "2026-10-27T00:00:00"}}, all_taken},
        {"any status blocks", {{std::nullopt, "2026-10-26T08:00:00", "", std::string("storniert?")}},
         "08:15, 08:30, 08:45, 09:00, 09:15, 09:30, 09:45"},
        {"UTC text in the store",
         {{"a", "2026-10-26T08:00:00Z", "2026-10-26T08:15:00Z"}},
         "08:00, 08:15, 08:30, 08:45, 09:15, 09:30, 09:45"},
        {"unreadable and empty starts block nothing",
         {{"a", "26.10.2026 09:00", ""}, {"b", "", ""}, {"c", std::nullopt, ""}, {"d", "2026-10-26T09:00:00", "kaputt"}},
         all},
        {"end before start takes nothing", {{"a", "2026-10-26T09:00:00", "2026-10-26T08:00:00"}}, all},
        {"other days and touching ends",
         {{"a", "2026-10-25T09:00:00", ""}, {"b", "2026-10-27T08:00:00", ""}, {"c", "2026-10-26T07:00:00", "2026-10-26T08:00:00"},
          {"d", "2026-10-26T10:00:00", "2026-10-26T11:00:00"}},
         all},
    };
    for (const Case& c : cases) {
        {
            auto db = open_appointment_db(db_path());
            // Each case starts from an empty table, so the rows of one cannot block slots in the
            // next.
            db.exec("DELETE FROM termine");
        }
        for (const Row& r : c.rows) insert(r);
        EXPECT_EQ(free_list(manager(at(2026, 10, 19, 7), 15, kMondayOnly).check_availability("2026-10-26")), c.free)
            << c.what;
    }
}

TEST_F(Availability, LogsBlockedWindowsAndUnreadableRows) {
    insert({"a", "2026-10-26T09:00:00", "2026-10-26T09:15:00"});
    // Without a name the log shows "None", and without an end the window runs one slot length, to
    // 08:45.
    insert({"b", "2026-10-26T08:30:00", "", std::string("synced"), std::nullopt});
    insert({"c", "morgen", ""});
    // This row is on another day and must leave no line in the log.
    insert({"d", "2026-11-02T09:00:00", ""});
    LogLines log;
    manager(at(2026, 10, 19, 7), 15, kMondayOnly).check_availability("2026-10-26", log.fn());
    // The lines follow the order of insertion, not of time: 09:00 comes before 08:30.
    EXPECT_EQ(log.lines, (std::vector<std::string>{
                             "[Kalender-Check] Blockiertes Fenster erkannt: 26.10. 09:00 - 09:15 (Patient: Belegt)",
                             "[Kalender-Check] Blockiertes Fenster erkannt: 26.10. 08:30 - 08:45 (Patient: None)",
                             "[Kalender-Check] Fehler beim Parsen von DB-Datum 'morgen': Unbekanntes Datumsformat: morgen",
                         }));
}

TEST_F(Availability, TwelveFreeSlotsCountTwelveAndListTen) {
    // Ten-minute slots over two hours make twelve. The stored hour takes six of them, which leaves
    // the six expected first.
    const auto m = manager(at(2026, 10, 19, 7), 10, R"({"mo": ["08:00-10:00"]})");
    insert({"a", "2026-10-26T08:00:00", "2026-10-26T09:00:00"});
    const std::string answer = m.check_availability("2026-10-26");
    EXPECT_NE(answer.find(" sind 6 Termine frei."), std::string::npos) << answer;
    {
        auto db = open_appointment_db(db_path());
        db.exec("DELETE FROM termine");
    }
    const std::string twelve = m.check_availability("2026-10-26");
    EXPECT_NE(twelve.find(" sind 12 Termine frei."), std::string::npos) << twelve;
    // The count says twelve, but the list ends at 09:30 and drops 09:40 and 09:50.
    EXPECT_EQ(free_list(twelve), "08:00, 08:10, 08:20, 08:30, 08:40, 08:50, 09:00, 09:10, 09:20, 09:30");
}

TEST_F(Availability, DatabaseErrorsAreAnswered) {
    // The manager is built before the table is dropped. The check does not create the table again
    // but passes on SQLite's message.
    const auto m = manager();
    {
        auto db = open_appointment_db(db_path());
        db.exec("DROP TABLE termine");
    }
    EXPECT_EQ(m.check_availability("2026-10-26"), "Datenbankfehler: no such table: termine");
}

TEST_F(Availability, WriterHoldingTheFileBeyondTheBusyTimeoutIsADatabaseError) {
    // The short busy timeout keeps the wait for the lock to about a tenth of a second.
    const auto m = manager(at(2026, 10, 19, 7), 15, "", std::chrono::milliseconds(100));
    auto other = open_appointment_db(db_path());
    // The lock is exclusive because a plain write lock can still let readers in, and the
    // availability check only has to read.
    other.exec("BEGIN EXCLUSIVE");
    EXPECT_EQ(m.check_availability("2026-10-26"), "Datenbankfehler: database is locked");
    other.exec("ROLLBACK");
    // The same manager answers normally once the lock is gone, so the failed call leaves no
    // lasting state in it.
    EXPECT_NE(m.check_availability("2026-10-26").find("Termine frei"), std::string::npos);
}

}  // namespace
}  // namespace orvane::calendar
