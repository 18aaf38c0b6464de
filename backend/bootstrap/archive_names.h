#pragma once
// Which member names of an archive the backend extracts. A name is taken only
// as a relative path inside the destination: not empty, no leading "/", no
// "\" (a separator on another system), no ".." part, and no control
// character, since a name holding ESC, BEL or a line end is a command to the
// terminal or the log that shows it, not a file name anybody meant.
#include <string>
#include <string_view>

namespace orvane::bootstrap {

bool safe_member_name(std::string_view name);

// `name` for a message: control characters written as Python writes them in
// a text's repr ("\n", "\t", "\r", "\x1b", "\x9b").
std::string shown_member_name(std::string_view name);

}  // namespace orvane::bootstrap
