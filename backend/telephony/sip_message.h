#pragma once
// A received SIP message, parsed with libosip2 and copied into plain values
// so nothing of the parser's memory outlives the parse.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::telephony {

// The parameters of a WWW-Authenticate or Proxy-Authenticate challenge,
// without their quotes. Empty strings are parameters the challenge lacks.
struct DigestChallenge {
    std::string scheme;  // "Digest"
    std::string realm;
    std::string nonce;
    std::string qop;     // the qop option list, e.g. "auth,auth-int"
    std::string opaque;
    std::string algorithm;
    bool proxy = false;  // came as Proxy-Authenticate (answer with Proxy-Authorization)
};

struct SipMessage {
    bool is_request = false;
    std::string method;  // request method, or the CSeq method of a response
    std::string request_uri;
    int status = 0;
    std::string reason;

    std::vector<std::string> vias;  // full Via values, top first
    std::string from;               // full From value
    std::string to;                 // full To value
    std::string from_tag;
    std::string to_tag;
    std::string from_uri;
    std::string call_id;
    long cseq = -1;
    std::string cseq_method;
    std::string contact;       // full first Contact value
    std::string contact_uri;   // its URI
    std::optional<int> contact_expires;
    std::optional<int> expires;
    std::vector<std::string> record_routes;  // full values, in order
    std::string content_type;
    std::string body;
    std::optional<DigestChallenge> challenge;
    // Every header as name (as written by the parser) and value, in order.
    std::vector<std::pair<std::string, std::string>> headers;

    // The first value of a header by name, case-insensitive; empty when absent.
    std::string header(std::string_view name) const;
    // True when a response can be built for it: Via, From, To, Call-ID and CSeq.
    bool addressable() const;
};

// Parses one datagram; none when the parser cannot read it at all.
std::optional<SipMessage> parse_sip(std::string_view datagram);

// A request's Via value as the receiving side records it: a bare `rport`
// gets the port the request came from and `received` its address (any
// earlier `received` is replaced); any other Via is returned unchanged.
std::string via_with_source(const std::string& via, const std::string& source_ip, int source_port);

// The value of a quoted-string (quotes removed, quoted pairs resolved);
// other text unchanged.
std::string unquote(std::string_view s);

}  // namespace orvane::telephony
