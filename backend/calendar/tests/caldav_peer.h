#pragma once
// What the tests do with a real CalDAV server of their own (Radicale,
// xandikos): make a calendar, and PUT, GET and DELETE its objects as a
// calendar program would.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "calendar/http_session.h"
#include "orvane/testing/loopback_server.h"

namespace orvane::calendar::test {

class CaldavPeer {
public:
    virtual ~CaldavPeer() = default;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    // The sign-in the server accepts (xandikos takes any).
    virtual std::string user() const = 0;
    virtual std::string password() const = 0;

    // Creates <calendar home>/<slug>/ with that display name; returns its address.
    std::string make_calendar(const std::string& slug, const std::string& display_name) {
        const std::string url = calendar_home() + slug + "/";
        const std::string body =
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
            "<C:mkcalendar xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\"><D:set><D:prop>"
            "<D:displayname>" +
            display_name + "</D:displayname></D:prop></D:set></C:mkcalendar>";
        // Radicale makes the principal's collection on the first signed-in request.
        send("PROPFIND", calendar_home(), "", "");
        const HttpResponse r = send("MKCALENDAR", url, body, "application/xml");
        if (r.status != 201) throw std::runtime_error("MKCALENDAR answered " + std::to_string(r.status) + ": " + r.body);
        return url;
    }
    // PUT of a calendar object under <calendar>/<name>, as sent; DELETE of it.
    void put(const std::string& calendar_url, const std::string& name, const std::string& ics) {
        const HttpResponse r = send("PUT", calendar_url + name, ics, "text/calendar");
        if (r.status != 201 && r.status != 204 && r.status != 200)
            throw std::runtime_error("PUT answered " + std::to_string(r.status) + ": " + r.body);
    }
    void remove(const std::string& calendar_url, const std::string& name) {
        const HttpResponse r = send("DELETE", calendar_url + name, "", "");
        if (r.status != 200 && r.status != 204)
            throw std::runtime_error("DELETE answered " + std::to_string(r.status) + ": " + r.body);
    }
    // The stored object, as the server gives it back.
    std::string get(const std::string& calendar_url, const std::string& name) {
        const HttpResponse r = send("GET", calendar_url + name, "", "");
        if (r.status != 200) throw std::runtime_error("GET answered " + std::to_string(r.status));
        return r.body;
    }

protected:
    // The collection that holds the user's calendars.
    virtual std::string calendar_home() const = 0;

    HttpResponse send(const std::string& method, const std::string& url, const std::string& body,
                      const std::string& type) {
        const HttpCredentials who{user(), password()};
        std::vector<std::string> headers;
        if (!type.empty()) headers.push_back("Content-Type: " + type);
        return http_.request(method, url, headers, body, &who);
    }

    std::uint16_t port_ = 0;
    std::unique_ptr<orvane::testing::LoopbackServer> process_;
    HttpSession http_;
};

}  // namespace orvane::calendar::test
