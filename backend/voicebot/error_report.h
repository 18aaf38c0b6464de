#pragma once
// An error line of the voice-bot log: the German lead text and the error's
// message, followed by the errors nested inside it, innermost last. The log
// is what the practice's staff read, so it never carries stack frames; the
// frames of the throw (see throw_trace.h) go to the module's detailed log at
// debug level, and are not even formatted unless that level is on.
#include <exception>
#include <string>
#include <string_view>

namespace orvane::voicebot {

// "<lead><message>" plus one "\nUrsache: <message>" line per nested error.
// Call it in the handler, before anything else throws on the thread.
std::string error_report(std::string_view lead, const std::exception& error);
// The same for an error that is no std::exception ("unbekannter Fehler").
std::string error_report(std::string_view lead, const std::exception_ptr& error);

// Writes `line` and the frames of the thread's latest recorded throw to the
// detailed log at debug level.
void log_throw_frames(std::string_view line);

}  // namespace orvane::voicebot
