// The CalDAV pass of a sync run.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "calendar/caldav_client.h"
#include "calendar/calendar_manager.h"
#include "calendar/date_text.h"
#include "calendar/icalendar_text.h"
#include "calendar/multistatus_reader.h"
#include "calendar/sync_service.h"
#include "calendar/sync_steps.h"
#include "net/body_limit.h"
#include "orvane/common/unicode_text.h"

namespace orvane::calendar {
namespace {

using orvane::common::py_lower;
using orvane::common::py_strip;

// Passed to the shared sync steps so that they can tell this pass apart from others.
const SyncLabels kCaldav{"CalDAV"};

// The identity of an event without UID: the moment it was read, as seconds
// since the epoch with a fraction (a new one every run).
std::string moment_identity(const PracticeClock& clock) {
    // Counted in microseconds first, then divided, so the text keeps the fraction of the second.
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(clock.now_utc().time_since_epoch());
    return fmt::format("{}", static_cast<double>(us.count()) / 1e6);
}

// Names are compared without surrounding blanks and without regard to case; " Praxis " matches
// "praxis". Of several calendars with the same name the first wins. With no wanted name the first
// calendar is taken, so the list must not be empty; sync_caldav() checks that beforehand.
CaldavCalendar choose_calendar(const std::vector<CaldavCalendar>& calendars, const std::string& wanted_name) {
    const std::string wanted = py_lower(py_strip(wanted_name));
    if (wanted.empty()) return calendars.front();
    for (const CaldavCalendar& c : calendars)
        if (py_lower(py_strip(c.display_name)) == wanted) return c;
    // A silent fall-back would sync into a calendar nobody chose.
    std::string names;
    for (const CaldavCalendar& c : calendars) names += (names.empty() ? "" : ", ") + c.display_name;
    throw CaldavError("Kalender \"" + py_strip(wanted_name) + "\" nicht gefunden (vorhanden: " + names + ").");
}

// Reads the calendar objects of one search into the batch: events to store
// (when `store`), identities, and a detail line per unreadable event.
void read_objects(const std::vector<CalendarObject>& objects, const TimeWindow& range, bool store,
                  DownloadBatch& batch, const CalendarLog& log, const PracticeClock& clock) {
    for (const CalendarObject& obj : objects) {
        // Must come before the test for empty data: search() leaves the data of an oversized
        // object empty, which would otherwise be reported as missing.
        if (obj.oversized) {
            batch.unreadable(kCaldav, log,
                             "Kalenderdaten von " + obj.href + " sind größer als " +
                                 orvane::net::size_text(MultistatusLimits{}.max_text) + "; nicht gelesen.");
            continue;
        }
        if (obj.data.empty()) {
            batch.unreadable(kCaldav, log, "keine Kalenderdaten für " + obj.href);
            continue;
        }
        const CalendarObjectEvents read =
            read_calendar_object(obj.data, range.first, range.second, moment_identity(clock), clock.zone());
        // Identities of events that failed to read are recorded as well, so that an event still on
        // the server is not mistaken for one that has disappeared.
        for (const std::string& uid : read.seen_on_error) batch.seen.insert(uid);
        for (const std::string& error : read.errors) batch.unreadable(kCaldav, log, error);
        for (const ServerEvent& e : read.events) {
            // Recorded before the checks below, because an event that is not stored still exists
            // on the server.
            batch.seen.insert(e.uid);
            if (!store || !e.start || e.start->empty()) continue;  // no start: seen, not stored
            batch.events.push_back({e.uid, e.summary.value_or("Termin"), *e.start, e.end});
        }
    }
}

}  // namespace

// Runs in a fixed order: find the calendar, upload local bookings, download the window, look up
// identities outside it, then apply the batch. Uploading first means the later searches can
// already return the new bookings, which by then are marked as synced. Failures inside the run end
// up in the result's text instead of being thrown.
SyncResult CaldavSyncService::sync_caldav(const SyncRequest& request, const std::string& db_path,
                                          const CalendarLog& log) const {
    const std::string url = py_strip(request.url);
    if (url.empty()) return {false, "URL leer."};
    const PracticeClock& clock = runtime_.clock;
    try {
        // Loopback addresses are exempt, as their traffic does not leave the machine. The run
        // continues after the warning.
        if (url.rfind("http://", 0) == 0 && !is_loopback_url(url)) {
            const std::string warning = "CalDAV Warnung: " + redact_url(url) +
                                        " ist nicht verschlüsselt (http://), das Passwort wird im Klartext "
                                        "übertragen.";
            if (log)
                log(warning, false);
            else
                spdlog::warn("{}", warning);
        }
        CaldavClient client(url, py_strip(request.user), request.password, runtime_.caldav_http);  // as typed
        const std::vector<CaldavCalendar> calendars = client.calendars();
        if (calendars.empty()) return {false, "Keine Kalender gefunden."};
        // Chosen before the database is opened, so a misspelt calendar name ends the run with no
        // row read or changed.
        const CaldavCalendar target = choose_calendar(calendars, request.calendar_name);

        auto db = open_appointment_db(db_path, runtime_.busy_timeout);

        // Upload: each row is marked as soon as the server has it.
        std::int64_t uploaded = 0;
        for (const PendingBooking& row : pending_uploads(db)) {
            const auto times = upload_times(row, clock.zone());
            // A row without usable times is left unmarked and does not hold up the others.
            if (!times) continue;
            const std::string name = row.patient_name.value_or("");
            try {
                // An empty identifier counts as none. A new one is then generated and written back
                // with the mark, so that the row and the server's event share it.
                const bool has_uid = row.caldav_uid && !row.caldav_uid->empty();
                const std::string uid = has_uid ? *row.caldav_uid : new_booking_uid();
                // Saving comes before marking: if the server refuses, the exception skips the mark
                // and the booking stays pending for the next run.
                client.save_event(target, uid,
                                  booking_icalendar(row, uid, times->first, times->second, clock.now_utc()));
                if (has_uid)
                    mark_uploaded(db, row.id);
                else
                    mark_uploaded_as(db, row.id, uid);
                ++uploaded;
                log_line(log, "Termin für " + name + " erfolgreich zu CalDAV hochgeladen.", false);
            } catch (const std::exception& e) {
                // Caught per row, so one refused booking does not stop the remaining uploads or
                // the download.
                log_line(log, "Fehler beim Upload für " + name + ": " + e.what(), false);
            }
        }

        // Download of the window; a failing search fails the run.
        const TimeWindow window = sync_window(clock);
        DownloadBatch batch;
        // An exception from this search goes to the outer handler and finish_download() is not
        // reached. An incomplete list of identities therefore does not decide which rows are gone.
        read_objects(client.search(target, window.first, window.second, clock.zone()), window, true, batch, log,
                     clock);

        // Identities outside the window, over every synced row's start.
        batch.cover = reconciliation_ranges(db, window.first, window.second, 365, clock.zone());
        // These searches pass false for `store`: events outside the window add their identities to
        // the batch but are not written to the table.
        read_outside_window(batch, window, kCaldav, log, [&](const TimeWindow& extra) {
            read_objects(client.search(target, extra.first, extra.second, clock.zone()), extra, false, batch, log,
                         clock);
        });
        return {true, finish_download(db, batch, kCaldav, uploaded, log, clock)};
    } catch (const std::exception& e) {
        // Bookings uploaded before the failure are already marked row by row, so the next run does
        // not have to send them again.
        log_line(log, std::string("CalDAV Sync Fehler: ") + e.what(), false);
        return {false, e.what()};
    }
}

}  // namespace orvane::calendar
