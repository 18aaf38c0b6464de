#pragma once
// An error line of the voice-bot log: the German lead text, the error's
// message, a line break and the stack of the throw as it was recorded (see
// throw_trace.h), followed by the errors nested inside it, innermost last.
#include <exception>
#include <string>
#include <string_view>

namespace parlon {

// "<lead><message>\n<trace>" plus one "Ursache: <message>" line per nested
// error. Call it in the handler, before anything else throws on the thread.
std::string error_report(std::string_view lead, const std::exception& error);
// The same for an error that is no std::exception ("unbekannter Fehler").
std::string error_report(std::string_view lead, const std::exception_ptr& error);

}  // namespace parlon
