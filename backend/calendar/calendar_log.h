#pragma once
// The calendar reports through an optional callback: a line of text and a
// flag that marks a detail line (the voice bot shows those as debug lines).
// An empty callback means nothing is reported.
#include <functional>
#include <string>

namespace orvane::calendar {

using CalendarLog = std::function<void(const std::string& text, bool detail)>;

inline void log_detail(const CalendarLog& log, const std::string& text) {
    if (log) log(text, true);
}

}  // namespace orvane::calendar
