/*
 * Builds the caller's label from SIP headers with two regular expressions. Each captured part is
 * cleaned and stripped on its own, then name and number are joined and the joined text is cleaned
 * once more. Contact is read only while the From header has given neither a name nor a number.
 */
#include "voicebot/caller_number.h"

#include "orvane/common/unicode_text.h"

#include <boost/regex.hpp>

#include <exception>

namespace orvane::voicebot {
namespace {

// Boost's matcher keeps its own bounded stack: a hostile header costs an
// error ("unreadable"), never the SIP thread's stack.
const boost::regex& quoted_name() {
    static const boost::regex re("\"([^\"]+)\"");
    return re;
}

const boost::regex& sip_user() {
    // The capture stops at the first @, > or colon, so "sip:030123@host" gives "030123".
    static const boost::regex re("sip:([^@>:]+)");
    return re;
}

std::string first_capture(const std::string& text, const boost::regex& re) {
    boost::smatch m;
    if (!boost::regex_search(text, m, re)) return {};
    return m[1].str();
}

// A captured part as shown: stripped, without control characters.
std::string shown(const std::string& raw) { return orvane::common::py_strip(clean_caller_number(raw)); }

}  // namespace

std::string clean_caller_number(std::string_view text) {
    // Repairing the encoding first lets the loop below treat every 0xC2 as the lead byte of a
    // two-byte character.
    const std::string valid = orvane::common::utf8_replace_invalid(text);
    std::string out;
    out.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size(); ++i) {
        const auto c = static_cast<unsigned char>(valid[i]);
        if (c < 0x20 || c == 0x7f) continue;
        // C1 controls U+0080..U+009F are encoded C2 80..C2 9F.
        if (c == 0xc2 && i + 1 < valid.size()) {
            const auto next = static_cast<unsigned char>(valid[i + 1]);
            if (next >= 0x80 && next <= 0x9f) {
                ++i;
                continue;
            }
        }
        out.push_back(static_cast<char>(c));
    }
    // Cut after filtering, so dropped characters do not count towards the limit.
    return orvane::common::codepoint_prefix(out, kCallerNumberMaxChars);
}

std::string caller_number_of(const HeaderReader& header, const std::function<void(const std::string&)>& on_error) {
    std::string number = kUnknownCaller;
    try {
        const std::string from = header("From");
        std::string display;
        if (std::string name = first_capture(from, quoted_name()); !name.empty()) display = shown(name);
        if (std::string user = first_capture(from, sip_user()); !user.empty()) number = shown(user);
        if (!display.empty()) {
            const std::string lowered = orvane::common::py_lower(display);
            if (lowered != "anonymous" && lowered != "unknown") {
                // "Praxis" and "030123" become "Praxis (030123)"; a name equal to the number is
                // shown once, and without a number the name stands alone.
                number = number != kUnknownCaller && number != display ? display + " (" + number + ")" : display;
            }
        }
        if (number == kUnknownCaller) {
            const std::string contact = header("Contact");
            if (std::string user = first_capture(contact, sip_user()); !user.empty()) number = shown(user);
        }
    } catch (const std::exception& e) {
        if (on_error) on_error(e.what());
    }
    // Two parts of 100 characters each join to 203, so the limit has to be applied again here.
    number = clean_caller_number(number);
    return number.empty() ? std::string(kUnknownCaller) : number;
}

}  // namespace orvane::voicebot
