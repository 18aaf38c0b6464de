/*
 * Turns one datagram into a SipMessage through libosip2, copying each needed header into strings
 * before the parser's tree is freed. parse_sip fills the typed fields first and then builds the
 * name and value list largely from them, so header() returns the same text. via_with_source uses
 * the same parser to rewrite a single Via. Both run the library's global setup through
 * parser_once, whichever is called first. Input the parser refuses gives no message or the
 * unchanged Via, not an exception.
 */
#include "telephony/sip_message.h"

#include <osipparser2/osip_message.h>
#include <osipparser2/osip_parser.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace orvane::telephony {

namespace {

std::once_flag parser_once;

// Owns the text a libosip2 print function allocates, which must go back through osip_free; the
// destructor does so on each way out of to_text.
struct OsipText {
    char* p = nullptr;
    ~OsipText() { osip_free(p); }
};

// An absent header and one that cannot be printed both give empty text, so callers treat the
// second like a missing one.
template <class T, class F>
std::string to_text(T* header, F to_str) {
    if (header == nullptr) return {};
    OsipText t;
    if (to_str(header, &t.p) != 0 || t.p == nullptr) return {};
    return t.p;
}

std::string str(const char* p) { return p ? std::string(p) : std::string(); }

std::string param(osip_list_t* params, const char* name) {
    osip_generic_param_t* p = nullptr;
    // A parameter without a value, such as a bare `;tag`, reads the same as a missing one: empty.
    if (osip_generic_param_get_byname(params, const_cast<char*>(name), &p) == 0 && p && p->gvalue) return p->gvalue;
    return {};
}

std::optional<int> to_int(const std::string& s) {
    if (s.empty()) return std::nullopt;
    char* end = nullptr;
    const long v = std::strtol(s.c_str(), &end, 10);
    // Rejects trailing text ("12x"), signs below zero and values above the limit, which also keeps
    // the cast to int in range. A CSeq number refused here leaves cseq at -1, and the message is
    // then not addressable.
    if (end == s.c_str() || *end != '\0' || v < 0 || v > 1'000'000'000) return std::nullopt;
    return static_cast<int>(v);
}

// Serves both challenge headers, since libosip2 uses one structure for them; `proxy` later decides
// the name of the answering header. Values may arrive with or without quotes, and unquote handles
// either.
void read_challenge(osip_www_authenticate_t* w, bool proxy, SipMessage& m) {
    if (w == nullptr) return;
    DigestChallenge c;
    c.scheme = str(osip_www_authenticate_get_auth_type(w));
    c.realm = unquote(str(osip_www_authenticate_get_realm(w)));
    c.nonce = unquote(str(osip_www_authenticate_get_nonce(w)));
    c.qop = unquote(str(osip_www_authenticate_get_qop_options(w)));
    c.opaque = unquote(str(osip_www_authenticate_get_opaque(w)));
    c.algorithm = unquote(str(osip_www_authenticate_get_algorithm(w)));
    c.proxy = proxy;
    m.challenge = std::move(c);
}

}  // namespace

std::string unquote(std::string_view s) {
    // A single quote character is too short to be a pair and comes back unchanged.
    if (s.size() < 2 || s.front() != '"' || s.back() != '"') return std::string(s);
    s = s.substr(1, s.size() - 2);
    // Quoted pairs (\x) stand for the character itself.
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Skips the backslash and takes what follows, so a\"b becomes a"b; a backslash at the very
        // end has nothing to escape and is kept.
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        out += s[i];
    }
    return out;
}

std::string via_with_source(const std::string& via, const std::string& source_ip, int source_port) {
    std::call_once(parser_once, [] { parser_init(); });
    osip_via_t* raw = nullptr;
    if (osip_via_init(&raw) != 0) return via;
    std::unique_ptr<osip_via_t, void (*)(osip_via_t*)> parsed(raw, osip_via_free);
    if (osip_via_parse(parsed.get(), via.c_str()) != 0) return via;
    osip_generic_param_t* rport = nullptr;
    if (osip_via_param_get_byname(parsed.get(), const_cast<char*>("rport"), &rport) != 0 || rport == nullptr) return via;
    // A value was never the client's to give; one already there is left.
    if (rport->gvalue != nullptr && *rport->gvalue != '\0') return via;
    // The parameter's memory belongs to the parsed Via, which frees it through libosip2; the
    // replacement must therefore come from osip_strdup and the old value go through osip_free.
    osip_free(rport->gvalue);
    rport->gvalue = osip_strdup(std::to_string(source_port).c_str());
    osip_generic_param_t* received = nullptr;
    if (osip_via_param_get_byname(parsed.get(), const_cast<char*>("received"), &received) == 0 && received != nullptr) {
        osip_free(received->gvalue);
        received->gvalue = osip_strdup(source_ip.c_str());
    } else {
        // Both duplicated strings pass to the Via and are freed with it.
        osip_via_param_add(parsed.get(), osip_strdup("received"), osip_strdup(source_ip.c_str()));
    }
    const std::string out = to_text(parsed.get(), osip_via_to_str);
    return out.empty() ? via : out;
}

std::string SipMessage::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        // Equal lengths are required first, which also keeps the index below inside `name`.
        if (n.size() != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < n.size() && same; ++i) {
            same = std::tolower(static_cast<unsigned char>(n[i])) == std::tolower(static_cast<unsigned char>(name[i]));
        }
        if (same) return v;
    }
    return {};
}

bool SipMessage::addressable() const {
    // CSeq 0 is valid; -1 is the default for a missing or unreadable number.
    return !vias.empty() && !from.empty() && !to.empty() && !call_id.empty() && cseq >= 0 && !cseq_method.empty();
}

std::optional<SipMessage> parse_sip(std::string_view datagram) {
    std::call_once(parser_once, [] { parser_init(); });
    if (datagram.empty() || datagram.size() > 65535) return std::nullopt;
    osip_message_t* raw = nullptr;
    if (osip_message_init(&raw) != 0) return std::nullopt;
    std::unique_ptr<osip_message_t, void (*)(osip_message_t*)> msg(raw, osip_message_free);
    // The parser wants a terminated copy.
    const std::string copy(datagram);
    if (osip_message_parse(msg.get(), copy.c_str(), copy.size()) != 0) return std::nullopt;

    SipMessage m;
    m.is_request = MSG_IS_REQUEST(msg.get());
    if (m.is_request) {
        // Callers may rely on a request having a method; one without method or URI is refused
        // whole.
        if (msg->sip_method == nullptr || msg->req_uri == nullptr) return std::nullopt;
        m.method = msg->sip_method;
        m.request_uri = to_text(msg->req_uri, osip_uri_to_str);
    } else {
        m.status = msg->status_code;
        m.reason = str(msg->reason_phrase);
    }
    for (int i = 0;; ++i) {
        osip_via_t* via = nullptr;
        // The lookup reports failure past the last entry, which ends the loop. The order must be
        // kept, because a response repeats the Vias as they came.
        if (osip_message_get_via(msg.get(), i, &via) < 0 || via == nullptr) break;
        m.vias.push_back(to_text(via, osip_via_to_str));
    }
    if (msg->from) {
        m.from = to_text(msg->from, osip_from_to_str);
        m.from_tag = param(&msg->from->gen_params, "tag");
        m.from_uri = to_text(msg->from->url, osip_uri_to_str);
    }
    if (msg->to) {
        m.to = to_text(msg->to, osip_to_to_str);
        m.to_tag = param(&msg->to->gen_params, "tag");
    }
    if (msg->call_id) m.call_id = to_text(msg->call_id, osip_call_id_to_str);
    if (msg->cseq && msg->cseq->number && msg->cseq->method) {
        if (auto n = to_int(msg->cseq->number)) m.cseq = *n;
        m.cseq_method = msg->cseq->method;
    }
    if (!m.is_request) m.method = m.cseq_method;
    osip_contact_t* contact = nullptr;
    if (osip_message_get_contact(msg.get(), 0, &contact) >= 0 && contact) {
        m.contact = to_text(contact, osip_contact_to_str);
        if (contact->url) m.contact_uri = to_text(contact->url, osip_uri_to_str);
        // None means the parameter is absent or unreadable, which must stay distinct from an
        // explicit 0.
        m.contact_expires = to_int(param(&contact->gen_params, "expires"));
    }
    for (int i = 0;; ++i) {
        osip_record_route_t* rr = nullptr;
        if (osip_message_get_record_route(msg.get(), i, &rr) < 0 || rr == nullptr) break;
        m.record_routes.push_back(to_text(rr, osip_record_route_to_str));
    }
    osip_header_t* expires = nullptr;
    if (osip_message_get_expires(msg.get(), 0, &expires) >= 0 && expires) m.expires = to_int(str(expires->hvalue));
    if (msg->content_type) m.content_type = to_text(msg->content_type, osip_content_type_to_str);
    osip_body_t* body = nullptr;
    // Copied by length, so a body holding zero bytes is not cut short.
    if (osip_message_get_body(msg.get(), 0, &body) >= 0 && body && body->body) m.body.assign(body->body, body->length);

    osip_www_authenticate_t* www = nullptr;
    // Only one challenge is kept: the first WWW-Authenticate, and a Proxy-Authenticate only when
    // there is no such header.
    if (osip_message_get_www_authenticate(msg.get(), 0, &www) >= 0 && www) {
        read_challenge(www, false, m);
    } else {
        osip_proxy_authenticate_t* proxy = nullptr;
        if (osip_message_get_proxy_authenticate(msg.get(), 0, &proxy) >= 0 && proxy) read_challenge(proxy, true, m);
    }

    // The known headers under their usual names, then whatever else came.
    if (!m.from.empty()) m.headers.emplace_back("From", m.from);
    if (!m.to.empty()) m.headers.emplace_back("To", m.to);
    if (!m.call_id.empty()) m.headers.emplace_back("Call-ID", m.call_id);
    // Printed anew from the parsed parts, so odd spacing in the received line is gone.
    if (m.cseq >= 0) m.headers.emplace_back("CSeq", std::to_string(m.cseq) + " " + m.cseq_method);
    for (const auto& v : m.vias) m.headers.emplace_back("Via", v);
    if (!m.contact.empty()) m.headers.emplace_back("Contact", m.contact);
    if (!m.content_type.empty()) m.headers.emplace_back("Content-Type", m.content_type);
    osip_authorization_t* authorization = nullptr;
    if (osip_message_get_authorization(msg.get(), 0, &authorization) >= 0 && authorization) {
        m.headers.emplace_back("Authorization", to_text(authorization, osip_authorization_to_str));
    }
    for (int i = 0;; ++i) {
        osip_header_t* h = nullptr;
        if (osip_message_get_header(msg.get(), i, &h) < 0 || h == nullptr) break;
        m.headers.emplace_back(str(h->hname), str(h->hvalue));
    }
    return m;
}

}  // namespace orvane::telephony
