#pragma once
// The shared step of both calendar syncs that removes local copies of
// events deleted on the server.
//
// Calling order of a sync, after reading the regular window from the server:
//   auto r = reconciliation_ranges(db, window_start, window_end);
//   read the server's events of every r.extra_ranges chunk, adding their ids;
//   prune_deleted_appointments(db, seen, r.cover_start, r.cover_end)
//     (over the regular window alone when an extra chunk failed to read);
//   commit.
// Prune only when every server event of the run could be read. Both work on
// the caller's connection; neither commits, and database errors pass through.
#include "calendar/practice_clock.h"
#include "orvane/common/sqlite.h"

#include <cstdint>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace orvane::calendar {

// Half-open [first, second).
using TimeWindow = std::pair<LocalDateTime, LocalDateTime>;

struct ReconciliationRanges {
    LocalDateTime cover_start;
    LocalDateTime cover_end;
    // Chunks of at most chunk_days tiling [cover_start, window_start) and then
    // [window_end, cover_end), ascending.
    std::vector<TimeWindow> extra_ranges;
};

// Widens the window to cover every readable start of a synced row (status
// "synced", an identifier, a start), with one day of margin on each side.
// Throws std::invalid_argument when chunk_days < 1.
ReconciliationRanges reconciliation_ranges(orvane::common::sqlite::Database& db, LocalDateTime window_start,
                                           LocalDateTime window_end, int chunk_days = 365,
                                           const date::time_zone& zone = practice_zone());

// Deletes the synced rows whose start text lies in [window_start, window_end)
// and whose identifier the server did not report. Returns how many.
std::int64_t prune_deleted_appointments(orvane::common::sqlite::Database& db,
                                        const std::unordered_set<std::string>& seen_uids, LocalDateTime window_start,
                                        LocalDateTime window_end);

}  // namespace orvane::calendar
