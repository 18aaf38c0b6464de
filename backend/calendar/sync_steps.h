#pragma once
// The steps both calendar syncs share: the sync window, the times of a
// pending booking, and the write phase that stores the downloaded events and
// prunes the rows the server no longer has.
#include "calendar/appointment_db.h"
#include "calendar/calendar_log.h"
#include "calendar/practice_clock.h"
#include "calendar/reconciliation.h"
#include "orvane/common/sqlite.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace orvane::calendar {

inline void log_line(const CalendarLog& log, const std::string& text, bool detail) {
    if (log) log(text, detail);
}

// Today 00:00 to now plus 90 days (the clock time of now kept).
TimeWindow sync_window(const PracticeClock& clock);

// The stored start and end of a booking to upload; nothing when either
// cannot be read (the row then stays pending, silently).
std::optional<TimeWindow> upload_times(const PendingBooking& row, const date::time_zone& zone);

// The run's names in its log lines: "CalDAV" or "Outlook".
struct SyncLabels {
    std::string provider;
};

// What the download phase read from the server.
struct DownloadBatch {
    std::vector<DownloadedEvent> events;
    std::unordered_set<std::string> seen;
    int parse_errors = 0;
    std::string first_error;  // why the first unreadable event could not be read
    ReconciliationRanges cover;

    // Counts one server event that could not be read and logs why (a detail
    // line, one per event).
    void unreadable(const SyncLabels& labels, const CalendarLog& log, const std::string& reason);
};

struct DownloadCounts {
    std::int64_t received = 0;
    std::int64_t deleted = 0;
};

// In one write transaction: upserts every event (a failing one is logged as
// a parse error and counted), then prunes over the cover unless some event
// could not be read (then a normal line says how many, and the first
// reason), then commits. Database errors of the transaction itself
// pass through (and roll it back).
DownloadCounts store_download(orvane::common::sqlite::Database& db, DownloadBatch& batch, const SyncLabels& labels,
                              const CalendarLog& log, const PracticeClock& clock);

// Reads what the server holds in each of the cover's extra ranges through
// `read_range`. When that fails, the prune keeps to the sync window, so rows
// outside it that could not be compared are not deleted.
void read_outside_window(DownloadBatch& batch, const TimeWindow& window, const SyncLabels& labels,
                         const CalendarLog& log, const std::function<void(const TimeWindow&)>& read_range);

// Stores the download (store_download), logs the summary and returns it.
std::string finish_download(orvane::common::sqlite::Database& db, DownloadBatch& batch, const SyncLabels& labels,
                            std::int64_t uploaded, const CalendarLog& log, const PracticeClock& clock);

// "<provider> Sync: U hochgeladen, R empfangen/aktualisiert, D gelöscht."
std::string sync_summary(const SyncLabels& labels, std::int64_t uploaded, const DownloadCounts& counts);

}  // namespace orvane::calendar
