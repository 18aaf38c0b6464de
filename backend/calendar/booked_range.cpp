/*
 * Turns the two stored date texts of a row into a half-open time range and words the log line for
 * rows where that fails. Both dates go through the same parser and zone, and a parse failure comes
 * back as an empty result plus a message.
 */
#include "calendar/booked_range.h"

#include "calendar/date_text.h"

namespace orvane::calendar {

std::optional<BookedRange> read_booked_range(std::string_view start_time, std::string_view end_time,
                                             std::chrono::minutes slot, const date::time_zone& zone,
                                             std::string& error) {
    try {
        const LocalDateTime start = parse_db_date(start_time, zone);
        // A start of 10:00 without an end and a slot of 30 minutes gives [10:00, 10:30).
        const LocalDateTime end = end_time.empty() ? start + slot : parse_db_date(end_time, zone);
        return BookedRange{start, end};
    } catch (const DateParseError& e) {
        error = e.what();
        return std::nullopt;
    }
}

std::string unreadable_row_line(std::string_view raw_start, const std::string& error) {
    return "[Kalender-Check] Fehler beim Parsen von DB-Datum '" + std::string(raw_start) + "': " + error;
}

}  // namespace orvane::calendar
