/*
 * Turns an SDP body into an offer through the osip parser, and writes the answer as text. Parsing
 * records each media line, chooses the first audio line without a secure profile and builds the
 * payload map from its formats and rtpmap attributes. The answer takes the recorded lines and the
 * chosen index back, because SDP matches the streams of offer and answer by position. No state is
 * kept between calls.
 */
#include "telephony/sdp_offer.h"

#include <osipparser2/osip_port.h>
#include <osipparser2/sdp_message.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace orvane::telephony {

namespace {

std::string lower(std::string s) {
    // The unsigned char parameter matters: tolower is undefined for the negative values a plain
    // char can hold.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

bool all_digits(const std::string& s) {
    // At most nine digits, so the later stoi and stol cannot overflow or throw: 999999999 still
    // fits a 32-bit int.
    return !s.empty() && s.size() < 10 && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

std::optional<PayloadType> codec_of_name(const std::string& name) {
    const std::string n = lower(name);
    if (n == "g722") return PayloadType::G722;
    if (n == "pcma") return PayloadType::PCMA;
    if (n == "pcmu") return PayloadType::PCMU;
    if (n == "telephone-event") return PayloadType::EVENT;
    return std::nullopt;
}

// These numbers have a fixed meaning in the RTP audio profile, so an offer may list them without
// an rtpmap. Telephone events have no such number and need one.
std::optional<PayloadType> static_codec(int number) {
    switch (number) {
        case 0: return PayloadType::PCMU;
        case 8: return PayloadType::PCMA;
        case 9: return PayloadType::G722;
        default: return std::nullopt;
    }
}

bool is_direction(const std::string& a) {
    return a == "sendrecv" || a == "sendonly" || a == "recvonly" || a == "inactive";
}

// Makes a null from osip an empty string, which the attribute loops below take as the end of the
// list.
std::string s(const char* p) { return p ? std::string(p) : std::string(); }

}  // namespace

bool SdpOffer::is_hold() const {
    return address == "0.0.0.0" || direction == "sendonly" || direction == "inactive";
}

// The substring covers RTP/SAVP as well as RTP/SAVPF and UDP/TLS/RTP/SAVPF.
bool is_secure_profile(const std::string& proto) { return lower(proto).find("savp") != std::string::npos; }

// Tells an offer whose audio is all encrypted from one with no audio at all; both leave chosen
// empty.
bool SdpOffer::secure_audio_only() const {
    return !chosen && std::any_of(media.begin(), media.end(), [](const SdpMedia& m) {
        return m.type == "audio" && is_secure_profile(m.proto);
    });
}

SdpOffer parse_sdp_offer(const std::string& body) {
    sdp_message_t* raw = nullptr;
    if (sdp_message_init(&raw) != 0) throw SdpError("SDP konnte nicht gelesen werden.");
    // Owns the message from here on, so it is freed on each throw below as well as on return.
    std::unique_ptr<sdp_message_t, void (*)(sdp_message_t*)> sdp(raw, sdp_message_free);
    if (body.empty() || sdp_message_parse(sdp.get(), body.c_str()) != 0) throw SdpError("SDP konnte nicht gelesen werden.");

    SdpOffer offer;
    for (int i = 0;; ++i) {
        // Position -1 addresses the session level; the media lines count from 0.
        const std::string field = s(sdp_message_a_att_field_get(sdp.get(), -1, i));
        if (field.empty()) break;
        if (is_direction(field)) offer.direction = field;
    }
    if (const char* c = sdp_message_c_addr_get(sdp.get(), -1, 0)) offer.address = c;

    for (int pos = 0; !sdp_message_endof_media(sdp.get(), pos); ++pos) {
        SdpMedia media{s(sdp_message_m_media_get(sdp.get(), pos)), s(sdp_message_m_proto_get(sdp.get(), pos)), {}};
        for (int i = 0;; ++i) {
            const char* p = sdp_message_m_payload_get(sdp.get(), pos, i);
            if (p == nullptr) break;
            media.formats.emplace_back(p);
        }
        // Recorded before any check, so refused streams also get their line in the answer.
        offer.media.push_back(media);
        if (media.type != "audio") continue;
        // Encrypted audio is left to a plain stream beside it, if there is one.
        if (is_secure_profile(media.proto)) continue;
        if (offer.chosen) continue;
        const std::string port = s(sdp_message_m_port_get(sdp.get(), pos));
        // all_digits runs first, so stol sees only a short run of digits. A bad port on the chosen
        // line rejects the whole offer.
        if (!all_digits(port) || std::stol(port) > 65535) throw SdpError("SDP-Audiozeile ohne gueltigen Port.");
        // Each pass adds one entry, so this index is also the line's position in the offer.
        offer.chosen = offer.media.size() - 1;
        offer.port = std::stoi(port);
        if (!offer.address) {
            if (const char* c = sdp_message_c_addr_get(sdp.get(), pos, 0)) offer.address = c;
        }
        // rtpmap names and clock rates by payload number, and a media-level direction.
        struct Rtpmap {
            std::string number, name, rate;
        };
        std::vector<Rtpmap> rtpmaps;
        for (int i = 0;; ++i) {
            const std::string field = s(sdp_message_a_att_field_get(sdp.get(), pos, i));
            if (field.empty()) break;
            // Read after the session level, so a direction on the audio line replaces the general
            // one.
            if (is_direction(field)) offer.direction = field;
            if (field != "rtpmap") continue;
            const std::string value = s(sdp_message_a_att_value_get(sdp.get(), pos, i));
            // The value "101 telephone-event/8000/1" splits into number 101, name telephone-event
            // and rate 8000; the part after the second slash is dropped. Without a slash the rate
            // stays empty.
            const auto blank = value.find(' ');
            if (blank == std::string::npos) continue;
            const auto slash = value.find('/', blank);
            const std::string name = value.substr(blank + 1, slash == std::string::npos ? std::string::npos : slash - blank - 1);
            std::string rate = slash == std::string::npos ? std::string() : value.substr(slash + 1);
            rate = rate.substr(0, rate.find('/'));
            rtpmaps.push_back({value.substr(0, blank), name, rate});
        }
        // Walks the format list rather than the rtpmaps, so payloads are set in the order of the
        // offer.
        for (const std::string& number : media.formats) {
            if (!all_digits(number)) continue;
            auto mapped = std::find_if(rtpmaps.begin(), rtpmaps.end(), [&](const auto& e) { return e.number == number; });
            // An rtpmap outranks the fixed table: number 0 mapped to an unknown name is skipped,
            // not taken as PCMU.
            const auto codec = mapped != rtpmaps.end() ? codec_of_name(mapped->name) : static_codec(std::stoi(number));
            if (!codec) continue;
            // Events share the audio's RTP clock, and every codec spoken here
            // runs an 8000 Hz clock (G.722 too, by its definition for RTP):
            // events at another rate belong to codecs this side never takes.
            if (*codec == PayloadType::EVENT && mapped != rtpmaps.end() && !mapped->rate.empty() &&
                mapped->rate != "8000") {
                continue;
            }
            offer.payloads.set(std::stoi(number), *codec);
        }
    }
    return offer;
}

// Mirrors the offer: when the other side only sends, this one only receives. Sendrecv, or any
// other text, yields the own mode.
std::string answer_direction(const std::string& offered, const std::string& own_mode) {
    if (offered == "sendonly") return "recvonly";
    if (offered == "recvonly") return "sendonly";
    if (offered == "inactive") return "inactive";
    return own_mode;
}

std::string sdp_answer(const std::string& local_ip, long session_id, long version, int rtp_port,
                       const PayloadMap& payloads, const std::string& direction, const std::vector<SdpMedia>& offered,
                       std::optional<std::size_t> chosen) {
    // A colon occurs in IPv6 literals but not in IPv4 ones.
    const std::string family = local_ip.find(':') != std::string::npos ? "IP6" : "IP4";
    std::string out = "v=0\r\n";
    out += "o=orvane " + std::to_string(session_id) + " " + std::to_string(version) + " IN " + family + " " + local_ip + "\r\n";
    out += "s=orvane\r\n";
    out += "c=IN " + family + " " + local_ip + "\r\n";
    out += "t=0 0\r\n";
    // Builds the media line and its attributes from the same payload entries, so each rtpmap
    // refers to a number listed on the line.
    const auto audio_line = [&] {
        std::string line = "m=audio " + std::to_string(rtp_port) + " RTP/AVP";
        for (const auto& [number, type] : payloads.entries()) line += " " + std::to_string(number);
        line += "\r\n";
        for (const auto& [number, type] : payloads.entries()) {
            const std::string n = std::to_string(number);
            switch (type) {
                case PayloadType::G722: line += "a=rtpmap:" + n + " G722/8000\r\n"; break;
                case PayloadType::PCMA: line += "a=rtpmap:" + n + " PCMA/8000\r\n"; break;
                case PayloadType::PCMU: line += "a=rtpmap:" + n + " PCMU/8000\r\n"; break;
                case PayloadType::EVENT:
                    // The range 0-15 matches the sixteen keys the RTP client can report.
                    line += "a=rtpmap:" + n + " telephone-event/8000\r\na=fmtp:" + n + " 0-15\r\n";
                    break;
                default: break;
            }
        }
        // Agrees with the 20 ms frames of the transmit buffer.
        line += "a=ptime:20\r\n";
        line += "a=" + direction + "\r\n";
        return line;
    };
    // Without a usable index there is no position to keep, so the answer holds the audio line
    // alone.
    if (offered.empty() || !chosen || *chosen >= offered.size()) return out + audio_line();
    for (std::size_t i = 0; i < offered.size(); ++i) {
        if (i == *chosen) {
            out += audio_line();
            continue;
        }
        // A refused stream: port 0, its own profile, a format of its own list.
        const SdpMedia& m = offered[i];
        // A media line needs at least one format, so 0 fills in when the offer listed none. A
        // refused video stream reads "m=video 0 RTP/AVP 96".
        out += "m=" + m.type + " 0 " + m.proto + " " + (m.formats.empty() ? std::string("0") : m.formats.front()) + "\r\n";
    }
    return out;
}

}  // namespace orvane::telephony
