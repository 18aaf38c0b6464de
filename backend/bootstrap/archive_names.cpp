/*
 * Vets archive member names and renders names printable for messages. Both public functions ask
 * control_at about the bytes, so what safe_member_name refuses as a control character is exactly
 * what shown_member_name escapes. Neither touches the file system; they judge the text alone.
 */
#include "archive_names.h"

#include <cstdio>

namespace orvane::bootstrap {
namespace {

// The length of the control character at `i` (C0, DEL, or a C1 control in
// its UTF-8 form), or 0.
std::size_t control_at(std::string_view name, std::size_t i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7f) return 1;
    // U+0080 to U+009F are encoded as 0xc2 plus 0x80 to 0x9f. The pair 0xc2 0xa0 lies outside that
    // range and counts as ordinary text.
    if (c == 0xc2 && i + 1 < name.size()) {
        const auto next = static_cast<unsigned char>(name[i + 1]);
        if (next >= 0x80 && next <= 0x9f) return 2;
    }
    return 0;
}

}  // namespace

bool safe_member_name(std::string_view name) {
    if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (control_at(name, i) != 0) return false;
    }
    // Whole parts are compared, so "a/../b" is refused but "a..b" passes. After a trailing slash,
    // start equals the size and the last part is empty.
    for (std::size_t start = 0; start <= name.size();) {
        const std::size_t slash = name.find('/', start);
        const std::size_t end = slash == std::string_view::npos ? name.size() : slash;
        if (name.substr(start, end - start) == "..") return false;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return true;
}

std::string shown_member_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) {
        const std::size_t n = control_at(name, i);
        if (n == 0) {
            out.push_back(name[i++]);
            continue;
        }
        // The last byte of a C1 pair equals its code point: 0xc2 0x9b is shown as \x9b.
        const auto c = static_cast<unsigned char>(name[i + n - 1]);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned>(c));
            out += hex;
        }
        i += n;
    }
    return out;
}

}  // namespace orvane::bootstrap
