/*
 * Builds the answer to a digest challenge as one finished header line. digest_authorization first
 * refuses what it cannot answer by throwing DigestUnsupported, then chains MD5 hashes over
 * credentials, nonce and request, and last prints the fields with the text values escaped. Nothing
 * is kept between calls, so each answer with a qop counts as the first use of its nonce.
 */
#include "telephony/sip_digest.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

namespace orvane::telephony {

namespace {

// The hashes are hashed again as text, so the digits must be lower case and leading zeros must
// stay: byte 0x0a gives "0a".
std::string hex(const unsigned char* p, std::size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

std::string trim(std::string s) {
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

std::string fresh_cnonce() {
    std::array<unsigned char, 8> raw{};
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) throw std::runtime_error("Zufallsquelle nicht verfuegbar.");
    return hex(raw.data(), raw.size());
}

}  // namespace

std::string md5_hex(const std::string& text) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int len = 0;
    // The buffer fits the largest digest OpenSSL knows; `len` says how much of it is filled, 16
    // bytes for MD5 and so 32 characters of text.
    if (EVP_Digest(text.data(), text.size(), digest.data(), &len, EVP_md5(), nullptr) != 1) {
        throw std::runtime_error("MD5 nicht verfuegbar.");
    }
    return hex(digest.data(), len);
}

std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        // A line break inside a value would end the header line early, so it is dropped, not
        // escaped.
        if (c == '\r' || c == '\n') continue;
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string digest_authorization(const DigestChallenge& challenge, const std::string& method,
                                 const std::string& uri, const std::string& user, const std::string& password,
                                 const std::string& cnonce_in) {
    std::string scheme = challenge.scheme;
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (scheme != "digest") throw DigestUnsupported("Nicht unterstuetztes Authentifizierungsverfahren: " + challenge.scheme);
    std::string algorithm = challenge.algorithm;
    std::transform(algorithm.begin(), algorithm.end(), algorithm.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (!algorithm.empty() && algorithm != "MD5") {
        throw DigestUnsupported("Nicht unterstuetzter Digest-Algorithmus: " + challenge.algorithm);
    }
    // An empty realm alone is accepted and hashed as empty text; only the nonce is indispensable.
    if (challenge.realm.empty() && challenge.nonce.empty()) throw DigestUnsupported("Digest-Challenge ohne realm und nonce.");
    if (challenge.nonce.empty()) throw DigestUnsupported("Digest-Challenge ohne nonce.");

    std::vector<std::string> qops;
    bool has_auth = false;
    std::string rest = challenge.qop;
    // Runs at least once, also for an empty list: "auth-int, auth" gives two items and has_auth,
    // while "" gives no item, which is allowed and leads to the older response form without qop.
    while (true) {
        const auto comma = rest.find(',');
        std::string item = trim(rest.substr(0, comma));
        if (!item.empty()) qops.push_back(item);
        has_auth = has_auth || item == "auth";
        if (comma == std::string::npos) break;
        rest = rest.substr(comma + 1);
    }
    if (!qops.empty() && !has_auth) {
        std::string list = "[";
        for (std::size_t i = 0; i < qops.size(); ++i) list += (i ? ", '" : "'") + qops[i] + "'";
        throw DigestUnsupported("Nicht unterstützte Digest-qop-Option: " + list + "]");
    }

    const std::string ha1 = md5_hex(user + ":" + challenge.realm + ":" + password);
    const std::string ha2 = md5_hex(method + ":" + uri);
    std::string response;
    std::string qop_fields;
    if (has_auth) {
        // The same cnonce and nc must go into the hash and into the printed fields, or the server
        // computes another response.
        const std::string cnonce = cnonce_in.empty() ? fresh_cnonce() : cnonce_in;
        const std::string nc = "00000001";
        response = md5_hex(ha1 + ":" + challenge.nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2);
        qop_fields = ",qop=auth,nc=" + nc + ",cnonce=" + quoted(cnonce);
    } else {
        // Without qop the hash covers only ha1, nonce and ha2; cnonce and nc are then neither
        // hashed nor sent.
        response = md5_hex(ha1 + ":" + challenge.nonce + ":" + ha2);
    }
    std::string line = challenge.proxy ? "Proxy-Authorization: " : "Authorization: ";
    line += "Digest username=" + quoted(user) + ",realm=" + quoted(challenge.realm) + ",nonce=" + quoted(challenge.nonce) +
            ",uri=" + quoted(uri) + ",response=" + quoted(response) + ",algorithm=MD5" + qop_fields;
    if (!challenge.opaque.empty()) line += ",opaque=" + quoted(challenge.opaque);
    return line + "\r\n";
}

}  // namespace orvane::telephony
