#pragma once
// The iCalendar texts of the CalDAV sync: the calendar object written for a
// local booking, and the events read from the server's calendar objects.
#include "calendar/appointment_db.h"
#include "calendar/practice_clock.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::calendar {

// RFC 5545 TEXT escaping: backslash, semicolon, comma and line feed get a
// backslash (line feed as "\n"); carriage returns are dropped. Ordinary names
// come out unchanged.
std::string escape_ical_text(std::string_view text);

// "Geb: …\nTel: …\nGrund: …" with "unbekannt" for a value that is NULL or
// empty; both syncs send it as the event's description.
std::string booking_description(const PendingBooking& row);

// The twelve CRLF-separated lines of one uploaded booking (no final line
// break): the stored wall-clock times labelled Europe/Berlin without
// conversion, DTSTAMP the given moment in UTC.
std::string booking_icalendar(const PendingBooking& row, const std::string& uid, LocalDateTime start,
                              LocalDateTime end, std::chrono::system_clock::time_point stamp);

// One event as the sync stores it. `uid` is the event identity (the UID, and
// for an occurrence of a series "_" and its normalised recurrence time).
struct ServerEvent {
    std::string uid;
    std::optional<std::string> summary;  // absent when the event has none
    std::optional<std::string> start;    // normalised DTSTART; absent when it has none
    std::string end;                     // normalised DTEND, or empty
};

// What one calendar object gave: its events (a series expanded into its
// occurrences that overlap the range, exceptions and overrides applied) and
// a message per event that could not be read. `uid_fallback` names an event
// without UID.
struct CalendarObjectEvents {
    std::vector<ServerEvent> events;
    std::vector<std::string> errors;
    // Identities read before an error stopped an event: they still count as
    // present on the server.
    std::vector<std::string> seen_on_error;
};

CalendarObjectEvents read_calendar_object(std::string_view ics, LocalDateTime range_start, LocalDateTime range_end,
                                          const std::string& uid_fallback,
                                          const date::time_zone& zone = practice_zone());

}  // namespace orvane::calendar
