#pragma once
// The two calendar tools the language model may call during a call, and the
// execution of one tool call against the call's calendar. The calendar's
// German texts reach the model unchanged; a successful booking's text is the
// only one that contains "ERFOLG".
#include "dialog/threads/background_threads.h"
#include "dialog/conversation/dialog_callbacks.h"

#include <memory>
#include <string>

namespace orvane::calendar {
class CalendarManager;
}

namespace orvane::dialog::conversation {

inline constexpr const char* kBookingSuccessMarker = "ERFOLG";

// A new list with "check_availability" and "book_appointment" on every call.
Json get_calendar_tools_schema();

// The tool call's decoded arguments: a JSON object text is decoded, an object
// is taken as it is; anything else (undecodable text, a list, a number, a
// text, null) counts as no arguments.
Json decode_tool_arguments(const Json& tool_call);

// Carries out one tool call ({"function": {"name", "arguments"}}) and returns
// the result text for the model. Before every availability check and after
// every booking whose text contains "ERFOLG", `cal_sync_fn` is started on a
// thread of `threads` without waiting; a sync that cannot start is logged and
// fails nothing. Without a calendar both tools answer
// with the calendar's refusal for missing arguments.
std::string execute_calendar_tool(const Json& tool_call, const std::shared_ptr<const calendar::CalendarManager>& cal_manager,
                                  const std::string& caller_number, const LogFn& log_fn = {},
                                  const CalSyncFn& cal_sync_fn = {}, dialog::threads::BackgroundThreads& threads = dialog::threads::dialog_threads());

}  // namespace orvane::dialog::conversation
