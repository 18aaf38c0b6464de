/*
 * Turns hand-edited opening hours into a week of sorted intervals, and that week into the
 * appointment starts of a given day. Parsing goes from the weekday key to its array and from each
 * array item to an interval; an item that does not fit is dropped without affecting its
 * neighbours. The slot length is read separately and is stricter: it throws on what it cannot
 * read, while a readable number is forced into its limits. Nothing is shared between calls but
 * constant tables.
 */
#include "calendar/schedule.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>

#include "calendar/date_text.h"
#include "orvane/common/json_limits.h"
#include "orvane/common/unicode_text.h"

namespace orvane::calendar {
namespace {

using nlohmann::ordered_json;

OpeningInterval interval(int h1, int m1, int h2, int m2) { return {{h1, m1}, {h2, m2}}; }

// "H:MM" or "HH:MM" at `at`; moves `at` past it.
std::optional<TimeOfDay> read_time(std::string_view s, std::size_t& at) {
    if (at >= s.size() || !is_digit(s[at])) return std::nullopt;
    int hour = s[at++] - '0';
    if (at < s.size() && is_digit(s[at])) hour = hour * 10 + (s[at++] - '0');
    // Minutes need exactly two digits, so "8:5" fails here. Ranges are not checked yet: "25:99" is
    // read and refused later by read_interval.
    if (at + 3 > s.size() || s[at] != ':' || !is_digit(s[at + 1]) || !is_digit(s[at + 2])) return std::nullopt;
    const int minute = (s[at + 1] - '0') * 10 + (s[at + 2] - '0');
    at += 3;
    return TimeOfDay{hour, minute};
}

// The interval text: a time, a hyphen with any white space around it, a
// time, nothing else. Read in one pass, whatever the length of the text
// (opening hours are edited by hand and arrive from outside).
std::optional<OpeningInterval> read_interval(const ordered_json& item) {
    // Only a text can have the interval's form; anything else is skipped.
    if (!item.is_string()) return std::nullopt;
    const std::string text = orvane::common::py_strip(item.get_ref<const std::string&>());
    std::size_t at = 0;
    const std::optional<TimeOfDay> start = read_time(text, at);
    if (!start) return std::nullopt;
    while (at < text.size() && is_blank(text[at])) ++at;
    if (at >= text.size() || text[at] != '-') return std::nullopt;
    ++at;
    while (at < text.size() && is_blank(text[at])) ++at;
    const std::optional<TimeOfDay> end = read_time(text, at);
    // Text left over after the second time makes the whole item invalid, as in "08:00-12:00 Uhr".
    if (!end || at != text.size()) return std::nullopt;
    for (const TimeOfDay& t : {*start, *end}) {
        // This also refuses 24:00 as a closing time; 23:59 is the latest end that can be given.
        if (t.hour > 23 || t.minute > 59) return std::nullopt;
    }
    // Equal or reversed times are refused, so no interval is empty or runs past midnight:
    // "22:00-02:00" is skipped.
    if (!(*start < *end)) return std::nullopt;
    return OpeningInterval{*start, *end};
}

// Python's int() of a text: optional sign, decimal digits with single
// underscores between them, surrounding white space.
long long integer_from_text(const std::string& raw) {
    const std::string text = orvane::common::py_strip(raw);
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long value = 0;
    // The two flags hold the underscore rule: "1_000" gives 1000, while "_5", "5_" and "1__0" are
    // refused, as is a sign without digits.
    bool digit_seen = false, last_underscore = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') {
            value = value > std::numeric_limits<long long>::max() / 10 ? std::numeric_limits<long long>::max()
                                                                       : value * 10 + (c - '0');
            digit_seen = true;
            last_underscore = false;
        } else if (c == '_' && digit_seen && !last_underscore) {
            last_underscore = true;
        } else {
            // Clearing the flag makes the check after the loop throw even when digits came first,
            // as in "30min".
            digit_seen = false;
            break;
        }
    }
    if (!digit_seen || last_underscore)
        throw std::invalid_argument("invalid literal for int() with base 10: '" + raw + "'");
    return negative ? -value : value;
}

}  // namespace

WeeklySchedule default_schedule() {
    WeeklySchedule s;
    const std::vector<OpeningInterval> full{interval(8, 0, 12, 0), interval(14, 0, 17, 0)};
    const std::vector<OpeningInterval> morning{interval(8, 0, 12, 0)};
    s[0] = full;
    s[1] = full;
    s[2] = morning;
    s[3] = full;
    s[4] = morning;
    return s;
}

int weekday_of_key(std::string_view key) {
    static const std::array<std::array<const char*, 4>, 7> kKeys{{
        {"mo", "mon", "montag", "0"},
        {"di", "tue", "dienstag", "1"},
        {"mi", "wed", "mittwoch", "2"},
        {"do", "thu", "donnerstag", "3"},
        {"fr", "fri", "freitag", "4"},
        {"sa", "sat", "samstag", "5"},
        {"so", "sun", "sonntag", "6"},
    }};
    // Case and outer white space do not matter, so " Montag " gives 0. The rest must match a whole
    // name: "mo." gives -1.
    const std::string k = orvane::common::py_strip(orvane::common::py_lower(key));
    for (int day = 0; day < 7; ++day) {
        for (const char* name : kKeys[static_cast<std::size_t>(day)]) {
            if (k == name) return day;
        }
    }
    return -1;
}

WeeklySchedule parse_schedule(const ordered_json& raw_in) {
    const ordered_json* raw = &raw_in;
    // Declared outside the block because `raw` points to it for the rest of the function once a
    // text has been decoded.
    ordered_json decoded;
    if (raw->is_string()) {
        const std::string text = orvane::common::py_strip(raw->get_ref<const std::string&>());
        if (text.empty() || text.front() != '{' || text.back() != '}') return default_schedule();
        decoded = orvane::common::parse_json_or_discarded<ordered_json>(text);
        if (decoded.is_discarded()) return default_schedule();
        raw = &decoded;
    }
    if (!raw->is_object() || raw->empty()) return default_schedule();

    WeeklySchedule result;
    bool taken = false;
    for (const auto& [key, value] : raw->items()) {
        const int day = weekday_of_key(key);
        if (day < 0 || !value.is_array()) continue;
        std::vector<OpeningInterval> list;
        for (const auto& item : value) {
            if (auto i = read_interval(item)) list.push_back(*i);
        }
        // The stable sort compares starts only, so two intervals with the same start keep the
        // order they had in the array.
        std::stable_sort(list.begin(), list.end(),
                         [](const OpeningInterval& a, const OpeningInterval& b) { return a.start < b.start; });
        // A later key for the same day replaces the earlier list and does not add to it: with both
        // "mo" and "montag" present, the last one counts.
        result[static_cast<std::size_t>(day)] = std::move(list);
        // Set even when the list is empty. {"mo": []} therefore closes the whole week and does not
        // bring back the default hours.
        taken = true;
    }
    return taken ? result : default_schedule();
}

int weekday_index(LocalDate day) {
    // ISO numbers run from 1 for Monday to 7 for Sunday; one less gives the index into
    // WeeklySchedule.
    return static_cast<int>(date::weekday(day).iso_encoding()) - 1;
}

std::vector<LocalDateTime> opening_slots(const WeeklySchedule& schedule, LocalDate day, std::chrono::minutes slot) {
    std::vector<LocalDateTime> slots;
    for (const OpeningInterval& i : schedule[static_cast<std::size_t>(weekday_index(day))]) {
        LocalDateTime t = LocalDateTime(day) + i.start.since_midnight();
        const LocalDateTime e = LocalDateTime(day) + i.end.since_midnight();
        // `slot` must be positive, or the loop would not end. For 08:00-12:00 and 45 minutes the
        // starts are 08:00, 08:45, 09:30, 10:15 and 11:00; 11:45 is left out because it would end
        // at 12:30. Overlapping intervals can give the same start twice.
        while (t + slot <= e) {
            slots.push_back(t);
            t += slot;
        }
    }
    return slots;
}

int clamp_slot_duration(long long minutes) { return static_cast<int>(std::clamp<long long>(minutes, 5, 120)); }

int slot_duration_from_json(const nlohmann::json& value) {
    if (value.is_boolean()) return clamp_slot_duration(value.get<bool>() ? 1 : 0);
    if (value.is_number_integer()) {
        // Cut to 1000 before the conversion to a signed type: a huge unsigned value could
        // otherwise turn negative and end up as 5 minutes, not 120.
        if (value.is_number_unsigned())
            return clamp_slot_duration(static_cast<long long>(std::min<unsigned long long>(value.get<unsigned long long>(), 1000)));
        return clamp_slot_duration(value.get<long long>());
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (!std::isfinite(d)) throw std::invalid_argument("cannot convert float to integer");
        // Converting a double outside the range of long long is undefined, so it is limited first.
        // 45.9 gives 45, and 1e300 ends as 120.
        return clamp_slot_duration(static_cast<long long>(std::clamp(std::trunc(d), -1e18, 1e18)));
    }
    if (value.is_string()) return clamp_slot_duration(integer_from_text(value.get<std::string>()));
    throw std::invalid_argument(std::string("int() argument must be a string or a number, not '") + value.type_name() +
                                "'");
}

}  // namespace orvane::calendar
