#pragma once
// RTP packets (RFC 3550): parsing a received datagram against the call's
// payload map, and building the fixed 12-byte header of an outgoing one.
#include "telephony/payload_type.h"
#include "telephony/pcm16.h"

#include <cstdint>
#include <stdexcept>

namespace orvane::telephony {

// A datagram that is no readable RTP packet for this call: too short, not
// version 2, padding or extension running past its end, or a payload number
// the call did not negotiate.
class RtpParseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct RtpMessage {
    int payload_number = 0;
    PayloadType payload_type = PayloadType::UNKNOWN;
    bool marker = false;
    std::uint16_t sequence = 0;
    std::uint32_t timestamp = 0;
    std::uint32_t ssrc = 0;
    Bytes payload;  // after CSRCs and header extension, without padding

    // Throws RtpParseError for a packet it cannot read.
    static RtpMessage parse(ByteView packet, const PayloadMap& assoc);
};

// True when the second byte marks an RTCP packet sharing the RTP port
// (packet types 192 to 223, the demultiplexing rule of RFC 5761).
bool is_rtcp(ByteView packet);

// 12-byte header: version 2, no padding, no extension, no CSRC, no marker.
Bytes rtp_header(int payload_number, std::uint16_t sequence, std::uint32_t timestamp, std::uint32_t ssrc);

}  // namespace orvane::telephony
