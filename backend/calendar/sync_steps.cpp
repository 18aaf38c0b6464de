/*
 * Holds the steps that both providers' syncs share, from the time window to the summary text. A
 * DownloadBatch carries the state between them: events, seen identifiers, the span to prune and
 * the count of unreadable events. read_outside_window has to run before finish_download, because
 * it may narrow the span that store_download then prunes. One unreadable event is enough to turn
 * pruning off for the run.
 */
#include "calendar/sync_steps.h"

#include "calendar/date_text.h"

namespace orvane::calendar {

TimeWindow sync_window(const PracticeClock& clock) {
    // The window starts at local midnight but ends at the current time of day: on 10 March at
    // 14:30:25.7 it runs from 10 March 00:00 to 8 June 14:30:25.
    const LocalDateTime now = date::floor<std::chrono::seconds>(clock.now_local());
    return {LocalDateTime(clock.today()), now + date::days(90)};
}

std::optional<TimeWindow> upload_times(const PendingBooking& row, const date::time_zone& zone) {
    // One unreadable time gives up the pair, so the caller gets both times or nothing.
    try {
        const LocalDateTime start = parse_db_date(row.start_time, zone);
        const LocalDateTime end = parse_db_date(row.end_time, zone);
        return TimeWindow{start, end};
    } catch (const DateParseError&) {
        return std::nullopt;
    }
}

void DownloadBatch::unreadable(const SyncLabels& labels, const CalendarLog& log, const std::string& reason) {
    log_line(log, "Fehler beim Parsen eines " + labels.provider + " Events: " + reason, true);
    // Only the first reason is kept for the later message; the following ones are logged and
    // counted.
    if (parse_errors++ == 0) first_error = reason;
}

DownloadCounts store_download(orvane::common::sqlite::Database& db, DownloadBatch& batch, const SyncLabels& labels,
                              const CalendarLog& log, const PracticeClock& clock) {
    DownloadCounts counts;
    orvane::common::sqlite::Transaction tx(db);
    for (const DownloadedEvent& e : batch.events) {
        // Caught per event, so one that cannot be stored does not stop the rest. It counts as
        // unreadable, which also prevents the pruning below.
        try {
            upsert_downloaded_event(db, e, clock.now_local());
            ++counts.received;
        } catch (const std::exception& err) {
            batch.unreadable(labels, log, err.what());
        }
    }
    // Has to come after the loop, since the count includes both events that failed while being
    // read and those that failed to be stored.
    if (batch.parse_errors > 0) {
        // A normal line: while such an event stays on the server, no run
        // deletes anything, and the practice has to learn why.
        const std::string count = batch.parse_errors == 1 ? "1 Termin nicht lesbar: "
                                                          : std::to_string(batch.parse_errors) +
                                                                " Termine nicht lesbar; der erste: ";
        log_line(log,
                 labels.provider +
                     " Sync: Lokale Löschungen übersprungen, da nicht alle Server-Termine gelesen werden konnten (" +
                     count + batch.first_error + ").",
                 false);
    } else {
        counts.deleted = prune_deleted_appointments(db, batch.seen, batch.cover.cover_start, batch.cover.cover_end);
    }
    tx.commit();
    return counts;
}

std::string sync_summary(const SyncLabels& labels, std::int64_t uploaded, const DownloadCounts& counts) {
    return labels.provider + " Sync: " + std::to_string(uploaded) + " hochgeladen, " +
           std::to_string(counts.received) + " empfangen/aktualisiert, " + std::to_string(counts.deleted) +
           " gelöscht.";
}

void read_outside_window(DownloadBatch& batch, const TimeWindow& window, const SyncLabels& labels,
                         const CalendarLog& log, const std::function<void(const TimeWindow&)>& read_range) {
    try {
        // The first chunk that fails ends the reading; what earlier chunks added to the batch
        // stays there.
        for (const TimeWindow& extra : batch.cover.extra_ranges) read_range(extra);
    } catch (const std::exception& e) {
        log_line(log,
                 labels.provider + " Sync: Abgleich außerhalb des Sync-Zeitraums fehlgeschlagen, lösche nur im "
                                   "Sync-Zeitraum: " +
                     e.what(),
                 true);
        // Both bounds go back to the regular window. With the wide span, rows from an unread chunk
        // would be missing from `seen` and be deleted although the server may still have them.
        batch.cover.cover_start = window.first;
        batch.cover.cover_end = window.second;
    }
}

std::string finish_download(orvane::common::sqlite::Database& db, DownloadBatch& batch, const SyncLabels& labels,
                            std::int64_t uploaded, const CalendarLog& log, const PracticeClock& clock) {
    // The summary is built and logged only after the commit, so its numbers describe stored
    // changes.
    const DownloadCounts counts = store_download(db, batch, labels, log, clock);
    std::string message = sync_summary(labels, uploaded, counts);
    log_line(log, message, true);
    return message;
}

}  // namespace orvane::calendar
