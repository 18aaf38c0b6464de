// Booking one appointment: every refusal, the stored row, and two calls
// racing for one slot.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "calendar_fixture.h"

namespace orvane::calendar {
namespace {

using test::at;
using test::CalendarTest;
using test::LogLines;
using test::Row;

const char* const kFormat = "Fehler: Ungültiges Format. Zwingend JJJJ-MM-TT und HH:MM verwenden.";
const char* const kPast = "Fehler: Termine in der Vergangenheit können nicht gebucht werden.";
// One text serves both a missing name and a missing birth date.
const char* const kRequired =
    "Fehler: Für eine Buchung ist Vor- und Nachname sowie das Geburtsdatum zwingend erforderlich.";

// The defaults form a valid request, so that a case spells out only the part it wants to break.
BookingRequest request(std::string date, std::string time, std::string name = "Max Muster",
                       std::string birth = "01.02.1980") {
    return {std::move(date), std::move(time), std::move(name), std::move(birth), "Kontrolle", "+4930123456"};
}

// The same refusal covers closed days, breaks, times outside the hours and minutes that do not
// fall on a slot start. It quotes the date twice and the time once, both as trimmed input.
std::string off_grid(const std::string& d, const std::string& t) {
    return "FEHLER: Der Termin " + d + " um " + t +
           " Uhr liegt außerhalb der Sprechzeiten, in der Pause oder in einem blockierten Raster! Bitte nutze "
           "ZWINGEND das Tool 'check_availability' für den " +
           d + ", um die tatsächlich gültigen Zeiten zu erhalten.";
}

// Tests compare this text in full, so a refusal for another reason, such as a database error, does
// not pass as a clash.
std::string rejected(const std::string& d, const std::string& t) {
    return "Buchung abgelehnt: Termin " + d + " um " + t + " Uhr ist bereits anderweitig vergeben.";
}

class Booking : public CalendarTest {};

TEST_F(Booking, RefusalsInTheirOrderAndNothingWritten) {
    struct Case {
        BookingRequest req;
        LocalDateTime now;
        std::string answer;
    };
    const LocalDateTime early = at(2026, 10, 19, 7);
    // The row at 09:07:30 has two faults, a past time and no name, and the past time is reported
    // first. 17:00 is refused because the hours end there and no slot begins. The name of blanks
    // and the birth date " <> " count as missing, since sanitising turns angle brackets into
    // blanks and then trims.
    const std::vector<Case> cases{
        {request("2026-02-30", "09:00"), early, kFormat},
        {request("2026-10-26", "24:00"), early, kFormat},
        {request("2026-10-26", "9.15"), early, kFormat},
        {request("26-10-26", "09:00"), early, kFormat},
        {request("2026-10-26", ""), early, kFormat},
        // A model's date with a long run of blanks inside.
        {request("2031-03-04" + std::string(200000, ' ') + "x", "09:00"), early, kFormat},
        {request("2026-10-26", "09:00", "", ""), at(2026, 10, 26, 9, 7, 30), kPast},
        // The current minute once its first instant has passed.
        {request("2026-10-26", "09:15"), at(2026, 10, 26, 9, 15) + std::chrono::microseconds(1), kPast},
        {request(" 2026-10-26", "09:07 "), early, off_grid("2026-10-26", "09:07")},
        {request("2026-10-26", "12:30"), early, off_grid("2026-10-26", "12:30")},
        {request("2026-10-26", "07:45"), early, off_grid("2026-10-26", "07:45")},
        {request("2026-10-26", "17:00"), early, off_grid("2026-10-26", "17:00")},
        {request("2026-10-24", "09:00"), early, off_grid("2026-10-24", "09:00")},
        {request("2026-10-26", "09:15", "\t\r\n", "01.02.1980"), early, kRequired},
        {request("2026-10-26", "09:15", "Max Muster", " <> "), early, kRequired},
    };
    for (const Case& c : cases) {
        // Each case needs its own manager, because the clock is fixed when the manager is made.
        EXPECT_EQ(manager(c.now).book_appointment(c.req), c.answer) << c.req.date << " " << c.req.time;
    }
    // Checked once after the loop: none of the refusals may have written a row.
    EXPECT_EQ(count_rows(), 0);
}

TEST_F(Booking, StoresTheSanitisedRowAndQuotesTheTrimmedInput) {
    // The microseconds are there to show that created_at keeps them, padded to six digits: 345
    // becomes .000345.
    const LocalDateTime now = at(2026, 10, 19, 7, 1, 2) + std::chrono::microseconds(345);
    // The name has 102 characters and is cut to 80, which drops the tab and the b. The other
    // fields have blanks or line breaks at their ends or angle brackets inside.
    BookingRequest req{" 2026-10-26 ", " 9:15 ", std::string(100, 'a') + "\tb",
                       "\n1. Februar 1980\n", "Schmerz <b>links</b>", "  +49 30 123  "};
    const std::string answer = manager(now).book_appointment(req);
    const std::string name80(80, 'a');
    // The answer repeats the time as it was typed, "9:15", while the row below stores it as
    // 09:15:00. Name and birth date appear in their sanitised form.
    EXPECT_EQ(answer, "ERFOLG: Termin fest gebucht am 2026-10-26 um 9:15 Uhr für " + name80 + " (Geb: 1. Februar 1980).");

    auto db = open_appointment_db(db_path());
    auto s = db.prepare(
        "SELECT caldav_uid, patient_name, patient_birthdate, patient_phone, start_time, end_time, reason, status, "
        "created_at FROM termine");
    ASSERT_TRUE(s.step());
    const std::string first_uid = s.columnText(0);
    // A fixed prefix and a random UUID of version 4: the third group begins with 4 and the fourth
    // with 8, 9, a or b.
    EXPECT_TRUE(std::regex_match(first_uid,
                                 std::regex("voicebot-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << first_uid;
    EXPECT_EQ(s.columnText(1), name80);
    EXPECT_EQ(s.columnText(2), "1. Februar 1980");
    EXPECT_EQ(s.columnText(3), "+49 30 123");
    EXPECT_EQ(s.columnText(4), "2026-10-26T09:15:00");
    // The end is the start plus one slot of 15 minutes.
    EXPECT_EQ(s.columnText(5), "2026-10-26T09:30:00");
    // Each angle bracket becomes one blank, so "Schmerz <b>" turns into "Schmerz", two blanks and
    // "b". The blank left by the last bracket is trimmed.
    EXPECT_EQ(s.columnText(6), "Schmerz  b links /b");
    EXPECT_EQ(s.columnText(7), "booked_by_voicebot");
    EXPECT_EQ(s.columnText(8), "2026-10-19T07:01:02.000345");
    EXPECT_FALSE(s.step());

    // Lengths count characters, not bytes; empty reason and number are fine.
    const std::string umlauts = [] {
        std::string u;
        for (int i = 0; i < 100; ++i) u += "ä";
        return u;
    }();
    EXPECT_EQ(manager().book_appointment({"2026-10-26", "10:00", umlauts, "1980", "", ""}).rfind("ERFOLG", 0), 0u);
    auto n = db.prepare("SELECT patient_name, reason, patient_phone, caldav_uid FROM termine WHERE start_time = ?");
    n.bindAll(std::string("2026-10-26T10:00:00"));
    ASSERT_TRUE(n.step());
    // In UTF-8 an "ä" takes two bytes, so 80 characters are 160 bytes. A limit counted in bytes
    // would have kept only 40 of them.
    EXPECT_EQ(n.columnText(0), umlauts.substr(0, 160));
    EXPECT_EQ(n.columnText(1), "");
    EXPECT_EQ(n.columnText(2), "");
    // Every booking needs its own uid, because the column is unique and a repeated value would
    // make the insert fail.
    EXPECT_NE(n.columnText(3), first_uid);
}

TEST_F(Booking, ClashesWithAnyStoredRow) {
    struct Case {
        Row stored;
        const char* time;
        bool booked;
    };
    // A stored row from 09:00 to 09:15 leaves both neighbours free, since touching ends do not
    // clash. A row at 09:10 without an end counts as one slot, to 09:25, and so blocks 09:00 and
    // 09:15 but not 09:30. Status and uid play no part, and an unreadable start blocks nothing.
    const std::vector<Case> cases{
        {{"a", "2026-10-26T09:00:00", "2026-10-26T09:15:00"}, "09:15", true},
        {{"a", "2026-10-26T09:00:00", "2026-10-26T09:15:00"}, "08:45", true},
        {{"a", "2026-10-26T09:00:00", "2026-10-26T09:15:00"}, "09:00", false},
        {{"a", "2026-10-26T09:10:00", ""}, "09:00", false},
        {{"a", "2026-10-26T09:10:00", ""}, "09:15", false},
        {{"a", "2026-10-26T09:10:00", ""}, "09:30", true},
        {{"a", "2026-10-26T09:00:00", "", std::string("synced")}, "09:00", false},
        {{std::nullopt, "2026-10-26T09:00:00", "", std::nullopt}, "09:00", false},
        {{"a", "2026-10-26T00:00:00", "2026-10-27T00:00:00"}, "16:45", false},
        {{"a", "kaputt", ""}, "09:00", true},
    };
    for (const Case& c : cases) {
        {
            auto db = open_appointment_db(db_path());
            db.exec("DELETE FROM termine");
        }
        insert(c.stored);
        const std::string answer = manager().book_appointment(request("2026-10-26", c.time));
        if (c.booked) {
            EXPECT_EQ(answer.rfind("ERFOLG: ", 0), 0u) << c.stored.start.value_or("NULL") << " " << c.time;
            // The stored row and the new booking make two; after a refusal only the stored row is
            // left.
            EXPECT_EQ(count_rows(), 2);
        } else {
            EXPECT_EQ(answer, rejected("2026-10-26", c.time)) << c.stored.start.value_or("NULL");
            EXPECT_EQ(count_rows(), 1);
        }
    }
}

TEST_F(Booking, LogsTheFirstClashAndUnreadableRows) {
    // This row cannot be read. It is logged and the scan goes on to the next one.
    insert({"x", "nie", ""});
    insert({"a", "2026-10-26T09:00:00", "2026-10-26T09:15:00"});
    // This row overlaps the wanted slot as well, but the scan ends at the first clash, so the log
    // has no line for it.
    insert({"b", "2026-10-26T09:05:00", "2026-10-26T09:20:00"});
    LogLines log;
    EXPECT_EQ(manager().book_appointment(request("2026-10-26", "09:00"), log.fn()), rejected("2026-10-26", "09:00"));
    EXPECT_EQ(log.lines, (std::vector<std::string>{
                             "[Kalender-Check] Fehler beim Parsen von DB-Datum 'nie': Unbekanntes Datumsformat: nie",
                             "[Kalender-Check] Buchungskollision mit bestehendem Termin erkannt: 2026-10-26 09:00 bis 09:15",
                         }));
}

TEST_F(Booking, DatabaseErrorsAreAnsweredAndLeaveNothingBehind) {
    const auto m = manager();
    {
        auto db = open_appointment_db(db_path());
        db.exec("DROP TABLE termine");
    }
    // Booking does not create a missing table; SQLite's message is returned behind the prefix for
    // bookings.
    EXPECT_EQ(m.book_appointment(request("2026-10-26", "09:00")), "Datenbankfehler bei Buchung: no such table: termine");

    // A failing insert rolls back: a trigger refuses the row after the scan.
    ensure_sqlite_db(db_path());
    {
        auto db = open_appointment_db(db_path());
        // The trigger fires only on an insert, so the scan for clashes passes first. Its text
        // 'gesperrt' then becomes the database error in the answer.
        db.exec(
            "CREATE TRIGGER nein BEFORE INSERT ON termine BEGIN SELECT RAISE(ABORT, 'gesperrt'); END;");
    }
    EXPECT_EQ(m.book_appointment(request("2026-10-26", "09:00")), "Datenbankfehler bei Buchung: gesperrt");
    EXPECT_EQ(count_rows(), 0);
    // The write lock was given back.
    auto db = open_appointment_db(db_path());
    // Dropping the trigger is itself a write and would fail if the failed booking still held its
    // transaction open.
    db.exec("DROP TRIGGER nein");
    EXPECT_EQ(m.book_appointment(request("2026-10-26", "09:00")).rfind("ERFOLG", 0), 0u);
}

TEST_F(Booking, LockHeldBeyondTheBusyTimeoutIsADatabaseError) {
    // The 100 milliseconds bound the wait for the lock, so the test does not sit through a longer
    // timeout.
    const auto m = manager(at(2026, 10, 19, 7), 15, "", std::chrono::milliseconds(100));
    auto other = open_appointment_db(db_path());
    {
        // Holds the write lock without writing anything. It is never committed, so leaving the
        // block rolls it back and frees the lock for the booking below.
        orvane::common::sqlite::Transaction writer(other);
        EXPECT_EQ(m.book_appointment(request("2026-10-26", "09:00")),
                  "Datenbankfehler bei Buchung: database is locked");
    }
    EXPECT_EQ(count_rows(), 0);
    // The same manager books the slot at once after the lock is released, so the earlier refusal
    // left nothing reserved.
    EXPECT_EQ(m.book_appointment(request("2026-10-26", "09:00")).rfind("ERFOLG", 0), 0u);
}

// Several calls book the same slot at once: the scan and the insert share
// one write transaction, so exactly one of them gets the slot.
TEST_F(Booking, RacingCallsGetOneSuccessPerSlot) {
    // One manager serves all threads, so book_appointment has to cope with concurrent calls on the
    // same object.
    const auto m = manager();
    const std::vector<std::string> times{"08:00", "08:15", "08:30", "08:45", "09:00", "09:15", "09:30", "09:45",
                                         "10:00", "10:15", "10:30", "10:45", "11:00", "11:15", "11:30", "11:45"};
    for (const std::string& time : times) {
        constexpr int kCallers = 4;
        // Works as a starting gate: each thread counts itself in and waits until all four have
        // arrived. Without it the first call could be finished before the last thread starts, and
        // nothing would race.
        std::atomic<int> ready{0};
        // Sized in advance, so each thread writes to its own element and the vector never grows
        // while they run. No lock is needed.
        std::vector<std::string> answers(kCallers);
        std::vector<std::thread> callers;
        for (int i = 0; i < kCallers; ++i) {
            // The index is captured by value because the loop changes it while the threads run.
            // The references stay valid, as all threads are joined within the same round.
            callers.emplace_back([&, i] {
                ready.fetch_add(1);
                while (ready.load() < kCallers) std::this_thread::yield();
                answers[static_cast<std::size_t>(i)] =
                    m.book_appointment(request("2026-10-26", time, "Anrufer " + std::to_string(i)));
            });
        }
        // The answers may be read only after every thread has finished writing.
        for (auto& t : callers) t.join();
        int successes = 0;
        for (const auto& a : answers) {
            // Whoever does not succeed must get the exact text for a taken slot. A "database is
            // locked" answer would fail here, so waiting callers have to get the lock within the
            // default busy timeout.
            if (a.find("ERFOLG") != std::string::npos)
                ++successes;
            else
                EXPECT_EQ(a, rejected("2026-10-26", time));
        }
        EXPECT_EQ(successes, 1) << time;
    }
    // Sixteen slots must give sixteen rows. This also catches a second row written by a call that
    // reported a refusal.
    EXPECT_EQ(count_rows(), static_cast<std::int64_t>(times.size()));
}

}  // namespace
}  // namespace orvane::calendar
