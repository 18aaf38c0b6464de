#pragma once
// The audio part of an SDP offer and the SDP answer this side sends back.
#include "telephony/payload_type.h"

#include <optional>
#include <stdexcept>
#include <string>

namespace orvane::telephony {

class SdpError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct SdpOffer {
    std::optional<std::string> address;  // first connection address (session or audio level)
    std::optional<int> port;             // audio port, none without an audio line
    PayloadMap payloads;                 // recognised payloads in the offer's order
    std::string direction = "sendrecv";  // sendrecv, sendonly, recvonly or inactive
    // A hold: the all-zero address, or a direction that stops the caller's sending.
    bool is_hold() const;
};

// Reads an SDP body; throws SdpError for a body the parser cannot read or an
// audio line without a readable port. Payload names: rtpmap names g722, pcma,
// pcmu, telephone-event (any case); without rtpmap the static numbers 0, 8, 9.
SdpOffer parse_sdp_offer(const std::string& body);

// The direction that answers an offered one: sendonly → recvonly,
// recvonly → sendonly, inactive → inactive, otherwise `own_mode`.
std::string answer_direction(const std::string& offered, const std::string& own_mode);

// The SDP answer: one audio line on `rtp_port` with `payloads` in order.
std::string sdp_answer(const std::string& local_ip, long session_id, long version, int rtp_port,
                       const PayloadMap& payloads, const std::string& direction);

}  // namespace orvane::telephony
