/*
 * Decides which web origins may read the server's replies and writes the matching headers.
 * preflight answers a browser's advance question completely and returns nullopt for other
 * requests, whose finished replies go through decorate instead. Both rely on the origin list and
 * the allow-all flag, which the constructor sets and no method changes.
 */
#include "speech_server/cors.h"

#include <algorithm>

namespace orvane::speech_server {
namespace {

constexpr const char* kAllMethods[] = {"DELETE", "GET", "HEAD", "OPTIONS", "PATCH", "POST", "PUT"};
constexpr const char* kAllMethodsText = "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT";

// Extends an existing Vary header, found in any letter case, so that its other entries survive:
// "Accept-Encoding" becomes "Accept-Encoding, Origin".
void add_vary_origin(Response& r) {
    for (auto& [name, value] : r.headers) {
        if (boost::beast::iequals(name, "Vary")) {
            value += ", Origin";
            return;
        }
    }
    r.headers.emplace_back("Vary", "Origin");
}

}  // namespace

CorsPolicy::CorsPolicy(std::vector<std::string> allowed_origins) : origins_(std::move(allowed_origins)) {
    if (origins_.empty()) origins_.push_back("*");
    allow_all_ = std::find(origins_.begin(), origins_.end(), "*") != origins_.end();
}

bool CorsPolicy::is_allowed(const std::string& origin) const {
    // The origin is compared as a whole text, so scheme, port and letter case must match the
    // configured entry.
    return allow_all_ || std::find(origins_.begin(), origins_.end(), origin) != origins_.end();
}

std::optional<Response> CorsPolicy::preflight(const Request& request) const {
    if (request.method != "OPTIONS") return std::nullopt;
    const auto origin = request.header("Origin");
    const auto method = request.header("Access-Control-Request-Method");
    if (!origin || !method) return std::nullopt;

    Response r = text_response("OK", 200);
    // With a fixed list the answer depends on the origin, so Vary is sent with refusals too;
    // otherwise a cache could hand one origin's answer to another.
    if (allow_all_) r.headers.emplace_back("Access-Control-Allow-Origin", "*");
    else r.headers.emplace_back("Vary", "Origin");
    r.headers.emplace_back("Access-Control-Allow-Methods", kAllMethodsText);
    r.headers.emplace_back("Access-Control-Max-Age", "600");

    // Both checks run before the reply is settled, so one answer can name both: "Disallowed CORS
    // origin, method". Method names are compared exactly, so "get" fails.
    std::vector<std::string> failures;
    if (is_allowed(*origin)) {
        if (!allow_all_) r.headers.emplace_back("Access-Control-Allow-Origin", *origin);
    } else {
        failures.emplace_back("origin");
    }
    if (std::none_of(std::begin(kAllMethods), std::end(kAllMethods), [&](const char* m) { return *method == m; })) {
        failures.emplace_back("method");
    }
    // Every header is allowed: the requested ones are echoed.
    if (auto requested = request.header("Access-Control-Request-Headers")) {
        r.headers.emplace_back("Access-Control-Allow-Headers", *requested);
    }
    if (!failures.empty()) {
        std::string text = "Disallowed CORS ";
        for (std::size_t i = 0; i < failures.size(); ++i) text += (i ? ", " : "") + failures[i];
        r.status = 400;
        r.body = std::move(text);
    }
    return r;
}

// An origin that is not allowed leaves the reply unchanged: it is still sent, and the browser
// withholds it from the page.
void CorsPolicy::decorate(const Request& request, Response& response) const {
    const auto origin = request.header("Origin");
    if (!origin) return;
    if (allow_all_) {
        // A request with cookies gets its own origin back rather than "*".
        if (request.header("Cookie")) {
            response.set_header("Access-Control-Allow-Origin", *origin);
            add_vary_origin(response);
        } else {
            response.set_header("Access-Control-Allow-Origin", "*");
        }
    } else if (is_allowed(*origin)) {
        response.set_header("Access-Control-Allow-Origin", *origin);
        add_vary_origin(response);
    }
}

}  // namespace orvane::speech_server
