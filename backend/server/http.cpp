#include "server/http.h"

namespace hubrin {

std::optional<std::string> Request::header(std::string_view name) const {
    auto it = headers.find(boost::beast::string_view(name.data(), name.size()));
    if (it == headers.end()) return std::nullopt;
    return std::string(it->value());
}

void Response::set_header(const std::string& name, std::string value) {
    for (auto& [n, v] : headers) {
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

void Router::index(std::size_t i) { by_path_[routes_[i].path].push_back(i); }

void Router::add(std::string method, std::string path, Handler handler) {
    routes_.push_back(Route{std::move(method), std::move(path), std::move(handler), {}, {}});
    index(routes_.size() - 1);
}

void Router::add_async(std::string method, std::string path, AsyncHandler handler) {
    routes_.push_back(Route{std::move(method), std::move(path), {}, std::move(handler), {}});
    index(routes_.size() - 1);
}

void Router::add_websocket(std::string path, WebSocketHandler handler) {
    websockets_.push_back(WebSocketRoute{std::move(path), std::move(handler), {}});
}

void Router::include(const Router& other, const std::string& prefix, RouteGuard guard) {
    for (const Route& r : other.routes_) {
        Route copy = r;
        copy.path = prefix + r.path;
        if (guard) copy.guards.insert(copy.guards.begin(), guard);
        routes_.push_back(std::move(copy));
        index(routes_.size() - 1);
    }
    for (const WebSocketRoute& w : other.websockets_) {
        WebSocketRoute copy = w;
        copy.path = prefix + w.path;
        if (guard) copy.guards.insert(copy.guards.begin(), guard);
        websockets_.push_back(std::move(copy));
    }
}

Router::Match Router::match(std::string_view method, std::string_view path) const {
    Match m;
    auto it = by_path_.find(std::string(path));
    if (it == by_path_.end()) return m;
    for (std::size_t i : it->second) {
        if (routes_[i].method == method) { m.route = &routes_[i]; return m; }
        m.allowed.push_back(routes_[i].method);
    }
    return m;
}

const WebSocketRoute* Router::websocket(std::string_view path) const {
    for (const WebSocketRoute& w : websockets_) if (w.path == path) return &w;
    return nullptr;
}

}  // namespace hubrin
