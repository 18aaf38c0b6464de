/*
 * Reads and builds RTP headers byte by byte in network order. Parsing narrows the datagram from
 * both sides: the start moves past the CSRC list and the extension, the end moves back over the
 * padding, and what lies between is copied as payload. Each move is checked against the packet's
 * size.
 */
#include "telephony/rtp_message.h"

#include <fmt/format.h>

namespace orvane::telephony {
namespace {

// Has no range check of its own; the 12-byte minimum in parse covers the reads at 4 and 8.
std::uint32_t be32(ByteView b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) << 24 | static_cast<std::uint32_t>(b[at + 1]) << 16 |
           static_cast<std::uint32_t>(b[at + 2]) << 8 | static_cast<std::uint32_t>(b[at + 3]);
}

}  // namespace

// Tests the whole byte, marker bit included: an RTCP sender report, type 200, would otherwise read
// as payload number 72 with the marker set.
bool is_rtcp(ByteView packet) { return packet.size() >= 2 && packet[1] >= 192 && packet[1] <= 223; }

RtpMessage RtpMessage::parse(ByteView packet, const PayloadMap& assoc) {
    if (packet.size() < 12) throw RtpParseError(fmt::format("RTP-Paket zu kurz ({} Bytes)", packet.size()));
    const int version = packet[0] >> 6;
    if (version != 2) throw RtpParseError(fmt::format("RTP-Version {} statt 2", version));
    const bool padding = (packet[0] & 0x20) != 0;
    const bool extension = (packet[0] & 0x10) != 0;
    const std::size_t csrc_count = packet[0] & 0x0F;

    RtpMessage m;
    m.marker = (packet[1] & 0x80) != 0;
    m.payload_number = packet[1] & 0x7F;
    const auto type = assoc.find(m.payload_number);
    if (!type) throw RtpParseError(fmt::format("Payload-Typ {} nicht ausgehandelt", m.payload_number));
    m.payload_type = *type;
    m.sequence = static_cast<std::uint16_t>(packet[2] << 8 | packet[3]);
    m.timestamp = be32(packet, 4);
    m.ssrc = be32(packet, 8);

    std::size_t begin = 12 + 4 * csrc_count;
    if (begin > packet.size()) throw RtpParseError("RTP-CSRC-Liste laenger als das Paket");
    if (extension) {
        if (begin + 4 > packet.size()) throw RtpParseError("RTP-Header-Erweiterung laenger als das Paket");
        // The length counts 32-bit words after the extension's own 4 bytes: 3 words from offset 12
        // move the start to 28.
        const std::size_t words = static_cast<std::size_t>(packet[begin + 2] << 8 | packet[begin + 3]);
        begin += 4 + 4 * words;
        if (begin > packet.size()) throw RtpParseError("RTP-Header-Erweiterung laenger als das Paket");
    }
    std::size_t end = packet.size();
    if (padding) {
        const std::size_t pad = packet.back();
        // The last byte counts itself, so 0 is invalid. A count equal to the rest leaves an empty
        // payload. The subtraction cannot wrap, as begin was checked above.
        if (pad == 0 || pad > end - begin) throw RtpParseError("RTP-Padding laenger als die Nutzdaten");
        end -= pad;
    }
    m.payload.assign(packet.begin() + static_cast<std::ptrdiff_t>(begin),
                     packet.begin() + static_cast<std::ptrdiff_t>(end));
    return m;
}

Bytes rtp_header(int payload_number, std::uint16_t sequence, std::uint32_t timestamp, std::uint32_t ssrc) {
    // 0x80 puts version 2 in the top two bits; the 0x7F mask keeps the marker bit clear.
    return Bytes{0x80,
                 static_cast<std::uint8_t>(payload_number & 0x7F),
                 static_cast<std::uint8_t>(sequence >> 8),
                 static_cast<std::uint8_t>(sequence & 0xFF),
                 static_cast<std::uint8_t>(timestamp >> 24),
                 static_cast<std::uint8_t>(timestamp >> 16 & 0xFF),
                 static_cast<std::uint8_t>(timestamp >> 8 & 0xFF),
                 static_cast<std::uint8_t>(timestamp & 0xFF),
                 static_cast<std::uint8_t>(ssrc >> 24),
                 static_cast<std::uint8_t>(ssrc >> 16 & 0xFF),
                 static_cast<std::uint8_t>(ssrc >> 8 & 0xFF),
                 static_cast<std::uint8_t>(ssrc & 0xFF)};
}

}  // namespace orvane::telephony
