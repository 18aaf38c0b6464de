/*
 * Checks how ensure_sqlite_db finds, creates and upgrades the appointment database, and how the
 * upsert and upload functions behave on the result. The upgrade tests build an older table by hand
 * through a raw connection, close it by leaving the block, run ensure_sqlite_db on the path and
 * read schema or rows back through a new connection. Functions that work on single rows are called
 * after ensure_sqlite_db has prepared the file, because they rely on its columns and its unique
 * index.
 */
#include "calendar/appointment_db.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "calendar_fixture.h"

namespace orvane::calendar {
namespace {

namespace fs = std::filesystem;
using orvane::common::sqlite::Database;
using test::at;

// Lists the column names in table order, so a test can see with back() whether a column was
// appended at the end. A missing table gives an empty list, not an error.
std::vector<std::string> columns(const std::string& path) {
    Database db(path);
    auto s = db.prepare("SELECT name FROM pragma_table_info('termine')");
    std::vector<std::string> out;
    while (s.step()) out.push_back(s.columnText(0));
    return out;
}

// Joins the SQL of the stored schema objects into one string, so that a new index shows up in a
// comparison as well as a changed table. The aggregate returns one row even for an empty schema,
// hence the unchecked step.
std::string schema(const std::string& path) {
    Database db(path);
    auto s = db.prepare("SELECT group_concat(sql, ';') FROM sqlite_master");
    s.step();
    return s.columnText(0);
}

class AppointmentDb : public orvane::testing::IsolatedHomeTest {};

TEST_F(AppointmentDb, CreatesTheTableAtTheDefaultLocation) {
    const std::string expected = (home() / "Documents" / "Orvane" / "Datenbanken" / "termine.db").string();
    // An empty path and one made of blanks both select the default location. The first call
    // creates the file, the second finds it already there.
    EXPECT_EQ(ensure_sqlite_db(""), expected);
    EXPECT_EQ(ensure_sqlite_db(" \t "), expected);
    EXPECT_EQ(columns(expected),
              (std::vector<std::string>{"id", "caldav_uid", "patient_name", "patient_birthdate", "patient_phone",
                                        "start_time", "end_time", "reason", "status", "created_at"}));
    // A second call changes nothing.
    const std::string before = schema(expected);
    EXPECT_EQ(ensure_sqlite_db(expected), expected);
    EXPECT_EQ(schema(expected), before);
}

TEST_F(AppointmentDb, DefaultFollowsTheXdgDocumentsFolder) {
    fs::create_directories(home() / ".config");
    // The stream is a temporary that closes at the end of the statement, so the text is in the
    // file before ensure_sqlite_db runs. The expected path needs the comment line skipped and
    // $HOME expanded.
    std::ofstream(home() / ".config" / "user-dirs.dirs") << "# comment\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n";
    EXPECT_EQ(ensure_sqlite_db(""), (home() / "Dokumente" / "Orvane" / "Datenbanken" / "termine.db").string());
}

TEST_F(AppointmentDb, CreatesMissingFoldersAndTakesBareNamesInTheWorkingFolder) {
    const std::string nested = (home() / "a" / "b" / "termine.db").string();
    // The blanks around the path are trimmed for the file and for the returned value, and the
    // folders a and b are created on the way.
    EXPECT_EQ(ensure_sqlite_db("  " + nested + " "), nested);
    EXPECT_TRUE(fs::exists(nested));

    // The working folder belongs to the whole process, so it is put back before the last check.
    // Otherwise later tests would run inside this test's folder.
    const fs::path old_cwd = fs::current_path();
    fs::create_directories(home() / "work");
    fs::current_path(home() / "work");
    // A bare name comes back as given and is not made absolute.
    EXPECT_EQ(ensure_sqlite_db("eigene.db"), "eigene.db");
    fs::current_path(old_cwd);
    EXPECT_TRUE(fs::exists(home() / "work" / "eigene.db"));
}

TEST_F(AppointmentDb, FailuresReachTheCaller) {
    // A regular file stands where a folder is needed, so the path below it cannot be created.
    std::ofstream(home() / "not-a-folder") << "x";
    EXPECT_THROW(ensure_sqlite_db((home() / "not-a-folder" / "termine.db").string()), std::exception);
    // The bytes carry no SQLite header. SQLite notices this when it first reads the file, and the
    // error must arrive as SqliteError.
    std::ofstream(home() / "garbage.db") << std::string(4096, 'x');
    EXPECT_THROW(ensure_sqlite_db((home() / "garbage.db").string()), orvane::common::sqlite::SqliteError);
}

TEST_F(AppointmentDb, OldTableGainsBirthdateAsLastColumn) {
    const std::string path = (home() / "alt.db").string();
    {
        Database db(path);
        // This table lacks patient_birthdate. A new table has that column in fourth place, an
        // upgraded one at the end, so queries must name their columns and not count on positions.
        db.exec(
            "CREATE TABLE termine (id INTEGER PRIMARY KEY AUTOINCREMENT, caldav_uid TEXT UNIQUE, patient_name TEXT, "
            "patient_phone TEXT, start_time TEXT, end_time TEXT, reason TEXT, status TEXT, created_at TEXT);"
            "INSERT INTO termine (patient_name, start_time) VALUES ('Alt', '2026-10-26T09:00:00')");
    }
    ensure_sqlite_db(path);
    EXPECT_EQ(columns(path).back(), "patient_birthdate");
    Database db(path);
    auto s = db.prepare("SELECT patient_name, patient_birthdate FROM termine");
    ASSERT_TRUE(s.step());
    EXPECT_EQ(s.columnText(0), "Alt");
    // Rows from before the upgrade hold NULL in the new column, not empty text.
    EXPECT_TRUE(s.isNull(1));
}

// A table from before `caldav_uid` existed gets the column and, with it, the
// unique index the download upsert relies on.
TEST_F(AppointmentDb, TableWithoutUidGetsTheUniqueIndexAndUpsertsWork) {
    const std::string path = (home() / "ganz-alt.db").string();
    {
        Database db(path);
        // Both local rows have NULL in caldav_uid once the column is added. SQLite treats NULLs as
        // distinct in a unique index, so they do not clash.
        db.exec(
            "CREATE TABLE termine (id INTEGER PRIMARY KEY AUTOINCREMENT, patient_name TEXT, patient_phone TEXT, "
            "start_time TEXT, end_time TEXT, reason TEXT, status TEXT, created_at TEXT);"
            "INSERT INTO termine (patient_name, start_time, status) VALUES ('Lokal', '2026-10-26T08:00:00', 'x');"
            "INSERT INTO termine (patient_name, start_time, status) VALUES ('Lokal2', '2026-10-26T08:30:00', 'x')");
    }
    ensure_sqlite_db(path);
    auto db = open_appointment_db(path);
    const LocalDateTime created = at(2026, 10, 1, 12);
    upsert_downloaded_event(db, {"srv-1", "Termin", "2026-10-27T10:00:00", "2026-10-27T10:30:00"}, created);
    // Changes reason and status locally so that the second upsert can show what it leaves alone:
    // name, start and end follow the server, while reason, status and the first created_at stay.
    db.exec("UPDATE termine SET reason = 'Kontrolle', status = 'eigener' WHERE caldav_uid = 'srv-1'");
    upsert_downloaded_event(db, {"srv-1", "Verschoben", "2026-10-28T11:00:00", ""}, at(2026, 10, 2, 12));

    auto s = db.prepare(
        "SELECT patient_name, start_time, end_time, status, reason, created_at FROM termine WHERE caldav_uid = 'srv-1'");
    ASSERT_TRUE(s.step());
    EXPECT_EQ(s.columnText(0), "Verschoben");
    EXPECT_EQ(s.columnText(1), "2026-10-28T11:00:00");
    EXPECT_EQ(s.columnText(2), "");
    EXPECT_EQ(s.columnText(3), "eigener");
    EXPECT_EQ(s.columnText(4), "Kontrolle");
    EXPECT_EQ(s.columnText(5), "2026-10-01T12:00:00");
    EXPECT_FALSE(s.step());
    auto n = db.prepare("SELECT COUNT(*) FROM termine");
    n.step();
    // Two local rows and one server row: the second upsert updated its row and added none.
    EXPECT_EQ(n.columnInt(0), 3);
}

TEST_F(AppointmentDb, DuplicateUidsKeepTheTableUsableAndTheLogSaysWhy) {
    const std::string path = (home() / "doppelt.db").string();
    {
        Database db(path);
        // The uids 'a' and 'b' occur twice, which gives the 2 in the expected message. The single
        // 'c' and the two NULL rows do not count as duplicates.
        db.exec(
            "CREATE TABLE termine (id INTEGER PRIMARY KEY AUTOINCREMENT, patient_name TEXT, patient_phone TEXT, "
            "start_time TEXT, end_time TEXT, reason TEXT, status TEXT, created_at TEXT, caldav_uid TEXT);"
            "INSERT INTO termine (caldav_uid) VALUES ('a'), ('a'), ('b'), ('b'), ('c'), (NULL), (NULL)");
    }
    std::vector<std::pair<std::string, bool>> lines;
    ensure_sqlite_db(path, [&](const std::string& t, bool d) { lines.emplace_back(t, d); });
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first.rfind("[Kalender-DB] Eindeutiger Index auf caldav_uid nicht angelegt: 2 Kennungen", 0), 0u)
        << lines[0].first;
    // The flag is false, so this is a normal log line and not a detail line.
    EXPECT_FALSE(lines[0].second);
    // The failed index does not stop the upgrade: the birthdate column is still added.
    EXPECT_EQ(columns(path).back(), "patient_birthdate");

    // Once the duplicates are gone the next start creates the index.
    {
        Database db(path);
        // Ids start at 1 in insert order, so 2 and 4 are the second 'a' and the second 'b'.
        db.exec("DELETE FROM termine WHERE id IN (2, 4)");
    }
    lines.clear();
    ensure_sqlite_db(path, [&](const std::string& t, bool d) { lines.emplace_back(t, d); });
    EXPECT_TRUE(lines.empty());
    auto db = open_appointment_db(path);
    upsert_downloaded_event(db, {"a", "Neu", "2026-10-27T10:00:00", ""}, at(2026, 10, 1));
    // The remaining 'a' row had no name, so a count of 1 together with 'Neu' shows that the upsert
    // found and updated it.
    auto s = db.prepare("SELECT COUNT(*), MAX(patient_name) FROM termine WHERE caldav_uid = 'a'");
    s.step();
    EXPECT_EQ(s.columnInt(0), 1);
    EXPECT_EQ(s.columnText(1), "Neu");
}

TEST_F(AppointmentDb, UploadBookkeeping) {
    const std::string path = ensure_sqlite_db((home() / "t.db").string());
    auto db = open_appointment_db(path);
    db.exec(
        "INSERT INTO termine (caldav_uid, patient_name, start_time, status) VALUES "
        "('voicebot-1', 'Eins', '2026-10-26T08:00:00', 'booked_by_voicebot'),"
        "('srv', 'Server', '2026-10-26T09:00:00', 'synced'),"
        "('voicebot-2', 'Zwei', '2026-10-26T10:00:00', 'booked_by_voicebot')");
    // The status alone decides what is pending, so the synced row is left out.
    auto pending = pending_uploads(db);
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[0].patient_name, "Eins");
    EXPECT_EQ(pending[1].caldav_uid, "voicebot-2");
    mark_uploaded(db, pending[0].id);
    // Besides the status, this replaces the row's caldav_uid with the given id. The query below
    // therefore looks the row up by its primary key.
    mark_uploaded_as(db, pending[1].id, "AAMkGraphId");
    EXPECT_TRUE(pending_uploads(db).empty());
    auto s = db.prepare("SELECT caldav_uid FROM termine WHERE id = ? AND status = 'synced'");
    s.bindAll(pending[1].id);
    ASSERT_TRUE(s.step());
    EXPECT_EQ(s.columnText(0), "AAMkGraphId");
}

}  // namespace
}  // namespace orvane::calendar
