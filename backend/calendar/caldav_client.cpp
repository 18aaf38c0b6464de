#include "calendar/caldav_client.h"

#include <pugixml.hpp>

#include <cstdio>

#include "calendar/date_text.h"
#include "orvane/common/transport_error.h"

namespace orvane::calendar {
namespace {

constexpr const char* kXmlHead = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

std::string_view local_name(const pugi::xml_node& n) {
    std::string_view name = n.name();
    if (const auto colon = name.find(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
    return name;
}

pugi::xml_node child_named(const pugi::xml_node& parent, std::string_view name) {
    for (pugi::xml_node c : parent.children())
        if (c.type() == pugi::node_element && local_name(c) == name) return c;
    return {};
}

// All text of a node (PCDATA and CDATA children).
std::string text_of(const pugi::xml_node& n) {
    std::string out;
    for (pugi::xml_node c : n.children())
        if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
    return out;
}

std::string trimmed(std::string s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// "HTTP/1.1 200 OK" and the like: whether the propstat succeeded.
bool status_ok(const pugi::xml_node& propstat) {
    const pugi::xml_node s = child_named(propstat, "status");
    if (!s) return true;
    const std::string t = text_of(s);
    return t.find(" 200") != std::string::npos;
}

pugi::xml_document parse_multistatus(const std::string& body, const std::string& what) {
    pugi::xml_document doc;
    if (!doc.load_buffer(body.data(), body.size()) || local_name(doc.document_element()) != "multistatus")
        throw CaldavError("Antwort des CalDAV-Servers auf " + what + " ist kein lesbares WebDAV-XML.");
    return doc;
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

std::string with_slash(std::string u) {
    if (u.empty() || u.back() != '/') u += '/';
    return u;
}

}  // namespace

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
        r = http_.request(method, url, headers, body, credentials_.user.empty() ? nullptr : &credentials_);
    } catch (const HttpTransportError& e) {
        throw CaldavError(e.what());
    }
    if (r.status == 401)
        throw CaldavError("Anmeldung am CalDAV-Server abgelehnt (HTTP 401 Unauthorized): Benutzername oder "
                          "Passwort falsch.");
    return r;
}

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
        const auto path_start = base.find('/', scheme_end + 3);
        return (path_start == std::string::npos ? base : base.substr(0, path_start)) + href;
    }
    const auto cut = base.rfind('/');
    return base.substr(0, cut + 1) + href;
}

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
    const pugi::xml_document doc = parse_multistatus(r.body, "PROPFIND");
    for (pugi::xml_node resp : doc.document_element().children()) {
        if (local_name(resp) != "response") continue;
        for (pugi::xml_node ps : resp.children()) {
            if (local_name(ps) != "propstat" || !status_ok(ps)) continue;
            const pugi::xml_node found = child_named(child_named(ps, "prop"), element);
            if (const pugi::xml_node href = child_named(found, "href"))
                return with_slash(absolute(url, trimmed(text_of(href))));
        }
    }
    return {};
}

std::vector<CaldavCalendar> CaldavClient::calendars() {
    std::string principal = propfind_href(url_, "D:current-user-principal", "current-user-principal");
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
    const pugi::xml_document doc = parse_multistatus(r.body, "PROPFIND");
    std::vector<CaldavCalendar> out;
    for (pugi::xml_node resp : doc.document_element().children()) {
        if (local_name(resp) != "response") continue;
        const std::string href = trimmed(text_of(child_named(resp, "href")));
        if (href.empty()) continue;
        bool is_calendar = false;
        std::string name;
        for (pugi::xml_node ps : resp.children()) {
            if (local_name(ps) != "propstat" || !status_ok(ps)) continue;
            const pugi::xml_node prop = child_named(ps, "prop");
            if (child_named(child_named(prop, "resourcetype"), "calendar")) is_calendar = true;
            if (const pugi::xml_node dn = child_named(prop, "displayname")) name = text_of(dn);
        }
        if (!is_calendar) continue;
        const std::string url = with_slash(absolute(home, href));
        if (url == home) continue;
        out.push_back({url, name});
    }
    return out;
}

void CaldavClient::save_event(const CaldavCalendar& calendar, const std::string& uid, const std::string& ics) {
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
    const pugi::xml_document doc = parse_multistatus(r.body, "REPORT");
    std::vector<CalendarObject> out;
    for (pugi::xml_node resp : doc.document_element().children()) {
        if (local_name(resp) != "response") continue;
        CalendarObject obj;
        obj.href = trimmed(text_of(child_named(resp, "href")));
        bool found = false;
        for (pugi::xml_node ps : resp.children()) {
            if (local_name(ps) != "propstat" || !status_ok(ps)) continue;
            if (const pugi::xml_node cd = child_named(child_named(ps, "prop"), "calendar-data")) {
                obj.data = text_of(cd);
                found = true;
            }
        }
        if (found || !obj.href.empty()) out.push_back(std::move(obj));
    }
    return out;
}

}  // namespace orvane::calendar
