#pragma once
// Microsoft Graph as the Outlook sync and the connection test use it: the
// client-credentials token, the mailbox's calendar, event creation and the
// paged calendar view.
//
// The mailbox is percent-encoded in every path; a next-page link is followed
// only on the Graph origin, so the bearer token never goes elsewhere. Error
// texts carry the status and the service's own error message, never the
// token or the client secret.
#include "calendar/http_session.h"

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <cstddef>
#include <string>
#include <vector>

namespace orvane::calendar {

class GraphError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Both are settings; the defaults are the public service hosts.
struct GraphEndpoints {
    std::string identity_base = "https://login.microsoftonline.com";
    std::string graph_base = "https://graph.microsoft.com";
};

// The practice zone as Graph names it in a Prefer header.
inline constexpr const char* kGraphTimeZone = "Europe/Berlin";

// POSTs the client-credentials form to "<identity>/<tenant>/oauth2/v2.0/token"
// (tenant trimmed, "common" when empty) and returns `access_token`. Throws
// GraphError for a status of 400 or more, a reply that is not JSON or has no
// token, HttpTransportError for transport failures.
std::string fetch_graph_token(HttpSession& http, const GraphEndpoints& endpoints, const std::string& tenant_id,
                              const std::string& client_id, const std::string& client_secret);

// The most calendar-view pages one view follows (100 events each).
inline constexpr std::size_t kGraphPageLimit = 1000;

class GraphMailbox {
public:
    GraphMailbox(HttpSession& http, GraphEndpoints endpoints, std::string mailbox, std::string token,
                 std::size_t page_limit = kGraphPageLimit);

    // GET of the default calendar; any status is returned.
    HttpResponse read_calendar();

    // POST of one event; returns the parsed reply (an empty object for an
    // empty body). Throws GraphError for a status of 400 or more.
    nlohmann::json create_event(const nlohmann::ordered_json& event);

    // Every event of all pages of the calendar view of [start, end) (texts
    // "%Y-%m-%dT%H:%M:%S" with an offset, percent-encoded), asking for times
    // in the practice zone. `select` is "" or "&$select=id". Throws on any
    // page's failure, on a next link already followed and past the page
    // limit, so a service that pages without end cannot hold the sync.
    std::vector<nlohmann::json> calendar_view(const std::string& start, const std::string& end,
                                              const std::string& select = {});

private:
    std::string users_path() const;
    std::vector<std::string> headers(bool json_body) const;

    HttpSession& http_;
    GraphEndpoints endpoints_;
    std::string mailbox_;
    std::string token_;
    std::size_t page_limit_;
};

}  // namespace orvane::calendar
