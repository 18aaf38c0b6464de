/*
 * Both directions of traffic end in one private step that views the bytes as text, lets a free
 * function decide whether they deserve a log entry, and hands the result to the log callback. That
 * function trims the message, adds heading and peer address, and masks credentials line by line.
 * The datagram is only read on this path, never altered.
 */
#include "voicebot/debug_socket.h"

#include "orvane/common/unicode_text.h"

#include <cctype>
#include <stdexcept>

namespace orvane::voicebot {
namespace {

constexpr std::string_view kSeparator = "=============================================";  // 45

// `name` must be given in lower case, since only the header's side is lowered. Blanks before the
// colon are ignored, so "Authorization : x" still matches.
bool header_named(std::string_view line, std::string_view name) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view head = line.substr(0, colon);
    while (!head.empty() && (head.back() == ' ' || head.back() == '\t')) head.remove_suffix(1);
    if (head.size() != name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(head[i])) != name[i]) return false;
    }
    return true;
}

// Expects a line with a colon, which header_named has already established. "Authorization: Digest
// abc" becomes "Authorization: Digest ***", and "Authorization: abc" becomes "Authorization: ***".
std::string masked_line(std::string_view line) {
    const auto colon = line.find(':');
    std::size_t pos = colon + 1;
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    const std::size_t scheme_end = line.find_first_of(" \t", pos);
    if (scheme_end == std::string_view::npos) return std::string(line.substr(0, pos)) + "***";
    return std::string(line.substr(0, scheme_end)) + " ***";
}

bool is_trim_space(char c) { return c == ' ' || c == '\r' || c == '\n' || c == '\t'; }

}  // namespace

std::string mask_sip_credentials(std::string_view message) {
    std::string out;
    out.reserve(message.size());
    std::size_t start = 0;
    // With <= a message ending in a newline gets one more pass over an empty last line, which
    // leaves through the break below.
    while (start <= message.size()) {
        const std::size_t nl = message.find('\n', start);
        const std::size_t end = nl == std::string_view::npos ? message.size() : nl;
        std::string_view line = message.substr(start, end - start);
        // The CR is set aside and put back, so masking a line does not lose its line ending.
        const bool cr = !line.empty() && line.back() == '\r';
        if (cr) line.remove_suffix(1);
        if (header_named(line, "authorization") || header_named(line, "proxy-authorization")) {
            out += masked_line(line);
        } else {
            out += line;
        }
        if (cr) out += '\r';
        if (nl == std::string_view::npos) break;
        out += '\n';
        start = nl + 1;
    }
    return out;
}

std::optional<std::string> sip_trace_text(std::string_view heading, std::string_view data,
                                          const telephony::UdpAddress* addr) {
    const std::string text = orvane::common::utf8_drop_invalid(data);
    // Requests carry the version at the end of their first line and responses at its start, hence
    // a search through the whole text. A response to REGISTER starts with "SIP/2.0" and so passes
    // the next test.
    if (text.find("SIP/2.0") == std::string::npos) return std::nullopt;
    // The prefix test looks at the very first character on purpose: a
    // request after a blank line is still traced.
    if (text.starts_with("REGISTER") || text.starts_with("OPTIONS")) return std::nullopt;
    std::string_view body = text;
    while (!body.empty() && is_trim_space(body.front())) body.remove_prefix(1);
    while (!body.empty() && is_trim_space(body.back())) body.remove_suffix(1);
    std::string out = "\n";
    out += heading;
    if (addr != nullptr && !addr->ip.empty()) out += " (" + telephony::printed_address(*addr) + ")";
    out += ":\n";
    out += mask_sip_credentials(body);
    out += '\n';
    out += kSeparator;
    return out;
}

DebugSocket::DebugSocket(std::shared_ptr<telephony::DatagramSocket> orig_sock, SipTraceLog log_fn, std::string label)
    : orig_sock_(std::move(orig_sock)), log_fn_(std::move(log_fn)), label_(std::move(label)) {
    // Tests the member, because the parameter has been moved from. The forwarding methods rely on
    // this and dereference without a check.
    if (!orig_sock_) throw std::invalid_argument("DebugSocket braucht einen Socket.");
}

std::optional<std::pair<telephony::Bytes, telephony::UdpAddress>> DebugSocket::recvfrom(std::size_t max_bytes) {
    auto got = orig_sock_->recvfrom(max_bytes);
    if (got) process_incoming(got->first, &got->second);
    return got;
}

void DebugSocket::sendto(telephony::ByteView datagram, const telephony::UdpAddress& to) {
    log_outgoing(datagram, &to);
    orig_sock_->sendto(datagram, to);
}

void DebugSocket::process_incoming(telephony::ByteView data, const telephony::UdpAddress* addr) const noexcept {
    trace(kSipTraceReceived, data, addr);
}

void DebugSocket::log_outgoing(telephony::ByteView data, const telephony::UdpAddress* addr) const noexcept {
    trace(kSipTraceSent, data, addr);
}

// Being noexcept, this would end the process if an exception escaped, so everything is caught,
// including a failed allocation or a throwing log callback.
void DebugSocket::trace(std::string_view heading, telephony::ByteView data, const telephony::UdpAddress* addr) const noexcept {
    try {
        const std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
        if (auto text = sip_trace_text(heading, bytes, addr); text && log_fn_) log_fn_(*text, true);
    } catch (...) {
        // A trace never disturbs the signalling.
    }
}

}  // namespace orvane::voicebot
