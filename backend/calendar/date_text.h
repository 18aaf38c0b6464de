#pragma once
// Reading and writing the date and time texts of the appointment calendar.
//
// Stored times are local wall-clock times of the practice, written as
// "YYYY-MM-DDTHH:MM:SS" (with ".ffffff" when there are microseconds), whose
// text order is their time order. Readers are tolerant (parse_db_date);
// the calendar tools' inputs are read strictly, as strptime reads them.
#include "calendar/practice_clock.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvane::calendar {

// A date text that no accepted form fits; what() says why.
class DateParseError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// The C locale's digits and white space, as the hand-written readers of
// dates and opening hours take them.
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Reads a date-time found in the table or on a calendar server: ISO 8601
// extended or basic form, date alone (midnight), "T" or a blank before the
// time, optional seconds and fraction, "Z" or an offset (converted to the
// practice zone's wall clock); then "YYYYMMDD HHMMSS" and "YYYYMMDD".
// `value` empty optional stands for a NULL column. Throws DateParseError;
// for unknown forms its message is "Unbekanntes Datumsformat: " + the value
// ("None" for NULL).
LocalDateTime parse_db_date(std::optional<std::string_view> value, const date::time_zone& zone);

// The strict readers of the calendar tools, as strptime reads "%Y-%m-%d" and
// "%Y-%m-%d %H:%M": four-digit year, one- or two-digit month, day, hour and
// minute, blanks between date and time, nothing else before or after, and an
// impossible date fails. No trimming: the caller trims.
std::optional<LocalDate> read_tool_date(std::string_view text);
std::optional<LocalDateTime> read_tool_date_time(std::string_view text);

// "YYYY-MM-DDTHH:MM:SS", plus "." and six digits when the microseconds are
// not zero.
std::string iso_text(LocalDateTime t);
// strftime-like forms used in the calendar's texts.
std::string ymd_text(LocalDate d);                 // %Y-%m-%d
std::string ymd_hm_text(LocalDateTime t);          // %Y-%m-%d %H:%M
std::string hm_text(LocalDateTime t);              // %H:%M
std::string dm_hm_text(LocalDateTime t);           // %d.%m. %H:%M
std::string stamp_text(LocalDateTime t);           // %Y%m%d_%H%M%S

}  // namespace orvane::calendar
