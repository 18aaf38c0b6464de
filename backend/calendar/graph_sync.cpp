// The Outlook pass of a sync run, over Microsoft Graph.
#include <cstdio>

#include "calendar/date_text.h"
#include "calendar/graph_client.h"
#include "calendar/icalendar_text.h"
#include "calendar/sync_service.h"
#include "calendar/sync_steps.h"
#include "orvane/common/unicode_text.h"

namespace orvane::calendar {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using orvane::common::py_strip;

const SyncLabels kOutlook{"Outlook"};

// "%Y-%m-%dT%H:%M:%S": whole seconds, no offset.
std::string graph_time(LocalDateTime t) { return iso_text(date::floor<std::chrono::seconds>(t)); }

// A calendar-view bound: Graph reads a time without offset as UTC, which
// would move the window by an hour or two and let the pruning delete local
// rows of its first hours. The practice's offset at that moment is added.
std::string graph_bound(LocalDateTime t, const date::time_zone& zone) {
    // In the hour repeated in autumn, the earlier instant is chosen: 02:30 on that night counts as
    // summer time, +02:00.
    const auto info = zone.get_info(zone.to_sys(t, date::choose::earliest));
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(info.offset).count();
    const long a = minutes < 0 ? -minutes : minutes;
    char off[48];
    // The sign is written as "%2B" because a bare "+" in a query may be read as a blank. An offset
    // of 120 minutes gives "%2B02:00", one of -210 gives "-03:30"; the sign is taken off first so
    // that it does not show up again in the hours or minutes.
    std::snprintf(off, sizeof off, "%s%02ld:%02ld", minutes < 0 ? "-" : "%2B", a / 60, a % 60);
    return graph_time(t) + off;
}

// The times go out as wall-clock texts without offset, and the timeZone beside them gives them
// their meaning; the two must be changed together.
ordered_json graph_event(const PendingBooking& row, const TimeWindow& times) {
    ordered_json body;
    body["subject"] = row.patient_name.value_or("");
    body["body"] = {{"contentType", "Text"}, {"content", booking_description(row)}};
    body["start"] = {{"dateTime", graph_time(times.first)}, {"timeZone", "Europe/Berlin"}};
    body["end"] = {{"dateTime", graph_time(times.second)}, {"timeZone", "Europe/Berlin"}};
    // Graph uses transactionId to recognise a repeated POST of the same event, so the booking's
    // own uid is sent; without one the member is null.
    body["transactionId"] = row.caldav_uid ? json(*row.caldav_uid) : json(nullptr);
    return body;
}

// Zone names that mean the practice's own wall clock.
bool is_practice_zone_name(const std::string& name) {
    return name.empty() || name == kGraphTimeZone || name == "W. Europe Standard Time";
}

// The stored text of a Graph date-time: cut at its first "." and, when the
// service answered in another zone than the one asked for, moved onto the
// practice's wall clock.
std::string stored_time(const json& when, const std::string& text, const date::time_zone& zone) {
    // Graph writes seven fraction digits: "2024-07-01T08:00:00.0000000" is cut to
    // "2024-07-01T08:00:00", the form in which stored times compare as text.
    std::string cut = text.substr(0, text.find('.'));
    std::string tz;
    if (auto z = when.find("timeZone"); z != when.end() && z->is_string()) tz = z->get<std::string>();
    // An absent end passes through as "", and a missing zone name is taken as the practice's zone,
    // the one asked for in the Prefer header.
    if (cut.empty() || is_practice_zone_name(tz)) return cut;
    const LocalDateTime wall = parse_db_date(cut, zone);
    // The wall-clock value is taken as a UTC instant and shown in the practice zone: 08:00 UTC on
    // a July day becomes 10:00 in Berlin.
    if (tz == "UTC" || tz == "Etc/UTC" || tz == "Coordinated Universal Time")
        return iso_text(zone.to_local(date::sys_time<std::chrono::microseconds>(wall.time_since_epoch())));
    // locate_zone throws for a name the zone database lacks. read_window_events then reports that
    // one event as unreadable instead of storing a wrong time.
    return iso_text(zone.to_local(date::locate_zone(tz)->to_sys(wall, date::choose::earliest)));
}

// The "dateTime" member of an event's start or end object ("" when absent).
std::pair<json, std::string> date_time_of(const json& event, const char* key) {
    auto it = event.find(key);
    // A missing or null member is an ordinary case and gives "", whereas a member of the wrong
    // type throws, so that the event is reported and not silently skipped.
    if (it == event.end() || it->is_null()) return {json::object(), ""};
    const json& when = *it;
    if (!when.is_object()) throw std::runtime_error(std::string("\"") + key + "\" ist kein Objekt");
    auto dt = when.find("dateTime");
    if (dt == when.end() || dt->is_null()) return {when, ""};
    if (!dt->is_string()) throw std::runtime_error(std::string("\"") + key + ".dateTime\" ist kein Text");
    return {when, dt->get<std::string>()};
}

// The object check here also covers read_window_events, which calls this first and then uses
// find() on the same event. A missing or null id gives "".
std::string id_of(const json& event) {
    if (!event.is_object()) throw std::runtime_error("Termin ist kein JSON-Objekt");
    auto id = event.find("id");
    if (id == event.end() || id->is_null()) return {};
    return id->is_string() ? id->get<std::string>() : id->dump();
}

void read_window_events(const std::vector<json>& events, DownloadBatch& batch, const CalendarLog& log,
                        const date::time_zone& zone) {
    for (const json& ev : events) {
        // The try block stands inside the loop, so one malformed event costs only itself and the
        // rest of the view is still read.
        try {
            const std::string id = id_of(ev);
            // The id is noted before the times are read. An event that is skipped or found
            // unreadable below still exists on the server and must count as seen.
            if (!id.empty()) batch.seen.insert(id);
            std::string subject = "Termin";
            if (auto s = ev.find("subject"); s != ev.end() && !s->is_null())
                subject = s->is_string() ? s->get<std::string>() : s->dump();
            const auto [start_obj, start_text] = date_time_of(ev, "start");
            const auto [end_obj, end_text] = date_time_of(ev, "end");
            if (start_text.empty()) continue;
            // An event without id could never be matched again: every run
            // would add another copy of it.
            if (id.empty()) continue;
            batch.events.push_back(
                {id, subject, stored_time(start_obj, start_text, zone), stored_time(end_obj, end_text, zone)});
        } catch (const std::exception& e) {
            batch.unreadable(kOutlook, log, e.what());
        }
    }
}

}  // namespace

// Uploads pending bookings first, then reads the calendar back and hands the batch to
// finish_download. Failures of one upload or one event are logged and passed over; anything else
// ends the pass with the error's text as its result.
SyncResult CaldavSyncService::sync_outlook_graph(const std::string& user, const std::string& db_path,
                                                 const std::string& client_id, const std::string& tenant_id,
                                                 const std::string& client_secret, const CalendarLog& log) const {
    const std::string mailbox = py_strip(user);
    if (mailbox.empty())
        return {false, "Für Outlook-Sync wird die E-Mail des Ziel-Postfachs im Feld 'E-Mail des Kalender-Postfachs' "
                       "benötigt."};
    const PracticeClock& clock = runtime_.clock;
    try {
        HttpSession http(runtime_.graph_http);
        // The token is fetched before the database is opened, so a refused login ends the run
        // without touching it.
        const std::string token = fetch_graph_token(http, runtime_.graph, tenant_id, client_id, client_secret);
        GraphMailbox graph(http, runtime_.graph, mailbox, token, runtime_.graph_page_limit);
        const std::string path = ensure_sqlite_db(db_path);
        auto db = open_appointment_db(path, runtime_.busy_timeout);

        std::int64_t uploaded = 0;
        for (const PendingBooking& row : pending_uploads(db)) {
            const auto times = upload_times(row, clock.zone());
            // A booking without usable times is passed over without a log line and is not counted.
            if (!times) continue;
            const std::string name = row.patient_name.value_or("");
            try {
                const json reply = graph.create_event(graph_event(row, *times));
                std::string remote;
                if (reply.is_object())
                    if (auto id = reply.find("id"); id != reply.end() && id->is_string()) remote = id->get<std::string>();
                // If the reply names no id as text, the booking's own uid takes its place, or ""
                // if it has none either.
                if (remote.empty()) remote = row.caldav_uid.value_or("");
                mark_uploaded_as(db, row.id, remote);
                ++uploaded;
                log_line(log, "Termin für " + name + " erfolgreich zu Outlook hochgeladen.", false);
            } catch (const std::exception& e) {
                // The row is not marked when create_event throws, and the loop goes on with the
                // next booking.
                log_line(log, "Fehler beim Upload für " + name + " (Outlook): " + e.what(), false);
            }
        }

        const TimeWindow window = sync_window(clock);
        DownloadBatch batch;
        // If any page fails, calendar_view throws past this point to the outer catch.
        // finish_download is then not reached, so an incomplete view is never taken for the whole
        // calendar.
        read_window_events(graph.calendar_view(graph_bound(window.first, clock.zone()), graph_bound(window.second, clock.zone())), batch, log,
                           clock.zone());

        batch.cover = reconciliation_ranges(db, window.first, window.second, 365, clock.zone());
        read_outside_window(batch, window, kOutlook, log, [&](const TimeWindow& extra) {
            // Outside the window only the ids are needed, to show that an event still exists, so
            // "&$select=id" keeps the replies small and nothing is added to batch.events.
            for (const json& ev : graph.calendar_view(graph_bound(extra.first, clock.zone()),
                                                      graph_bound(extra.second, clock.zone()), "&$select=id"))
                if (const std::string id = id_of(ev); !id.empty()) batch.seen.insert(id);
        });
        // Success means that the pass ran to its end; single failed uploads do not turn it into a
        // failure.
        return {true, finish_download(db, batch, kOutlook, uploaded, log, clock)};
    } catch (const std::exception& e) {
        log_line(log, std::string("Outlook Sync Fehler: ") + e.what(), false);
        return {false, e.what()};
    }
}

}  // namespace orvane::calendar
