/*
 * Speaks CalDAV over one HTTP session that is shared by all requests. Discovery walks from the
 * configured address to the user's principal, from there to the calendar home and then to the
 * calendars in it; their addresses are what storing and searching expect. Every request goes
 * through one sending method that handles transport errors and rejected logins, while each caller
 * judges the remaining status codes itself. Addresses named in discovery answers are resolved
 * against the address that was asked and checked for their origin before use.
 */
#include "calendar/caldav_client.h"

#include <algorithm>
#include <cstdio>

#include "calendar/date_text.h"
#include "calendar/multistatus_reader.h"
#include "orvane/common/transport_error.h"

namespace orvane::calendar {
namespace {

constexpr const char* kXmlHead = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

// `what` names the request in the error text; `wanted` lists the local names of the properties the
// caller will look at. An unreadable body is an error and is not treated as an empty answer, which
// would look like a server without calendars or events.
std::vector<DavResponse> parse_multistatus(const std::string& body, const std::string& what,
                                          const std::vector<std::string>& wanted) {
    auto responses = read_multistatus(body, wanted);
    if (!responses) throw CaldavError("Antwort des CalDAV-Servers auf " + what + " ist kein lesbares WebDAV-XML.");
    return std::move(*responses);
}

std::string trimmed(std::string s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

std::string reason_of(long status) {
    switch (status) {
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 409: return "Conflict";
        case 412: return "Precondition Failed";
        case 415: return "Unsupported Media Type";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "";
    }
}

// Converts wall clock time to the UTC form that a CalDAV time-range needs. In a zone two hours
// ahead of UTC, 2025-07-01 00:00 becomes "20250630T220000Z". A time that occurs twice when clocks
// go back is taken as its first occurrence; without that choice the conversion would throw.
std::string utc_stamp(LocalDateTime t, const date::time_zone& zone) {
    const auto utc = date::floor<std::chrono::seconds>(zone.to_sys(t, date::choose::earliest));
    const auto day = date::floor<date::days>(utc);
    const date::year_month_day ymd(day);
    const date::hh_mm_ss<std::chrono::seconds> hms(utc - day);
    char out[24];
    std::snprintf(out, sizeof out, "%04d%02u%02uT%02d%02d%02dZ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()));
    return out;
}

// Collection addresses end in "/" so that a file name can be appended directly, as save_event()
// does.
std::string with_slash(std::string u) {
    if (u.empty() || u.back() != '/') u += '/';
    return u;
}

}  // namespace

// The initialisers rely on the declaration order of the members: url_ must be set before origin_
// is derived from it. Redirects are switched on whatever the passed options say. An address
// without a recognisable origin is rejected here, since absolute() compares against that origin.
CaldavClient::CaldavClient(std::string url, std::string user, std::string password, HttpOptions options)
    : url_(std::move(url)),
      origin_(url_origin(url_)),
      credentials_{std::move(user), std::move(password)},
      http_([&] {
          options.follow_redirects = true;
          return options;
      }()) {
    if (origin_.empty()) throw CaldavError("Ungültige CalDAV-Adresse: " + redact_url(url_));
}

HttpResponse CaldavClient::send(std::string_view method, const std::string& url, const std::string& body,
                                const std::vector<std::string>& headers) {
    HttpResponse r;
    try {
        // An empty user name means the request goes out without any credentials.
        r = http_.request(method, url, headers, body, credentials_.user.empty() ? nullptr : &credentials_);
    } catch (const HttpTransportError& e) {
        throw CaldavError(e.what());
    }
    // Handled centrally so that each request reports a rejected login with the same text. Other
    // statuses are returned, because what counts as success differs: 207 for PROPFIND and REPORT,
    // 200, 201 or 204 for PUT.
    if (r.status == 401)
        throw CaldavError("Anmeldung am CalDAV-Server abgelehnt (HTTP 401 Unauthorized): Benutzername oder "
                          "Passwort falsch.");
    return r;
}

// Resolves an address from a server answer against `base`, the address that was asked. A complete
// address must have the configured origin, otherwise this throws before any request is made to it.
// A path starting with "/" replaces the whole path of `base`: "/cal/1/" seen from "/dav/user/"
// gives "/cal/1/" on the same host.
std::string CaldavClient::absolute(const std::string& base, const std::string& href) const {
    if (href.rfind("http://", 0) == 0 || href.rfind("https://", 0) == 0) {
        if (url_origin(href) != origin_)
            throw CaldavError("CalDAV-Server verweist auf einen anderen Server (" + redact_url(href) +
                              "); die Zugangsdaten werden dorthin nicht gesendet.");
        return href;
    }
    if (href.rfind("/", 0) == 0) {
        // origin_ carries the port explicitly; the base's own spelling is kept.
        const auto scheme_end = base.find("://");
        // The search starts behind "://" so that the slashes of the scheme are not taken for the
        // start of the path.
        const auto path_start = base.find('/', scheme_end + 3);
        return (path_start == std::string::npos ? base : base.substr(0, path_start)) + href;
    }
    const auto cut = base.rfind('/');
    return base.substr(0, cut + 1) + href;
}

// Asks one address for one property whose value is itself an address. `ns_prop` is the prefixed
// name written into the request, `element` the same name without prefix, used to find it in the
// answer. The result ends in "/"; it is empty when no successful part of the answer holds the
// property, and the callers then choose a fallback.
std::string CaldavClient::propfind_href(const std::string& url, const std::string& ns_prop,
                                        const std::string& element) {
    const std::string body = std::string(kXmlHead) +
                             "<D:propfind xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">"
                             "<D:prop><" +
                             ns_prop + "/></D:prop></D:propfind>";
    const HttpResponse r =
        send("PROPFIND", url, body, {"Depth: 0", "Content-Type: application/xml; charset=utf-8"});
    if (r.status != 207)
        throw CaldavError("CalDAV-Server antwortet auf PROPFIND mit HTTP " + std::to_string(r.status) + " " +
                          reason_of(r.status) + " (" + redact_url(url) + "). " +
                          orvane::common::http_status_sentence(r.status));
    for (const DavResponse& resp : parse_multistatus(r.body, "PROPFIND", {element})) {
        for (const DavPropstat& ps : resp.propstats) {
            // A multistatus answer groups properties by status, so a property the server does not
            // have can appear in a group that failed.
            if (!ps.ok) continue;
            const DavProperty* found = ps.find(element);
            if (found && found->href) return with_slash(absolute(url, trimmed(*found->href)));
        }
    }
    return {};
}

std::vector<CaldavCalendar> CaldavClient::calendars() {
    std::string principal = propfind_href(url_, "D:current-user-principal", "current-user-principal");
    // Each missing discovery step falls back to the address before it, so a configured address
    // that already is the calendar home works too.
    if (principal.empty()) principal = url_;
    std::string home = propfind_href(principal, "C:calendar-home-set", "calendar-home-set");
    if (home.empty()) home = principal;

    const std::string body = std::string(kXmlHead) +
                             "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:resourcetype/><D:displayname/></D:prop>"
                             "</D:propfind>";
    const HttpResponse r =
        send("PROPFIND", home, body, {"Depth: 1", "Content-Type: application/xml; charset=utf-8"});
    if (r.status != 207)
        throw CaldavError("CalDAV-Server antwortet beim Auflisten der Kalender mit HTTP " + std::to_string(r.status) +
                          " " + reason_of(r.status) + " (" + redact_url(home) + "). " +
                          orvane::common::http_status_sentence(r.status));
    std::vector<CaldavCalendar> out;
    for (const DavResponse& resp : parse_multistatus(r.body, "PROPFIND", {"resourcetype", "displayname"})) {
        const std::string& href = resp.href;
        if (href.empty()) continue;
        bool is_calendar = false;
        std::string name;
        for (const DavPropstat& ps : resp.propstats) {
            if (!ps.ok) continue;
            // Address books and plain folders can lie in the same home; only a resource type
            // containing "calendar" qualifies.
            if (const DavProperty* type = ps.find("resourcetype");
                type && std::find(type->children.begin(), type->children.end(), "calendar") != type->children.end()) {
                is_calendar = true;
            }
            if (const DavProperty* dn = ps.find("displayname")) name = dn->text;
        }
        if (!is_calendar) continue;
        const std::string url = with_slash(absolute(home, href));
        if (url == home) continue;
        out.push_back({url, name});
    }
    return out;
}

void CaldavClient::save_event(const CaldavCalendar& calendar, const std::string& uid, const std::string& ics) {
    // The identifier is encoded because it may contain characters such as "/" that would change
    // the path. Storing the same identifier again addresses the same object, so a repeated upload
    // replaces it.
    const std::string url = calendar.url + url_encode(uid) + ".ics";
    const HttpResponse r = send("PUT", url, ics, {"Content-Type: text/calendar; charset=utf-8"});
    if (r.status != 200 && r.status != 201 && r.status != 204)
        throw CaldavError("CalDAV-Server lehnt das Speichern ab: HTTP " + std::to_string(r.status) + " " +
                          reason_of(r.status) + ". " + orvane::common::http_status_sentence(r.status));
}

std::vector<CalendarObject> CaldavClient::search(const CaldavCalendar& calendar, LocalDateTime start,
                                                 LocalDateTime end, const date::time_zone& zone) {
    const std::string body =
        std::string(kXmlHead) +
        "<C:calendar-query xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">"
        "<D:prop><D:getetag/><C:calendar-data/></D:prop>"
        "<C:filter><C:comp-filter name=\"VCALENDAR\"><C:comp-filter name=\"VEVENT\">"
        "<C:time-range start=\"" +
        utc_stamp(start, zone) + "\" end=\"" + utc_stamp(end, zone) +
        "\"/></C:comp-filter></C:comp-filter></C:filter></C:calendar-query>";
    const HttpResponse r =
        send("REPORT", calendar.url, body, {"Depth: 1", "Content-Type: application/xml; charset=utf-8"});
    if (r.status != 207)
        throw CaldavError("CalDAV-Server antwortet auf die Terminsuche mit HTTP " + std::to_string(r.status) + " " +
                          reason_of(r.status) + ". " + orvane::common::http_status_sentence(r.status));
    std::vector<CalendarObject> out;
    // The loop takes non-const references because address and data are moved out of the parsed
    // answer. The property name is not checked below; that relies on "calendar-data" being the
    // only name asked of the reader.
    for (DavResponse& resp : parse_multistatus(r.body, "REPORT", {"calendar-data"})) {
        CalendarObject obj;
        obj.href = std::move(resp.href);
        bool found = false;
        for (DavPropstat& ps : resp.propstats) {
            if (!ps.ok) continue;
            for (DavProperty& p : ps.properties) {
                // One calendar object holds one event and its changed
                // occurrences; a larger one is not read at all.
                obj.oversized = p.truncated;
                obj.data = p.truncated ? std::string() : std::move(p.text);
                found = true;
            }
        }
        // An object with an address but no data is kept, so that the caller can report it by that
        // address.
        if (found || !obj.href.empty()) out.push_back(std::move(obj));
    }
    return out;
}

}  // namespace orvane::calendar
