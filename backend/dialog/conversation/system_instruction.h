#pragma once
// The call's only system message: the practice's own prompt, then a block
// with today's date and, with a calendar, the regular consultation hours.
// The voice bot builds it once per call, so every request of the call starts
// with the same bytes (the pre-warm relies on that).
#include <date/date.h>

#include <string>
#include <string_view>

namespace orvane::calendar {
class CalendarManager;
}

namespace orvane::dialog::conversation {

// Today in the practice's zone, read once: from the calendar's clock, or
// from the real clock of the practice zone without a calendar.
std::string build_system_instruction(std::string_view base_prompt, const calendar::CalendarManager* cal_manager = nullptr);

// The same for a given day (the call's start).
std::string build_system_instruction(std::string_view base_prompt, const calendar::CalendarManager* cal_manager,
                                     date::year_month_day today);

}  // namespace orvane::dialog::conversation
