#pragma once
// HTTP Digest authentication for SIP (RFC 2617 with MD5, qop "auth" or none).
#include "telephony/sip_message.h"

#include <stdexcept>
#include <string>

namespace orvane::telephony {

// A challenge this side will not answer: another algorithm than MD5, a qop
// list without "auth", or a challenge without realm or nonce.
class DigestUnsupported : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::string md5_hex(const std::string& text);

// The whole header line ("Authorization: Digest ...\r\n", or
// "Proxy-Authorization: ..." for a proxy challenge) answering `challenge`
// for `method` on `uri`. The challenge's opaque is returned; every quoted
// value is escaped. `cnonce` empty draws a fresh one.
std::string digest_authorization(const DigestChallenge& challenge, const std::string& method,
                                 const std::string& uri, const std::string& user, const std::string& password,
                                 const std::string& cnonce = {});

// `s` as a quoted-string: backslash and double quote escaped, CR and LF dropped.
std::string quoted(const std::string& s);

}  // namespace orvane::telephony
