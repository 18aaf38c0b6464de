#pragma once
// The appointment database termine.db and its table `termine`.
//
// Three parties share the file: the voice bot's calendar (bookings), the
// calendar sync (downloads, uploads, deletions) and the desktop app's
// database browser in its own process. Every operation opens its own
// connection with a 15 s busy timeout (a booking 3 s); SQLite's file locking serialises the
// writers. Times are stored as local ISO texts (see date_text.h).
#include "calendar/calendar_log.h"
#include "calendar/practice_clock.h"
#include "orvane/common/sqlite.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::calendar {

inline constexpr std::chrono::milliseconds kBusyTimeout{15000};
// A booking runs while a caller waits on the line: it commits or fails
// within this bound instead of waiting out another writer for 15 s.
inline constexpr std::chrono::milliseconds kBookingBusyTimeout{3000};
// Booked locally, not yet on the calendar server: the syncs upload these.
inline constexpr std::string_view kStatusBooked = "booked_by_voicebot";
// Present on the calendar server: only these are deleted when the server
// no longer has them.
inline constexpr std::string_view kStatusSynced = "synced";

// <documents folder>/Orvane/Datenbanken/termine.db, the desktop app's default.
std::filesystem::path default_database_path();

// Makes sure the file, its folder and the table exist and migrates an older
// table (adds `caldav_uid`, `patient_birthdate` and the unique index on
// `caldav_uid` that the download upsert needs; when duplicate identifiers
// forbid the index, `log` (or the process log) says so). Creates the two
// indexes of visit_rows_near() when they are missing. An empty or blank
// path means default_database_path(). Returns the path used (trimmed).
// Throws on file-system or SQLite errors.
std::string ensure_sqlite_db(std::string_view db_path, const CalendarLog& log = {});

// A connection to an existing appointment database with the busy timeout.
orvane::common::sqlite::Database open_appointment_db(const std::string& path,
                                                     std::chrono::milliseconds busy_timeout = kBusyTimeout);

// The names of the indexes that visit_rows_near() searches.
inline constexpr std::string_view kStartIndex = "termine_start_time";
inline constexpr std::string_view kIrregularIndex = "termine_irregular_times";

// Calls `visit` with the rows that may occupy time within [from, to), in
// row order, the columns being start_time (0), end_time (1) and
// patient_name (2); `visit` returns false to stop. A row whose start is a
// stored text ("YYYY-MM-DDTHH:MM:SS", a real date) and whose end is empty
// or such a text at most a day later is passed when its start lies in
// [from - 1 day, to); every other row with a start (other date forms,
// unreadable dates, appointments longer than a day) is always passed, so
// the caller reads and logs it as a scan of the whole table would. Both
// parts are index searches. Throws SqliteError.
using RowVisitor = std::function<bool(const orvane::common::sqlite::Statement&)>;
void visit_rows_near(orvane::common::sqlite::Database& db, LocalDateTime from, LocalDateTime to,
                     const RowVisitor& visit);
// The statement visit_rows_near() runs, for checking its query plan.
std::string rows_near_query();

// What the syncs read, write and upsert.

struct PendingBooking {
    std::int64_t id = 0;
    std::optional<std::string> caldav_uid, patient_name, patient_birthdate, patient_phone, start_time, end_time, reason;
};

// Rows still to upload (status "booked_by_voicebot"), in row order.
std::vector<PendingBooking> pending_uploads(orvane::common::sqlite::Database& db);
// After an upload that kept the local identifier (CalDAV).
void mark_uploaded(orvane::common::sqlite::Database& db, std::int64_t id);
// After an upload whose service assigned its own identifier (Graph).
void mark_uploaded_as(orvane::common::sqlite::Database& db, std::int64_t id, const std::string& remote_id);

struct DownloadedEvent {
    std::string uid;
    std::string title;       // the caller stores "Termin" for an event without one
    std::string start_time;  // local ISO text
    std::string end_time;    // local ISO text, empty when the event has none
};

// Inserts a server event as "synced", or, when its identifier is known,
// updates only the title and the times (status, created_at and the patient
// fields stay). Does not commit.
void upsert_downloaded_event(orvane::common::sqlite::Database& db, const DownloadedEvent& event,
                             LocalDateTime created_at);

}  // namespace orvane::calendar
