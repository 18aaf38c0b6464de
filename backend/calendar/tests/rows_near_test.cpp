// The day and clash searches of termine.db: they use the table's indexes and
// still find every row that reading the whole table would count, in every
// date form the tolerant reader accepts.
#include <gtest/gtest.h>

#include <set>

#include "calendar/booked_range.h"
#include "calendar_fixture.h"

namespace orvane::calendar {
namespace {

using orvane::common::sqlite::Database;
using test::at;
using test::CalendarTest;
using test::LogLines;
using test::Row;

class RowsNear : public CalendarTest {
protected:
    // The uids visit_rows_near() passes for [from, to).
    std::set<std::string> visited(LocalDateTime from, LocalDateTime to) const {
        auto db = open_appointment_db(db_path());
        std::set<std::string> out;
        auto uid = db.prepare("SELECT caldav_uid FROM termine WHERE start_time = ? AND id = ?");
        visit_rows_near(db, from, to, [&](const orvane::common::sqlite::Statement& row) {
            uid.reset();
            uid.bindAll(row.columnText(0), row.columnInt(3));
            EXPECT_TRUE(uid.step());
            out.insert(uid.columnText(0));
            return true;
        });
        return out;
    }
    // What reading every row finds for [from, to): the rows that reach into
    // it (an end before the start included) and the rows whose dates cannot
    // be read.
    std::set<std::string> full_scan(LocalDateTime from, LocalDateTime to) const {
        auto db = open_appointment_db(db_path());
        auto rows = db.prepare("SELECT caldav_uid, start_time, end_time FROM termine");
        std::set<std::string> out;
        std::string error;
        while (rows.step()) {
            if (rows.columnView(1).empty()) continue;
            const auto range =
                read_booked_range(rows.columnView(1), rows.columnView(2), std::chrono::minutes(15), practice_zone(), error);
            if (!range || (range->start < to && range->end > from)) out.insert(rows.columnText(0));
        }
        return out;
    }
};

TEST_F(RowsNear, FindEveryRowAFullScanCountsInEachAcceptedForm) {
    // Monday 2026-10-26 (CET, UTC+1). Each row touches that day or is
    // unreadable, unless its uid begins with "away".
    const std::vector<Row> rows{
        {"stored", "2026-10-26T09:00:00", "2026-10-26T09:15:00"},
        {"stored-no-end", "2026-10-26T09:30:00", ""},
        {"stored-null-end", "2026-10-26T09:45:00", std::nullopt},
        {"fraction", "2026-10-26T10:00:00.250000", "2026-10-26T10:15:00.5"},
        {"blank", "2026-10-26 10:30:00", "2026-10-26 10:45:00"},
        {"no-seconds", "2026-10-26T11:00", "2026-10-26T11:15"},
        {"hour-only", "2026-10-26T12", ""},
        {"date-only", "2026-10-26", ""},
        {"basic-iso", "20261026T140000", "20261026T141500"},
        {"utc", "2026-10-26T13:30:00Z", "2026-10-26T13:45:00Z"},
        {"offset", "2026-10-26T15:00:00+01:00", "2026-10-26T15:15:00+01:00"},
        {"offset-from-the-day-before", "2026-10-25T23:30:00-10:00", "2026-10-25T23:45:00-10:00"},
        {"basic-strptime", "20261026 160000", "20261026 161500"},
        {"basic-date", "20261026", ""},
        {"blanks-around", " 2026-10-26T16:30:00 ", " 2026-10-26T16:45:00 "},
        {"evening-before", "2026-10-25T23:00:00", "2026-10-26T08:30:00"},
        {"all-day", "2026-10-26T00:00:00", "2026-10-27T00:00:00"},
        {"week-long", "2026-10-19T08:00:00", "2026-10-30T18:00:00"},
        {"years-long", "2020-01-01T00:00:00", "2030-01-01T00:00:00"},
        {"stored-start-other-end", "2026-10-24T20:00:00", "2026-10-26 09:00"},
        {"end-before-start", "2026-10-26T09:00:00", "2026-10-26T08:00:00"},
        {"february-30", "2026-02-30T09:00:00", ""},
        {"hour-24", "2026-10-26T24:00:00", ""},
        {"year-0", "0000-10-26T09:00:00", ""},
        {"unreadable-end", "2026-03-01T09:00:00", "kaputt"},
        {"words", "morgen", ""},
        {"away-before", "2026-10-24T09:00:00", "2026-10-24T09:15:00"},
        {"away-after", "2026-10-27T00:00:00", "2026-10-27T00:15:00"},
        {"away-touching", "2026-10-25T23:00:00", "2026-10-26T00:00:00"},
        {"away-empty", "", ""},
        {"away-null", std::nullopt, ""},
    };
    for (const Row& r : rows) insert(r);

    const LocalDateTime day = at(2026, 10, 26);
    const std::set<std::string> expected = full_scan(day, day + date::days(1));
    for (const Row& r : rows) {
        EXPECT_EQ(expected.count(*r.uid), r.uid->rfind("away", 0) == 0 ? 0u : 1u) << *r.uid;
    }
    const std::set<std::string> found = visited(day, day + date::days(1));
    for (const std::string& uid : expected) EXPECT_EQ(found.count(uid), 1u) << uid;
    // Plain rows of other days stay out of the search.
    EXPECT_EQ(found.count("away-after"), 0u);
    EXPECT_EQ(found.count("away-empty") + found.count("away-null"), 0u);

    // A booking's interval: the same holds for the clash search.
    for (const auto& [from, to] : {std::pair{at(2026, 10, 26, 9), at(2026, 10, 26, 9, 15)},
                                   std::pair{at(2026, 10, 26, 16, 45), at(2026, 10, 26, 17)}}) {
        const std::set<std::string> near = visited(from, to);
        for (const std::string& uid : full_scan(from, to)) EXPECT_EQ(near.count(uid), 1u) << uid;
    }
}

TEST_F(RowsNear, AMultiDayAppointmentBlocksTheDayAndUnreadableRowsAreLoggedWhateverTheirDate) {
    insert({"urlaub", "2026-10-19T08:00:00", "2026-10-30T18:00:00", std::string("synced"), std::string("Urlaub")});
    insert({"kaputt", "2026-02-30T09:00:00", ""});
    LogLines log;
    EXPECT_EQ(manager().check_availability("2026-10-26", log.fn()),
              "[HEUTE: 2026-10-19] Am 2026-10-26 (Montag) sind alle Termine belegt.");
    EXPECT_EQ(log.lines, (std::vector<std::string>{
                             "[Kalender-Check] Blockiertes Fenster erkannt: 19.10. 08:00 - 18:00 (Patient: Urlaub)",
                             "[Kalender-Check] Fehler beim Parsen von DB-Datum '2026-02-30T09:00:00': Unbekanntes "
                             "Datumsformat: 2026-02-30T09:00:00",
                         }));
    LogLines booking_log;
    const std::string answer =
        manager().book_appointment({"2026-10-28", "10:00", "Erika Muster", "01.01.1980", "", ""}, booking_log.fn());
    EXPECT_EQ(answer, "Buchung abgelehnt: Termin 2026-10-28 um 10:00 Uhr ist bereits anderweitig vergeben.");
    EXPECT_EQ(booking_log.lines.back(),
              "[Kalender-Check] Buchungskollision mit bestehendem Termin erkannt: 2026-10-19 08:00 bis 18:00");
}

// A file made before the indexes existed gets them, and both parts of the
// search are index searches, not scans of the table.
TEST_F(RowsNear, OlderFilesGetTheIndexesAndTheSearchUsesThem) {
    const std::string path = (home() / "alt.db").string();
    {
        Database db(path);
        db.exec(
            "CREATE TABLE termine (id INTEGER PRIMARY KEY AUTOINCREMENT, caldav_uid TEXT UNIQUE, patient_name TEXT, "
            "patient_birthdate TEXT, patient_phone TEXT, start_time TEXT, end_time TEXT, reason TEXT, status TEXT, "
            "created_at TEXT);"
            "INSERT INTO termine (caldav_uid, start_time) VALUES ('alt', '2026-10-26T09:00:00')");
    }
    ensure_sqlite_db(path);
    Database db(path);
    auto plan = db.prepare("EXPLAIN QUERY PLAN " + rows_near_query());
    std::vector<std::string> steps;
    while (plan.step()) {
        const std::string detail = plan.columnText(3);
        if (detail.find("termine") != std::string::npos) steps.push_back(detail);
    }
    EXPECT_EQ(steps, (std::vector<std::string>{
                         "SEARCH termine USING COVERING INDEX " + std::string(kStartIndex) +
                             " (start_time>? AND start_time<?)",
                         "SCAN termine USING COVERING INDEX " + std::string(kIrregularIndex),
                     }));
    EXPECT_NE(manager().check_availability("2026-10-26").find("Termine frei"), std::string::npos);
}

}  // namespace
}  // namespace orvane::calendar
