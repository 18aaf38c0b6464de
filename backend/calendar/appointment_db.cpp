/*
 * Creates and upgrades the SQLite table of appointments and runs the searches and calendar sync
 * statements on it. ensure_sqlite_db settles the path, compares the table's shape with what the
 * other functions rely on and adds what is missing; it has to run before they do. The day searches
 * depend on two indexes built from the same expression as their query. In the sync,
 * pending_uploads lists booked rows, the two mark functions turn them into synced ones, and
 * upsert_downloaded_event stores events coming the other way, matched by caldav_uid.
 */
#include "calendar/appointment_db.h"

#include <spdlog/spdlog.h>

#include <cstdlib>
#include <fstream>

#include "calendar/date_text.h"
#include "orvane/common/unicode_text.h"

namespace orvane::calendar {
namespace {

namespace fs = std::filesystem;
using orvane::common::sqlite::Database;
using orvane::common::sqlite::SqliteError;
using orvane::common::sqlite::Transaction;

// UNIQUE makes SQLite create an index of its own on caldav_uid, so a table made here needs no
// kUidIndex.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS termine ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "caldav_uid TEXT UNIQUE, "
    "patient_name TEXT, "
    "patient_birthdate TEXT, "
    "patient_phone TEXT, "
    "start_time TEXT, "
    "end_time TEXT, "
    "reason TEXT, "
    "status TEXT, "
    "created_at TEXT)";

constexpr const char* kUidIndex = "termine_caldav_uid_unique";

// 1 for a row whose times the day searches find by its start: the start is
// a stored text of a real date (strftime with a no-op modifier rewrites an
// impossible date or hour 24, so the text differs), and the end is empty or
// such a text no more than a day after the start. Any other row is 0. The
// partial index and the query must spell this alike, or SQLite cannot use
// the index.
std::string plain_row_expression() {
    // For '2024-02-30T10:00:00' strftime yields '2024-03-01T10:00:00', so the comparison fails.
    auto stored = [](const char* column) {
        return std::string("(") + column + " >= '0001' AND " + column + " = strftime('%Y-%m-%dT%H:%M:%S', " +
               column + ", '+0 seconds'))";
    };
    // CASE turns a NULL condition into 0, so a row without a start still gets a definite value.
    // The stored form sorts as text in time order, which is why <= works on the end.
    return "(CASE WHEN " + stored("start_time") + " AND (end_time IS NULL OR end_time = '' OR (" + stored("end_time") +
           " AND end_time <= strftime('%Y-%m-%dT%H:%M:%S', start_time, '+1 day'))) THEN 1 ELSE 0 END)";
}

// Both indexes hold every column the searches read, so that a search reads
// a few neighbouring index pages and no table rows.
void add_time_indexes(Database& db) {
    // read_shape recognises both indexes by name alone. A changed column list or row expression
    // therefore needs a new index name, or existing databases keep the old definition.
    db.exec("CREATE INDEX IF NOT EXISTS " + std::string(kStartIndex) +
            " ON termine(start_time, end_time, patient_name)");
    db.exec("CREATE INDEX IF NOT EXISTS " + std::string(kIrregularIndex) +
            " ON termine(start_time, end_time, patient_name) WHERE " + plain_row_expression() + " = 0");
}

fs::path home_folder() {
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    throw std::runtime_error("Der Benutzerordner ist nicht bekannt (HOME ist nicht gesetzt).");
}

// The XDG documents folder as the desktop app finds it: XDG_DOCUMENTS_DIR of
// user-dirs.dirs, else ~/Documents.
fs::path documents_folder() {
    // Read first, so a missing HOME throws even when XDG_CONFIG_HOME is set.
    const fs::path home = home_folder();
    const char* config = std::getenv("XDG_CONFIG_HOME");
    const fs::path dirs = (config && *config ? fs::path(config) : home / ".config") / "user-dirs.dirs";
    std::ifstream in(dirs);
    std::string line;
    // If the file can't be opened, the loop ends at once and the fallback below applies.
    while (std::getline(in, line)) {
        const std::string key = "XDG_DOCUMENTS_DIR=";
        if (line.rfind(key, 0) != 0) continue;
        std::string value = line.substr(key.size());
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        // With HOME=/home/x, "$HOME/Dokumente" becomes "/home/x/Dokumente"; 5 is the length of
        // "$HOME".
        if (value.rfind("$HOME", 0) == 0) value = home.string() + value.substr(5);
        // A value equal to the home folder itself means "not set".
        if (!value.empty() && value.front() == '/' && fs::path(value) != home) return value;
    }
    return home / "Documents";
}

struct TableShape {
    bool exists = false;
    bool has_uid = false;
    bool has_birthdate = false;
    bool has_unique_uid = false;
    bool has_time_indexes = false;
    bool complete() const { return exists && has_uid && has_birthdate && has_unique_uid && has_time_indexes; }
};

TableShape read_shape(Database& db) {
    TableShape shape;
    auto columns = db.prepare("SELECT name FROM pragma_table_info('termine')");
    while (columns.step()) {
        shape.exists = true;
        const std::string name = columns.columnText(0);
        if (name == "caldav_uid") shape.has_uid = true;
        if (name == "patient_birthdate") shape.has_birthdate = true;
    }
    auto named = db.prepare("SELECT COUNT(*) FROM pragma_index_list('termine') WHERE name IN (?, ?)");
    named.bindAll(std::string(kStartIndex), std::string(kIrregularIndex));
    shape.has_time_indexes = named.step() && named.columnInt(0) == 2;
    // Partial indexes are left out because ON CONFLICT(caldav_uid) without a WHERE clause cannot
    // use one.
    auto indexes = db.prepare("SELECT name FROM pragma_index_list('termine') WHERE \"unique\" = 1 AND partial = 0");
    while (indexes.step() && !shape.has_unique_uid) {
        auto info = db.prepare("SELECT name FROM pragma_index_info(?)");
        info.bindAll(indexes.columnText(0));
        int count = 0;
        bool on_uid = false;
        while (info.step()) {
            ++count;
            on_uid = info.columnText(0) == "caldav_uid";
        }
        // on_uid describes the last column read, so only together with count == 1 does it prove an
        // index on caldav_uid alone. An index on two columns would allow the same uid twice.
        shape.has_unique_uid = count == 1 && on_uid;
    }
    return shape;
}

void add_column_ignoring_errors(Database& db, const char* sql) {
    try {
        db.exec(sql);
    } catch (const SqliteError&) {
        // The column may exist already under another spelling; the table works either way.
    }
}

// Duplicate uids make the index fail, but the table stays usable and the problem is only reported.
// The shape then remains incomplete, so the next ensure_sqlite_db tries again and succeeds once
// the duplicates are gone. NULL uids never collide in SQLite, hence the count skips them.
void add_unique_uid_index(Database& db, const CalendarLog& log) {
    try {
        db.exec(std::string("CREATE UNIQUE INDEX IF NOT EXISTS ") + kUidIndex + " ON termine(caldav_uid)");
    } catch (const SqliteError& e) {
        auto dup = db.prepare(
            "SELECT COUNT(*) FROM (SELECT caldav_uid FROM termine WHERE caldav_uid IS NOT NULL "
            "GROUP BY caldav_uid HAVING COUNT(*) > 1)");
        dup.step();
        const std::string text = "[Kalender-DB] Eindeutiger Index auf caldav_uid nicht angelegt: " +
                                 std::to_string(dup.columnInt(0)) +
                                 " Kennungen kommen mehrfach vor, der Kalenderabgleich kann Termine erst "
                                 "nach deren Bereinigung aktualisieren (" +
                                 e.what() + ")";
        if (log)
            log(text, false);
        else
            spdlog::warn("{}", text);
    }
}

}  // namespace

fs::path default_database_path() { return documents_folder() / "Orvane" / "Datenbanken" / "termine.db"; }

std::string ensure_sqlite_db(std::string_view db_path, const CalendarLog& log) {
    std::string path = orvane::common::py_strip(db_path);
    if (path.empty()) {
        const fs::path def = default_database_path();
        fs::create_directories(def.parent_path());
        path = def.string();
    }
    // A bare file name has an empty parent and needs no folder.
    const fs::path parent = fs::path(path).parent_path();
    if (!parent.empty()) fs::create_directories(parent);

    Database db(path, Database::Mode::ReadWriteCreate, kBusyTimeout);
    // Most calls find the table complete; they take no write lock.
    if (read_shape(db).complete()) return path;

    Transaction tx(db);
    // Read again inside the transaction, since another connection may have changed the table after
    // the first check.
    const TableShape shape = read_shape(db);
    if (!shape.exists) db.exec(kCreateTable);
    const TableShape now = shape.exists ? shape : read_shape(db);
    // The column has to come before its index below. SQLite cannot add a column that is UNIQUE, so
    // uniqueness needs that separate step.
    if (!now.has_uid) add_column_ignoring_errors(db, "ALTER TABLE termine ADD COLUMN caldav_uid TEXT");
    if (!now.has_birthdate) add_column_ignoring_errors(db, "ALTER TABLE termine ADD COLUMN patient_birthdate TEXT");
    if (!now.has_unique_uid) add_unique_uid_index(db, log);
    if (!now.has_time_indexes) add_time_indexes(db);
    tx.commit();
    return path;
}

Database open_appointment_db(const std::string& path, std::chrono::milliseconds busy_timeout) {
    return Database(path, Database::Mode::ReadWrite, busy_timeout);
}

std::string rows_near_query() {
    const std::string plain = plain_row_expression();
    // Sorting outside the union: ordered by id, SQLite would read the second
    // part in table order, a scan of the whole table.
    return "SELECT * FROM (SELECT start_time, end_time, patient_name, id FROM termine WHERE start_time >= ?1 AND "
           "start_time < ?2 AND " +
           plain + " = 1 UNION ALL SELECT start_time, end_time, patient_name, id FROM termine WHERE " + plain +
           " = 0 AND start_time <> '') ORDER BY +id";
}

// Plain rows last at most a day, so starting one day early finds those that reach into the range:
// for a range from 10 May 00:00, a visit from 9 May 23:00 to 01:00 is included. Irregular rows
// with a non-empty start come whatever their time, so the visitor must check the times itself. It
// stops the search by returning false.
void visit_rows_near(Database& db, LocalDateTime from, LocalDateTime to, const RowVisitor& visit) {
    auto rows = db.prepare(rows_near_query());
    rows.bindAll(iso_text(from - date::days(1)), iso_text(to));
    while (rows.step()) {
        if (!visit(rows)) return;
    }
}

// Collects all rows before returning, so the caller can change their status without a read still
// in progress. The order is not fixed.
std::vector<PendingBooking> pending_uploads(Database& db) {
    auto s = db.prepare(
        "SELECT id, caldav_uid, patient_name, patient_birthdate, patient_phone, start_time, end_time, reason "
        "FROM termine WHERE status = ?");
    s.bindAll(std::string(kStatusBooked));
    std::vector<PendingBooking> rows;
    while (s.step()) {
        PendingBooking r;
        r.id = s.columnInt(0);
        r.caldav_uid = s.columnOptionalText(1);
        r.patient_name = s.columnOptionalText(2);
        r.patient_birthdate = s.columnOptionalText(3);
        r.patient_phone = s.columnOptionalText(4);
        r.start_time = s.columnOptionalText(5);
        r.end_time = s.columnOptionalText(6);
        r.reason = s.columnOptionalText(7);
        rows.push_back(std::move(r));
    }
    return rows;
}

// An id that matches no row changes nothing and raises no error.
void mark_uploaded(Database& db, std::int64_t id) {
    db.prepare("UPDATE termine SET status = ? WHERE id = ?").bindAll(std::string(kStatusSynced), id).run();
}

// Status and uid change in one statement, so no row is seen as synced under its old uid. A
// remote_id already held by another row violates the unique index.
void mark_uploaded_as(Database& db, std::int64_t id, const std::string& remote_id) {
    db.prepare("UPDATE termine SET status = ?, caldav_uid = ? WHERE id = ?")
        .bindAll(std::string(kStatusSynced), remote_id, id)
        .run();
}

// Needs the full unique index on caldav_uid; without one SQLite rejects the statement. For a known
// uid only name, start and end are replaced. Birthdate, phone, reason, created_at and status stay,
// so a row still waiting for upload remains in pending_uploads.
void upsert_downloaded_event(Database& db, const DownloadedEvent& event, LocalDateTime created_at) {
    db.prepare(
          "INSERT INTO termine (caldav_uid, patient_name, start_time, end_time, status, created_at) "
          "VALUES (?, ?, ?, ?, ?, ?) "
          "ON CONFLICT(caldav_uid) DO UPDATE SET patient_name = excluded.patient_name, "
          "start_time = excluded.start_time, end_time = excluded.end_time")
        .bindAll(event.uid, event.title, event.start_time, event.end_time, std::string(kStatusSynced),
                 iso_text(created_at))
        .run();
}

}  // namespace orvane::calendar
