/*
 * Builds replies and looks up request headers for the handlers. The JSON helpers feed one another:
 * error_response wraps its detail and goes through json_response, which leaves the content type at
 * Response's JSON default.
 */
#include "speech_server/http/message.h"

#include <boost/beast/core/string.hpp>

namespace orvane::speech_server {

std::optional<std::string> Request::header(std::string_view name) const {
    // Of a repeated field the first value is returned, as a copy that does not depend on the
    // request's lifetime.
    auto it = headers.find(boost::beast::string_view(name.data(), name.size()));
    if (it == headers.end()) return std::nullopt;
    return std::string(it->value());
}

void Response::set_header(const std::string& name, std::string value) {
    for (auto& [n, v] : headers) {
        // Setting "retry-after" replaces the value of an existing "Retry-After" and keeps that
        // entry's spelling and place.
        if (boost::beast::iequals(n, name)) { v = std::move(value); return; }
    }
    headers.emplace_back(name, std::move(value));
}

Response json_response(const Json& value, unsigned status) {
    Response r;
    r.status = status;
    r.body = json_response_body(value);
    return r;
}

Response text_response(std::string text, unsigned status, std::string content_type) {
    Response r;
    r.status = status;
    r.content_type = std::move(content_type);
    r.body = std::move(text);
    return r;
}

// The message only serves logs; a detail that carries a client's bytes must not
// make the error itself fail, so text that is no UTF-8 is replaced.
HttpError::HttpError(unsigned status, Json detail, std::vector<std::pair<std::string, std::string>> headers)
    : std::runtime_error(detail.is_string() ? detail.get<std::string>()
                                            : detail.dump(-1, ' ', false, Json::error_handler_t::replace)),
      status_(status), detail_(std::move(detail)), headers_(std::move(headers)) {}

Response error_response(unsigned status, const Json& detail) {
    Json body = Json::object();
    body["detail"] = detail;
    return json_response(body, status);
}

}  // namespace orvane::speech_server
