/*
 * Works out which span of start times a sync has to compare with the server, then deletes the
 * synced rows in that span whose identifier was not seen. The span comes from the stored rows, so
 * it is computed before the extra chunks are read, and pruning needs the set those reads have
 * filled.
 */
#include "calendar/reconciliation.h"

#include <algorithm>
#include <stdexcept>

#include "calendar/appointment_db.h"
#include "calendar/date_text.h"

namespace orvane::calendar {
namespace {

void append_chunks(std::vector<TimeWindow>& out, LocalDateTime from, LocalDateTime to, date::days chunk) {
    // The chunk must be positive, or the cursor would stand still. The last one is cut at `to`:
    // 800 days in chunks of 365 give 365, 365 and 70.
    for (LocalDateTime cursor = from; cursor < to;) {
        const LocalDateTime next = std::min<LocalDateTime>(cursor + chunk, to);
        out.emplace_back(cursor, next);
        cursor = next;
    }
}

}  // namespace

ReconciliationRanges reconciliation_ranges(orvane::common::sqlite::Database& db, LocalDateTime window_start,
                                           LocalDateTime window_end, int chunk_days, const date::time_zone& zone) {
    if (chunk_days < 1) throw std::invalid_argument("chunk_days must be at least 1");
    auto rows = db.prepare(
        "SELECT start_time FROM termine WHERE status = ? AND caldav_uid IS NOT NULL "
        "AND start_time IS NOT NULL AND start_time != ''");
    rows.bindAll(std::string(kStatusSynced));
    std::optional<LocalDateTime> earliest, latest;
    while (rows.step()) {
        LocalDateTime start;
        try {
            start = parse_db_date(rows.columnView(0), zone);
        } catch (const DateParseError&) {
            continue;  // an unreadable start widens nothing
        }
        if (!earliest || start < *earliest) earliest = start;
        if (!latest || start > *latest) latest = start;
    }
    // Without a readable start the cover stays the plain window, and both append_chunks calls add
    // nothing.
    ReconciliationRanges r{window_start, window_end, {}};
    if (earliest) {
        r.cover_start = std::min<LocalDateTime>(window_start, *earliest - date::days(1));
        // The end is exclusive, so without the added day the latest start itself would fall
        // outside the cover.
        r.cover_end = std::max<LocalDateTime>(window_end, *latest + date::days(1));
    }
    const date::days chunk(chunk_days);
    append_chunks(r.extra_ranges, r.cover_start, window_start, chunk);
    append_chunks(r.extra_ranges, window_end, r.cover_end, chunk);
    return r;
}

std::int64_t prune_deleted_appointments(orvane::common::sqlite::Database& db,
                                        const std::unordered_set<std::string>& seen_uids, LocalDateTime window_start,
                                        LocalDateTime window_end) {
    auto rows = db.prepare(
        "SELECT id, caldav_uid FROM termine WHERE status = ? AND caldav_uid IS NOT NULL "
        "AND start_time >= ? AND start_time < ?");
    rows.bindAll(std::string(kStatusSynced), iso_text(window_start), iso_text(window_end));
    // Ids are collected first, so that no row is deleted while the SELECT is still being stepped.
    // With an empty seen_uids every selected row goes.
    std::vector<std::int64_t> gone;
    while (rows.step()) {
        if (!seen_uids.contains(std::string(rows.columnView(1)))) gone.push_back(rows.columnInt(0));
    }
    if (!gone.empty()) {
        auto del = db.prepare("DELETE FROM termine WHERE id = ?");
        for (std::int64_t id : gone) {
            del.bindAll(id);
            del.run();
            del.reset();
        }
    }
    return static_cast<std::int64_t>(gone.size());
}

}  // namespace orvane::calendar
