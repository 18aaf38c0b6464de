#pragma once
// Consultation hours: the bookable hours per weekday and the grid of
// appointment starts they give.
//
// The desktop app stores the hours as a JSON object text keyed by German
// weekday abbreviations ("mo" … "so") with arrays of "HH:MM-HH:MM" texts.
// Whatever cannot be read falls back to the default week or is skipped;
// reading never fails.
#include "calendar/practice_clock.h"

#include <nlohmann/json.hpp>

#include <array>
#include <compare>
#include <vector>

namespace orvane::calendar {

struct TimeOfDay {
    int hour = 0;
    int minute = 0;
    std::chrono::minutes since_midnight() const { return std::chrono::hours(hour) + std::chrono::minutes(minute); }
    auto operator<=>(const TimeOfDay&) const = default;
};

struct OpeningInterval {
    TimeOfDay start;
    TimeOfDay end;
    bool operator==(const OpeningInterval&) const = default;
};

// Index 0 is Monday, 6 Sunday; each day's intervals sorted by start (stable),
// neither merged nor freed of overlaps; an empty day is closed.
using WeeklySchedule = std::array<std::vector<OpeningInterval>, 7>;

// Mon, Tue, Thu 08:00-12:00 and 14:00-17:00; Wed, Fri 08:00-12:00; weekend closed.
WeeklySchedule default_schedule();

// `raw`: a JSON object text, an already decoded object, or empty. A text that
// is not an object, invalid JSON, an object without one recognised weekday
// key whose value is an array: the default week. Otherwise the named days
// get their valid intervals and every other day is closed.
WeeklySchedule parse_schedule(const nlohmann::ordered_json& raw);

// Weekday index 0..6 of a weekday key ("mo", "mon", "montag", "0", …), or -1.
int weekday_of_key(std::string_view key);

// The bookable starts of `day`: per interval, in stored order, every start
// from the interval's own start whose slot ends no later than its end.
std::vector<LocalDateTime> opening_slots(const WeeklySchedule& schedule, LocalDate day, std::chrono::minutes slot);

// Weekday index 0 (Monday) .. 6 (Sunday).
int weekday_index(LocalDate day);

// The slot length as configured: an integer, a real number (cut toward
// zero), a decimal integer text or a truth value, limited to 5..120 minutes.
// Throws std::invalid_argument for a text that is no integer, a missing
// value or any other type.
int slot_duration_from_json(const nlohmann::json& value);
int clamp_slot_duration(long long minutes);

}  // namespace orvane::calendar
