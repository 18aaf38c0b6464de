#pragma once
// The audio part of an SDP offer and the SDP answer this side sends back.
#include "telephony/payload_type.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane::telephony {

class SdpError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One media line of an offer as it stood: the answer keeps one line per
// offered line, and a line it does not take goes back with port 0.
struct SdpMedia {
    std::string type;                  // "audio", "video", ...
    std::string proto;                 // "RTP/AVP", "RTP/SAVP", ...
    std::vector<std::string> formats;  // the format list as written
};

struct SdpOffer {
    std::optional<std::string> address;  // first connection address (session or chosen audio level)
    std::optional<int> port;             // port of the audio stream taken, none without one
    PayloadMap payloads;                 // recognised payloads of that stream in the offer's order
    std::string direction = "sendrecv";  // sendrecv, sendonly, recvonly or inactive
    std::vector<SdpMedia> media;         // every media line in the offer's order
    std::optional<std::size_t> chosen;   // index in `media` of the audio stream taken
    // Audio was offered, but only encrypted (SRTP), which this side does not speak.
    bool secure_audio_only() const;
    // A hold: the all-zero address, or a direction that stops the caller's sending.
    bool is_hold() const;
};

// True for a transport profile that carries encrypted media (RTP/SAVP,
// RTP/SAVPF, UDP/TLS/RTP/SAVP, ...).
bool is_secure_profile(const std::string& proto);

// Reads an SDP body; throws SdpError for a body the parser cannot read or an
// audio line without a readable port. The audio stream taken is the first
// audio line on a plain (unencrypted) profile. Payload names: rtpmap names
// g722, pcma, pcmu, telephone-event (any case); without rtpmap the static
// numbers 0, 8, 9. Telephone events count only at an 8000 Hz clock.
SdpOffer parse_sdp_offer(const std::string& body);

// The direction that answers an offered one: sendonly → recvonly,
// recvonly → sendonly, inactive → inactive, otherwise `own_mode`.
std::string answer_direction(const std::string& offered, const std::string& own_mode);

// The SDP answer: the audio line on `rtp_port` with `payloads` in order and
// `direction`. With the offer's media lines, one answer line per offered
// line: the one at `chosen` is that audio line, every other one is refused
// with port 0; without them, the audio line alone.
std::string sdp_answer(const std::string& local_ip, long session_id, long version, int rtp_port,
                       const PayloadMap& payloads, const std::string& direction,
                       const std::vector<SdpMedia>& offered = {}, std::optional<std::size_t> chosen = {});

}  // namespace orvane::telephony
