#pragma once
// Who is calling, from the INVITE's From header (display name in double
// quotes, the user part of a sip: URI) and, when that gives nothing, its
// Contact header. The result is the caller's own choice and reaches the log,
// the dialog and the booking, so control characters are dropped and it is
// cut to 100 characters.
#include <functional>
#include <string>
#include <string_view>

namespace orvane::voicebot {

inline constexpr const char* kUnknownCaller = "Unbekannt";
inline constexpr std::size_t kCallerNumberMaxChars = 100;

// A header of the INVITE by name, "" when absent; may throw.
using HeaderReader = std::function<std::string(std::string_view name)>;

// "Name (Nummer)", the name, the number, or "Unbekannt". An error while
// reading goes to `on_error` with its message, and the number found until
// then is kept.
std::string caller_number_of(const HeaderReader& header, const std::function<void(const std::string&)>& on_error = {});

// Control characters dropped (C0, DEL, C1), at most 100 code points, cut
// on a character boundary.
std::string clean_caller_number(std::string_view text);

}  // namespace orvane::voicebot
