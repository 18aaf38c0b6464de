/*
 * Obtains a Graph access token and uses it to read and write one mailbox's calendar. The token
 * from fetch_graph_token goes into a GraphMailbox, which sends it as the bearer header of each
 * request over the HttpSession it was given. Statuses of 400 and more end in throw_status, which
 * adds the service's own explanation to a GraphError; read_calendar alone hands its status back
 * unjudged. The calendar view is collected page by page and returned only once the last page has
 * been read, so a caller never gets part of a window.
 */
#include "calendar/graph_client.h"

#include "orvane/common/json_limits.h"
#include "orvane/common/transport_error.h"
#include "orvane/common/unicode_text.h"

#include <unordered_set>

namespace orvane::calendar {
namespace {

std::string strip_slash(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

// The service's own explanation of a refusal: error.message of Graph,
// error_description (first line) of the identity platform.
std::string service_message(const std::string& body) {
    // A refusal may carry HTML or nothing at all. Such a body gives an empty text here, and
    // throw_status then reports the status alone.
    const nlohmann::json j = orvane::common::parse_json_or_discarded(body);
    if (!j.is_object()) return {};
    // "error" is an object in Graph's replies but a plain string in the identity platform's, so
    // its type decides which form is read.
    if (auto e = j.find("error"); e != j.end() && e->is_object()) {
        if (auto m = e->find("message"); m != e->end() && m->is_string()) return m->get<std::string>();
    }
    if (auto d = j.find("error_description"); d != j.end() && d->is_string()) {
        const std::string text = d->get<std::string>();
        // Without a line break find_first_of gives npos, and substr then keeps the whole text.
        return text.substr(0, text.find_first_of("\r\n"));
    }
    // The bare error code is the last resort, used only when no description came with it.
    if (auto e = j.find("error"); e != j.end() && e->is_string()) return e->get<std::string>();
    return {};
}

// Being [[noreturn]], it lets callers go on after the status check as if the reply were good. The
// detail is put after the status, as in "(HTTP 401: detail)", and left out with its colon when
// empty.
[[noreturn]] void throw_status(const std::string& what, const HttpResponse& r) {
    const std::string detail = service_message(r.body);
    throw GraphError(what + " " + orvane::common::http_status_sentence(r.status) + " (HTTP " + std::to_string(r.status) +
                     (detail.empty() ? "" : ": " + detail) + ")");
}

}  // namespace

std::string fetch_graph_token(HttpSession& http, const GraphEndpoints& endpoints, const std::string& tenant_id,
                              const std::string& client_id, const std::string& client_secret) {
    std::string tenant = orvane::common::py_strip(tenant_id);
    if (tenant.empty()) tenant = "common";
    // The tenant is encoded as one path segment, so a slash typed into the setting becomes "%2F"
    // and cannot change the path.
    const std::string url = strip_slash(endpoints.identity_base) + "/" + url_encode(tenant) + "/oauth2/v2.0/token";
    const std::string form = form_encode({{"client_id", orvane::common::py_strip(client_id)},
                                          {"scope", strip_slash(endpoints.graph_base) + "/.default"},
                                          {"client_secret", client_secret},  // as typed
                                          {"grant_type", "client_credentials"}});
    const HttpResponse r = http.request("POST", url, {"Content-Type: application/x-www-form-urlencoded"}, form);
    // The status is judged before the JSON, because a refusal's body is wanted as the error detail
    // and need not be JSON.
    if (r.status >= 400) throw_status("Token-Anfrage abgelehnt:", r);
    const nlohmann::json j = orvane::common::parse_json_or_discarded(r.body);
    if (j.is_discarded()) throw GraphError("Antwort des Token-Dienstes ist kein JSON.");
    if (!j.is_object() || !j.contains("access_token"))
        throw GraphError("Antwort des Token-Dienstes enthält kein access_token.");
    const nlohmann::json& token = j["access_token"];
    return token.is_string() ? token.get<std::string>() : token.dump();
}

// The session is held by reference and must outlive the mailbox; the other arguments are owned.
// The token is not renewed here, so a mailbox works only as long as its token is accepted.
GraphMailbox::GraphMailbox(HttpSession& http, GraphEndpoints endpoints, std::string mailbox, std::string token,
                           std::size_t page_limit)
    : http_(http),
      endpoints_(std::move(endpoints)),
      mailbox_(std::move(mailbox)),
      token_(std::move(token)),
      page_limit_(page_limit) {}

// The "@" of the mailbox is encoded too: "a@b" becomes "a%40b".
std::string GraphMailbox::users_path() const {
    return strip_slash(endpoints_.graph_base) + "/v1.0/users/" + url_encode(mailbox_);
}

std::vector<std::string> GraphMailbox::headers(bool json_body) const {
    std::vector<std::string> h{"Authorization: Bearer " + token_,
                               std::string("Prefer: outlook.timezone=\"") + kGraphTimeZone + "\""};
    if (json_body) h.emplace_back("Content-Type: application/json");
    return h;
}

HttpResponse GraphMailbox::read_calendar() {
    return http_.request("GET", users_path() + "/calendar", {"Authorization: Bearer " + token_});
}

// dump() throws on text that is not valid UTF-8, before anything is sent. The sync catches this
// per booking, like a refusal.
nlohmann::json GraphMailbox::create_event(const nlohmann::ordered_json& event) {
    const HttpResponse r = http_.request("POST", users_path() + "/events", headers(true), event.dump());
    if (r.status >= 400) throw_status("Microsoft Graph lehnt den Termin ab:", r);
    if (r.body.empty()) return nlohmann::json::object();
    nlohmann::json j = orvane::common::parse_json_or_discarded(r.body);
    if (j.is_discarded()) throw GraphError("Antwort von Microsoft Graph ist kein JSON.");
    // null, false and {} all count as a reply without content. Other JSON, even an array, is
    // passed on, so callers must check is_object() before looking up an id.
    if (j.is_null() || j == false || (j.is_object() && j.empty())) return nlohmann::json::object();
    return j;
}

std::vector<nlohmann::json> GraphMailbox::calendar_view(const std::string& start, const std::string& end,
                                                        const std::string& select) {
    // The origin of the configured base, not of the previous page, is the measure for each next
    // link.
    const std::string origin = url_origin(endpoints_.graph_base);
    std::string url = users_path() + "/calendarView?startDateTime=" + start + "&endDateTime=" + end + "&$top=100" +
                      select;
    std::vector<nlohmann::json> events;
    std::unordered_set<std::string> followed;
    while (!url.empty()) {
        // Checked before the request: with a limit of 2, two pages are read and a link to a third
        // throws. What was collected so far is dropped with the exception.
        if (followed.size() >= page_limit_)
            throw GraphError("Kalenderansicht von Microsoft Graph hat mehr als " + std::to_string(page_limit_) +
                             " Seiten; abgebrochen.");
        followed.insert(url);
        const HttpResponse r = http_.request("GET", url, headers(true));
        if (r.status >= 400) throw_status("Microsoft Graph lehnt die Kalenderansicht ab:", r);
        const nlohmann::json page = orvane::common::parse_json_or_discarded(r.body);
        if (page.is_discarded()) throw GraphError("Antwort von Microsoft Graph ist kein JSON.");
        if (!page.is_object()) throw GraphError("Antwort von Microsoft Graph ist kein JSON-Objekt.");
        if (auto v = page.find("value"); v != page.end() && v->is_array())
            for (const nlohmann::json& e : *v) events.push_back(e);
        // An empty url ends the loop, so only a next link found below leads to another round.
        url.clear();
        if (auto next = page.find("@odata.nextLink"); next != page.end() && next->is_string()) {
            const std::string link = next->get<std::string>();
            if (url_origin(link) != origin)
                throw GraphError("Folgeseite der Kalenderansicht liegt nicht bei Microsoft Graph (" +
                                 redact_url(link) + "); abgebrochen.");
            // Comparing with all addresses read so far also catches longer circles, such as A to B
            // and back to A.
            if (followed.count(link) != 0)
                throw GraphError("Microsoft Graph verweist erneut auf eine schon gelesene Seite der Kalenderansicht (" +
                                 redact_url(link) + "); abgebrochen.");
            // The link is used unchanged, since it already carries the query of the view and the
            // position in it.
            url = link;
        }
    }
    return events;
}

}  // namespace orvane::calendar
