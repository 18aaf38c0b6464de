/*
 * Runs a calendar sync or a connection test for the provider named in the request. A sync first
 * resolves the database, then backs it up, and only then hands over to the Outlook or the CalDAV
 * pass. The connection test touches no database and turns the exceptions of its network steps into
 * a failed result with a German text. The runtime given at construction supplies addresses, clock
 * and time limits to both.
 */
#include "calendar/sync_service.h"

#include <spdlog/spdlog.h>

#include "calendar/backup.h"
#include "calendar/caldav_client.h"
#include "orvane/common/transport_error.h"
#include "orvane/common/unicode_text.h"

namespace orvane::calendar {

using orvane::common::py_strip;

nlohmann::ordered_json SyncResult::to_json() const {
    nlohmann::ordered_json j;
    j["success"] = success;
    j["message"] = message;
    return j;
}

CaldavSyncService::CaldavSyncService(SyncRuntime runtime) : runtime_(std::move(runtime)) {}

SyncResult CaldavSyncService::sync_appointments(const SyncRequest& request, const CalendarLog& log) const {
    const std::string path = ensure_sqlite_db(request.db_path, log);
    // Taken before either pass stores anything, so the copy holds the appointments as they were
    // before this run.
    create_database_backup(path, py_strip(request.backup_dir), log, runtime_.clock);
    // The Outlook pass gets the path as it was given, the CalDAV pass the one resolved above.
    if (request.provider == "outlook")
        return sync_outlook_graph(request.user, request.db_path, request.outlook_client_id, request.outlook_tenant_id,
                                  request.outlook_client_secret, log);
    return sync_caldav(request, path, log);
}

std::string CaldavSyncService::get_msgraph_token(const std::string& tenant_id, const std::string& client_id,
                                                 const std::string& client_secret) const {
    HttpSession http(runtime_.graph_http);
    return fetch_graph_token(http, runtime_.graph, tenant_id, client_id, client_secret);
}

SyncResult CaldavSyncService::test_connection(const ConnectionTestRequest& request) const {
    if (request.provider == "outlook") {
        // Fields of only blanks count as missing and are reported before any request is made. The
        // tenant is not checked here.
        if (py_strip(request.outlook_client_id).empty() || py_strip(request.outlook_client_secret).empty())
            return {false, "Für Microsoft Graph API (Outlook) wird Client ID und Client Secret benötigt."};
        try {
            HttpSession http(runtime_.graph_http);
            const std::string token = fetch_graph_token(http, runtime_.graph, request.outlook_tenant_id,
                                                        request.outlook_client_id, request.outlook_client_secret);
            // The mailbox is checked after the token, so wrong credentials are reported first. A
            // missing mailbox is still a failure, though the sign-in worked.
            const std::string mailbox = py_strip(request.user);
            if (mailbox.empty())
                return {false,
                        "Microsoft Token erfolgreich generiert. Bitte eine E-Mail-Adresse für das Zielpostfach "
                        "angeben."};
            GraphMailbox graph(http, runtime_.graph, mailbox, token);
            const HttpResponse r = graph.read_calendar();
            if (r.status == 200)
                return {true, "Microsoft Graph OAuth Token erfolgreich abgerufen und Zugriff auf Kalender verifiziert."};
            return {false, "Graph API Zugriff verweigert: " + orvane::common::http_failure_text(r.status, r.body)};
        } catch (const std::exception& e) {
            return {false, std::string("Graph API OAuth Fehler: ") + e.what()};
        }
    }
    try {
        const std::string url = py_strip(request.url);
        // Thrown, not returned, so that the message gets the same "Verbindungsfehler: " prefix as
        // the other failures.
        if (url.empty()) throw CaldavError("keine Serveradresse angegeben.");
        // Only a warning: the test goes on over plain HTTP. Loopback addresses are left out, as
        // their traffic does not leave the machine.
        if (url.rfind("http://", 0) == 0 && !is_loopback_url(url))
            spdlog::warn("CalDAV Warnung: {} ist nicht verschlüsselt (http://), das Passwort wird im Klartext "
                         "übertragen.",
                         redact_url(url));
        // A password is kept as typed: blanks at its ends are part of it.
        CaldavClient client(url, py_strip(request.user), request.password, runtime_.caldav_http);
        // An account without calendars is a success too, with a count of 0.
        return {true, "Erfolg! " + std::to_string(client.calendars().size()) + " Kalender gefunden."};
    } catch (const std::exception& e) {
        return {false, std::string("Verbindungsfehler: ") + e.what()};
    }
}

}  // namespace orvane::calendar
