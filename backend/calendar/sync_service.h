#pragma once
// The calendar sync of the practice: one blocking two-way run between
// termine.db and a CalDAV calendar or an Outlook calendar (Microsoft Graph),
// and the connection test of the calendar settings.
//
// Callers (the voice bot's sync glue and its HTTP calendar routes) run these
// on their own sync thread, one run at a time; the service itself holds no
// lock and no state between calls, so one object may serve several threads.
//
// A run: the database is resolved and migrated (ensure_sqlite_db) and backed
// up; then Outlook or CalDAV: the pending bookings are uploaded (each marked
// as soon as the server has it), the events from today 00:00 to 90 days ahead
// are read, the identities of the synced rows outside that window are
// collected, and in one short write transaction the events are upserted and
// local copies of events deleted on the server are pruned. All network
// traffic happens outside that transaction, so a booking during a run waits
// for milliseconds, not for the server.
//
// Every outcome after the database and backup steps is a SyncResult; the
// texts are German and shown to the user as they are. Passwords, client
// secrets, tokens and user information in addresses never reach the log or
// a result text.
#include "calendar/appointment_db.h"
#include "calendar/calendar_log.h"
#include "calendar/graph_client.h"
#include "calendar/http_session.h"
#include "calendar/practice_clock.h"

#include <nlohmann/json.hpp>

#include <string>

namespace orvane::calendar {

struct SyncResult {
    bool success = false;
    std::string message;
    // {"success": …, "message": …}, in this order.
    nlohmann::ordered_json to_json() const;
    bool operator==(const SyncResult&) const = default;
};

// The calendar settings of one sync run, as the voice bot's configuration
// holds them.
struct SyncRequest {
    std::string provider;       // exactly "outlook" selects Outlook, anything else CalDAV
    std::string url;            // CalDAV server address
    std::string user;           // CalDAV user; for Outlook the target mailbox
    std::string password;       // CalDAV password
    std::string calendar_name;  // display name of the CalDAV calendar; blank: the first one
    std::string db_path;        // empty: the default termine.db
    std::string backup_dir;     // empty: no backup
    std::string outlook_client_id;
    std::string outlook_tenant_id;
    std::string outlook_client_secret;
};

// The connection test's settings (the calendar name is accepted, not used).
struct ConnectionTestRequest {
    std::string provider;
    std::string url;
    std::string user;
    std::string password;
    std::string calendar_name;
    std::string outlook_client_id;
    std::string outlook_tenant_id;
    std::string outlook_client_secret;
};

// What tests and benches replace: the service addresses, the clock, the
// database busy timeout and the HTTP time limits.
struct SyncRuntime {
    GraphEndpoints graph;
    PracticeClock clock;
    std::chrono::milliseconds busy_timeout = kBusyTimeout;
    // CalDAV requests: the run has no overall limit, each request has these.
    HttpOptions caldav_http{std::chrono::milliseconds(15000), std::chrono::milliseconds(120000), true};
    // Graph and token requests: 30 s each.
    HttpOptions graph_http{std::chrono::milliseconds(15000), std::chrono::milliseconds(30000), false};
    std::size_t graph_page_limit = kGraphPageLimit;
};

class CaldavSyncService {
public:
    explicit CaldavSyncService(SyncRuntime runtime = {});

    // One complete run (see above). Throws only when the database cannot be
    // resolved or created; every later failure is a result with success
    // false. `log` gets the run's progress lines.
    SyncResult sync_appointments(const SyncRequest& request, const CalendarLog& log = {}) const;

    // The Outlook pass alone: `user` is the mailbox, `db_path` as given
    // (empty: the default). Never throws.
    SyncResult sync_outlook_graph(const std::string& user, const std::string& db_path, const std::string& client_id,
                                  const std::string& tenant_id, const std::string& client_secret,
                                  const CalendarLog& log = {}) const;

    // Signs in and counts the CalDAV calendars, or fetches a Graph token and
    // reads the mailbox's calendar. Writes nothing, never throws.
    SyncResult test_connection(const ConnectionTestRequest& request) const;

    // The Graph access token; throws on any failure.
    std::string get_msgraph_token(const std::string& tenant_id, const std::string& client_id,
                                  const std::string& client_secret) const;

    const SyncRuntime& runtime() const { return runtime_; }

private:
    SyncResult sync_caldav(const SyncRequest& request, const std::string& db_path, const CalendarLog& log) const;

    SyncRuntime runtime_;
};

}  // namespace orvane::calendar
