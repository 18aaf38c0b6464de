#pragma once
// Cross-origin access: the configured origins (or every origin), every method
// and request header, never credentials.
#include "speech_server/http.h"

#include <optional>
#include <string>
#include <vector>

namespace orvane::speech_server {

class CorsPolicy {
public:
    // An empty list, or one holding "*", allows every origin.
    explicit CorsPolicy(std::vector<std::string> allowed_origins);

    // The answer to a preflight (OPTIONS with Origin and
    // Access-Control-Request-Method): 200 "OK", or 400 "Disallowed CORS ..."
    // for an origin or method that is not allowed. nullopt for other requests.
    std::optional<Response> preflight(const Request& request) const;

    // Adds the allow headers to the reply of an ordinary request that carries
    // an Origin header.
    void decorate(const Request& request, Response& response) const;

    bool allows_all_origins() const { return allow_all_; }

private:
    bool is_allowed(const std::string& origin) const;
    std::vector<std::string> origins_;
    bool allow_all_ = false;
};

}  // namespace orvane::speech_server
