/*
 * Sends HTTP requests through one curl handle per HttpSession and provides the address helpers
 * that go with them. request() checks the address with parse_url, then sends with fresh options
 * while on_header and on_body fill the response under a size and time budget. Any HTTP status is
 * returned as a response; only a failed transfer or an unusable address throws HttpTransportError.
 * The handle is shared by all requests of a session, so two threads must not use the same session
 * at once. The address helpers rest on the same parse_url, so checks and requests read an address
 * alike.
 */
#include "calendar/http_session.h"

#include "net/body_limit.h"
#include "net/curl_failure.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>

namespace orvane::calendar {
namespace {

// Both parse_url and the HttpSession constructor come through here, so curl is set up whichever
// runs first; call_once makes this hold when threads race.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string_view s) {
    std::string out(s);
    // The lambda takes unsigned char because tolower is undefined for negative values, which a
    // plain char above 127 may have.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string trim(std::string_view s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(b, e - b + 1));
}

// The parts of an absolute address, through curl's own parser.
struct UrlParts {
    // True only when scheme and host were both found. Otherwise the other members may be empty or
    // partly filled and must not be relied on.
    bool ok = false;
    std::string scheme, host, port, without_userinfo;
};

UrlParts parse_url(std::string_view url) {
    global_init();
    UrlParts p;
    CURLU* h = curl_url();
    if (!h) return p;
    const std::string text(url);
    // With flags 0 curl demands a scheme, so "host/path" fails here instead of being guessed as
    // http. The copy in text supplies the terminating zero a string_view may lack.
    if (curl_url_set(h, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
        auto part = [h](CURLUPart what, unsigned flags = 0) {
            char* v = nullptr;
            std::string out;
            // curl allocates each part anew, so it is copied and then released with curl_free,
            // which accepts null when the part is absent.
            if (curl_url_get(h, what, &v, flags) == CURLUE_OK && v) out = v;
            curl_free(v);
            return out;
        };
        p.scheme = lower(part(CURLUPART_SCHEME));
        p.host = lower(part(CURLUPART_HOST));
        p.port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
        // User, password and options must be cleared before the whole address is read back, or
        // without_userinfo would still contain them.
        curl_url_set(h, CURLUPART_USER, nullptr, 0);
        curl_url_set(h, CURLUPART_PASSWORD, nullptr, 0);
        curl_url_set(h, CURLUPART_OPTIONS, nullptr, 0);
        p.without_userinfo = part(CURLUPART_URL);
        p.ok = !p.scheme.empty() && !p.host.empty();
    }
    curl_url_cleanup(h);
    return p;
}

// Where a body goes, with its two bounds.
struct BodySink {
    // Not owned: it points at the body of the response being filled, which must stay in place
    // until the transfer ends.
    std::string* body = nullptr;
    orvane::net::BodyBudget budget;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    const std::size_t n = size * count;
    // The whole chunk is refused, not cut to fit. The budget remembers the reason, which request()
    // needs because curl itself reports only a write error.
    if (!sink->budget.admit(n)) return 0;  // curl ends the transfer with a write error
    sink->body->append(data, n);
    return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        headers->clear();  // a new response (after a redirect or a 100 Continue)
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        headers->emplace_back(lower(trim(line.substr(0, colon))), trim(line.substr(colon + 1)));
    }
    return size * count;
}

}  // namespace

// A missing header and an empty one both give "", and of several with the same name the first is
// returned.
std::string HttpResponse::header(std::string_view name) const {
    const std::string key = lower(name);
    for (const auto& [k, v] : headers)
        if (k == key) return v;
    return {};
}

struct HttpSession::Impl {
    CURL* curl = nullptr;
};

HttpSession::HttpSession(HttpOptions options) : impl_(std::make_unique<Impl>()), options_(options) {
    global_init();
    impl_->curl = curl_easy_init();
    if (!impl_->curl) throw HttpTransportError("HTTP-Client konnte nicht angelegt werden.");
}

HttpSession::~HttpSession() {
    if (impl_ && impl_->curl) curl_easy_cleanup(impl_->curl);
}

// User information inside the url is never used to log in; only the credentials argument is. A
// body passed with GET is ignored.
HttpResponse HttpSession::request(std::string_view method, const std::string& url,
                                  const std::vector<std::string>& headers, const std::string& body,
                                  const HttpCredentials* credentials) {
    const UrlParts parts = parse_url(url);
    const std::string shown = parts.ok ? parts.without_userinfo : std::string("(ungültige Adresse)");
    if (!parts.ok || (parts.scheme != "http" && parts.scheme != "https"))
        throw HttpTransportError("Ungültige Serveradresse: " + shown);

    CURL* c = impl_->curl;
    auto send = [&](long auth) {
        // The reset clears all options of the previous request, such as its credentials and
        // method, but keeps open connections for reuse. Every option must therefore be set again
        // below.
        curl_easy_reset(c);
        HttpResponse r;
        char error[CURL_ERROR_SIZE] = {};
        curl_slist* list = nullptr;
        for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
        // curl would otherwise send "Expect: 100-continue" and wait for it.
        list = curl_slist_append(list, "Expect:");
        const std::string m(method);
        curl_easy_setopt(c, CURLOPT_URL, parts.without_userinfo.c_str());
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
        // Keeps curl from using signals for its timeouts, which would be unsound in a program with
        // several threads.
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
        // The value 2 demands that the certificate names the host; together with the peer check
        // above, both the chain and the name must match.
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
        if (options_.follow_redirects) {
            // curl drops the credentials when a redirect changes the host.
            curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
            curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
            curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        }
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
        if (m == "GET") {
            curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
        } else {
            // This replaces only the method word, so PUT or PROPFIND work as well as POST; the
            // body comes from the two options below.
            curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
            // curl keeps the pointer and makes no copy, so body must live until the transfer is
            // over. The explicit size lets it contain zero bytes.
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        }
        if (credentials) {
            curl_easy_setopt(c, CURLOPT_HTTPAUTH, auth);
            curl_easy_setopt(c, CURLOPT_USERNAME, credentials->user.c_str());
            curl_easy_setopt(c, CURLOPT_PASSWORD, credentials->password.c_str());
        }
        // Each attempt gets its own budget, so a second one with Digest starts again with the full
        // size and time.
        BodySink sink{&r.body, orvane::net::BodyBudget({options_.max_body, options_.total_timeout})};
        orvane::net::apply_to_curl(c, sink.budget);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
        const CURLcode rc = curl_easy_perform(c);
        curl_slist_free_all(list);
        // The budget is asked first, because curl's code would only say that writing failed or the
        // transfer was stopped. A transfer that succeeded is kept even if its time has just run
        // out.
        if (rc != CURLE_OK && (sink.budget.exceeded() != orvane::net::BodyBudget::Exceeded::none || sink.budget.expired()))
            throw HttpTransportError(sink.budget.failure_text(shown));
        if (rc != CURLE_OK) {
            // curl's text may quote the address it was given; ours has no
            // user information, and nothing else of the request is in it.
            throw HttpTransportError("Verbindung zu " + shown +
                                     " fehlgeschlagen: " + orvane::net::curl_failure_text(rc, trim(error)));
        }
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
        return r;
    };

    // Basic is sent at once, without waiting for a challenge. Only a 401 that asks for Digest
    // leads to a second attempt, whose response replaces the first; without credentials the 401 is
    // returned as it is.
    HttpResponse r = send(CURLAUTH_BASIC);
    if (credentials && r.status == 401 && lower(r.header("www-authenticate")).find("digest") != std::string::npos)
        r = send(CURLAUTH_DIGEST);
    return r;
}

std::string redact_url(std::string_view url) {
    const UrlParts p = parse_url(url);
    if (p.ok) return p.without_userinfo;
    // Not an address curl can read: still never show what stands before an "@".
    const std::string text(url);
    const auto scheme_end = text.find("://");
    // The search starts behind "://" so that its slashes are not taken for the start of the path.
    // In "u:p@host/x" the "@" at 3 precedes the slash at 8, leaving "host/x"; an "@" after the
    // slash belongs to the path and stays.
    const auto at = text.find('@', scheme_end == std::string::npos ? 0 : scheme_end + 3);
    const auto slash = text.find('/', scheme_end == std::string::npos ? 0 : scheme_end + 3);
    if (at != std::string::npos && (slash == std::string::npos || at < slash))
        return (scheme_end == std::string::npos ? std::string() : text.substr(0, scheme_end + 3)) + text.substr(at + 1);
    return text;
}

std::string url_encode(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Works byte by byte, so a UTF-8 "ü" becomes "%C3%BC". The unsigned type keeps the shift and
    // the table index within 0 to 15.
    for (unsigned char ch : text) {
        if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
            out += static_cast<char>(ch);
        } else {
            out += '%';
            out += hex[ch >> 4];
            out += hex[ch & 15];
        }
    }
    return out;
}

// Keeps the order of the fields and writes a blank as "%20", not "+": a=1 and b="x y" give
// "a=1&b=x%20y".
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (const auto& [k, v] : fields) {
        if (!out.empty()) out += '&';
        out += url_encode(k) + "=" + url_encode(v);
    }
    return out;
}

// Unreadable and non-HTTP addresses all give "", so two of them compare equal; a caller comparing
// origins needs one that is known to be readable.
std::string url_origin(std::string_view url) {
    const UrlParts p = parse_url(url);
    if (!p.ok || (p.scheme != "http" && p.scheme != "https")) return {};
    return p.scheme + "://" + p.host + ":" + p.port;
}

bool is_loopback_url(std::string_view url) {
    const UrlParts p = parse_url(url);
    if (!p.ok) return false;
    std::string host = p.host;
    // curl returns an IPv6 host in brackets, so "[::1]" must lose them before the comparison.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    in_addr v4{};
    return host == "localhost" || host == "::1" ||
           (::inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127);
}

}  // namespace orvane::calendar
