/*
 * Puts the system message together as text: the stripped base prompt, a blank line, then a German
 * block with today's date and, with a calendar, one line of hours per weekday. The overload
 * without a day picks a clock and hands its day to the other one, which does the formatting and
 * reads no clock, so the same day, prompt and schedule give the same text.
 */
#include "dialog/conversation/system_instruction.h"

#include "calendar/calendar_manager.h"
#include "orvane/common/unicode_text.h"

#include <array>
#include <cstdio>

namespace orvane::dialog::conversation {
namespace {

// Index 0 is Monday, for the weekday of today and for the days of the weekly schedule alike;
// another order would shift both.
constexpr std::array<const char*, 7> kGermanDays = {"Montag",  "Dienstag", "Mittwoch", "Donnerstag",
                                                    "Freitag", "Samstag",  "Sonntag"};
constexpr std::array<const char*, 12> kGermanMonths = {"Januar", "Februar", "März",      "April",   "Mai",      "Juni",
                                                       "Juli",   "August",  "September", "Oktober", "November", "Dezember"};

// Pads to two digits, 7 to "07"; a longer number is not cut.
std::string two_digits(int n) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d", n);
    return buf;
}

std::string hh_mm(const calendar::TimeOfDay& t) { return two_digits(t.hour) + ":" + two_digits(t.minute); }

}  // namespace

std::string build_system_instruction(std::string_view base_prompt, const calendar::CalendarManager* cal_manager) {
    // The calendar's own clock: "today" must be the day the bookings are
    // computed in, whatever zone the host is set to.
    const calendar::PracticeClock clock = cal_manager != nullptr ? cal_manager->clock() : calendar::PracticeClock();
    return build_system_instruction(base_prompt, cal_manager, date::year_month_day(clock.today()));
}

// The date must be valid: its month goes unchecked into the month table as an index.
std::string build_system_instruction(std::string_view base_prompt, const calendar::CalendarManager* cal_manager,
                                     date::year_month_day today) {
    const int year = static_cast<int>(today.year());
    const int month = static_cast<int>(static_cast<unsigned>(today.month()));
    const int day = static_cast<int>(static_cast<unsigned>(today.day()));
    // The ISO encoding runs from 1 for Monday to 7 for Sunday, so Monday 2026-10-19 gives 0 and
    // "Montag".
    const int weekday = static_cast<int>(date::weekday(today).iso_encoding()) - 1;  // 0 = Monday

    char year_text[16];
    std::snprintf(year_text, sizeof year_text, "%04d", year);
    // The day has no leading zero here: 2026-03-05 becomes "5. März 2026".
    const std::string spoken_date =
        std::to_string(day) + ". " + kGermanMonths[static_cast<std::size_t>(month - 1)] + " " + year_text;
    // For 2026-10-19 this is "Montag, 19.10.2026 (ISO-Datum: 2026-10-19)".
    const std::string date_str = std::string(kGermanDays[static_cast<std::size_t>(weekday)]) + ", " + two_digits(day) +
                                 "." + two_digits(month) + "." + year_text + " (ISO-Datum: " + year_text + "-" +
                                 two_digits(month) + "-" + two_digits(day) + ")";
    std::string info = "--- SYSTEM-INFO (automatisch eingesetzt) ---\nHeute ist " + date_str +
                       ". Das aktuelle Jahr ist " + std::to_string(year) + ".\nGesprochene Form des heutigen Datums: '" +
                       spoken_date + "'.\n";

    if (cal_manager != nullptr) {
        info += "\n--- REGULÄRE SPRECHZEITEN DER PRAXIS ---\n";
        const calendar::WeeklySchedule& schedule = cal_manager->parsed_schedule();
        for (std::size_t d = 0; d < 7; ++d) {
            const auto& intervals = schedule[d];
            info += kGermanDays[d];
            if (intervals.empty()) {
                info += ": Geschlossen\n";
                continue;
            }
            info += ": ";
            // Two intervals give a line such as "Montag: 08:00-12:00, 13:00-17:00".
            for (std::size_t i = 0; i < intervals.size(); ++i) {
                if (i > 0) info += ", ";
                info += hh_mm(intervals[i].start) + "-" + hh_mm(intervals[i].end);
            }
            info += "\n";
        }
    }

    // Stripping comes before the empty check, so a prompt of nothing but whitespace counts as none
    // and the text starts with the info block.
    const std::string prompt = orvane::common::py_strip(base_prompt);
    if (prompt.empty()) return info;
    return prompt + "\n\n" + info;
}

}  // namespace orvane::dialog::conversation
