#pragma once
// Outgoing HTTP of the calendar syncs over libcurl: one session per sync run
// or test, so that its requests share one kept-alive connection.
//
// TLS certificates are verified. Error texts name the method and the address
// with any user information removed; credentials, request bodies and header
// values never appear in them.
#include <chrono>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::calendar {

// The request never reached an answer: name lookup, connection, TLS, time-out.
class HttpTransportError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct HttpOptions {
    std::chrono::milliseconds connect_timeout{15000};
    std::chrono::milliseconds total_timeout{30000};
    // Redirects are followed on the same origin only (credentials stay there).
    bool follow_redirects = false;
    // A longer body ends the request with an error instead of growing without bound.
    std::size_t max_body = std::size_t{64} << 20;
};

struct HttpResponse {
    long status = 0;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    // The first header of that name (case-insensitive), or empty.
    std::string header(std::string_view name) const;
};

// User name and password for Basic, or Digest when the server asks for it.
struct HttpCredentials {
    std::string user;
    std::string password;
};

class HttpSession {
public:
    explicit HttpSession(HttpOptions options = {});
    ~HttpSession();
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;

    // Sends one request; `headers` are complete "Name: value" lines. Any
    // status is returned; only transport failures throw HttpTransportError,
    // and so do a body past `max_body` and a request past `total_timeout`,
    // however steadily the body arrives.
    HttpResponse request(std::string_view method, const std::string& url, const std::vector<std::string>& headers,
                         const std::string& body = {}, const HttpCredentials* credentials = nullptr);

    const HttpOptions& options() const { return options_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    HttpOptions options_;
};

// The address without user information ("user:pass@"), for texts and logs.
std::string redact_url(std::string_view url);

// Percent-encoding of one URL path segment or query value (RFC 3986
// unreserved characters stay).
std::string url_encode(std::string_view text);

// application/x-www-form-urlencoded body of the fields, in order.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

// "scheme://host[:port]" of an absolute http(s) address in lower case, or
// empty when the address is not one.
std::string url_origin(std::string_view url);

// Whether the address names a loopback host (127.0.0.0/8, ::1, localhost).
bool is_loopback_url(std::string_view url);

}  // namespace orvane::calendar
