#pragma once
// A small CalDAV client: discovery of the signed-in user's calendars
// (PROPFIND), storing an event (PUT) and reading the calendar objects of a
// time range (REPORT calendar-query). The server's answers are taken as they
// come; recurring events are expanded by the reader (icalendar_text.h).
//
// Every address the server names is followed only on the origin of the
// configured address, so the credentials never travel to another host.
// Errors are CaldavError with a German text that names no secret.
#include "calendar/http_session.h"
#include "calendar/practice_clock.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace orvane::calendar {

class CaldavError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct CaldavCalendar {
    std::string url;           // absolute address of the collection, ending in "/"
    std::string display_name;  // empty when the server gives none
};

// One calendar object of a REPORT answer.
struct CalendarObject {
    std::string href;
    std::string data;  // empty when the server sent no calendar-data, or too much
    // Its calendar-data passed the size of a calendar object (4 MiB); none
    // of it is kept.
    bool oversized = false;
};

class CaldavClient {
public:
    // `url` is the server address (trimmed by the caller); user and password
    // go to the server with Basic authentication (Digest when it asks).
    CaldavClient(std::string url, std::string user, std::string password, HttpOptions options = {});

    // The calendars of the user's calendar home, in the server's order.
    std::vector<CaldavCalendar> calendars();

    // Stores one event under "<uid>.ics" in the calendar (created or replaced).
    void save_event(const CaldavCalendar& calendar, const std::string& uid, const std::string& ics);

    // The calendar objects holding a VEVENT that overlaps [start, end) of the
    // practice's wall clock.
    std::vector<CalendarObject> search(const CaldavCalendar& calendar, LocalDateTime start, LocalDateTime end,
                                       const date::time_zone& zone = practice_zone());

private:
    HttpResponse send(std::string_view method, const std::string& url, const std::string& body,
                      const std::vector<std::string>& headers);
    std::string propfind_href(const std::string& url, const std::string& ns_prop, const std::string& element);
    std::string absolute(const std::string& base, const std::string& href) const;

    std::string url_;
    std::string origin_;
    HttpCredentials credentials_;
    HttpSession http_;
};

}  // namespace orvane::calendar
