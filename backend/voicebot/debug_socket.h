#pragma once
// A raw SIP trace: wraps the phone's signalling socket and copies every SIP
// message it receives or sends into the bot's log as one detail line;
// REGISTER and OPTIONS requests are left out. Traffic passes unchanged and a
// failing trace never reaches the phone. The credentials of Authorization and
// Proxy-Authorization headers are masked, so no digest answer reaches the log.
#include "telephony/datagram_socket.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::voicebot {

// The manager's add_log: message and the detail-line flag.
using SipTraceLog = std::function<void(const std::string& message, bool is_advanced)>;

inline constexpr std::string_view kSipTraceReceived = "\u2b07\ufe0f RAW SIP EMPFANGEN";
inline constexpr std::string_view kSipTraceSent = "\u2b06\ufe0f RAW SIP GESENDET";

class DebugSocket final : public telephony::DatagramSocket {
public:
    // `orig_sock` stays the phone's; the wrapper only forwards to it.
    DebugSocket(std::shared_ptr<telephony::DatagramSocket> orig_sock, SipTraceLog log_fn, std::string label = "SIP");

    // Receives first, then traces a datagram that came.
    std::optional<std::pair<telephony::Bytes, telephony::UdpAddress>> recvfrom(std::size_t max_bytes) override;
    // Traces first, then sends: a message that then fails to go is logged.
    void sendto(telephony::ByteView datagram, const telephony::UdpAddress& to) override;
    bool wait_readable(double timeout_seconds) override { return orig_sock_->wait_readable(timeout_seconds); }
    int fileno() const override { return orig_sock_->fileno(); }
    telephony::UdpAddress local_address() const override { return orig_sock_->local_address(); }

    const std::shared_ptr<telephony::DatagramSocket>& orig_sock() const { return orig_sock_; }
    const std::string& label() const { return label_; }

    // The trace of one message; errors of the trace are swallowed.
    void process_incoming(telephony::ByteView data, const telephony::UdpAddress* addr = nullptr) const noexcept;
    void log_outgoing(telephony::ByteView data, const telephony::UdpAddress* addr = nullptr) const noexcept;

private:
    void trace(std::string_view heading, telephony::ByteView data, const telephony::UdpAddress* addr) const noexcept;

    const std::shared_ptr<telephony::DatagramSocket> orig_sock_;
    const SipTraceLog log_fn_;
    const std::string label_;
};

// The log text of one datagram under `heading`, or none when it is no SIP
// (no "SIP/2.0" in it) or a REGISTER or OPTIONS request. Invalid UTF-8 bytes
// are dropped; the credentials are masked.
std::optional<std::string> sip_trace_text(std::string_view heading, std::string_view data,
                                          const telephony::UdpAddress* addr = nullptr);

// `message` with what follows the scheme of every Authorization and
// Proxy-Authorization header replaced by "***" (the whole value when it has
// no scheme).
std::string mask_sip_credentials(std::string_view message);

}  // namespace orvane::voicebot
