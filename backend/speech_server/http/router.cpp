/*
 * Holds the routes in registration order and finds the one for a method and path by exact
 * comparison. Plain and async routes share one list with a path index beside it; WebSocket routes
 * have a list of their own, searched in order. Registration has to be finished before requests are
 * matched, because match and websocket hand out pointers into the lists, which a later add may
 * move.
 */
#include "speech_server/http/router.h"

namespace orvane::speech_server {

const char* route_class_name(RouteClass c) {
    switch (c) {
        case RouteClass::status: return "status";
        case RouteClass::api: return "api";
        case RouteClass::upload: return "upload";
        case RouteClass::proxy: return "proxy";
        case RouteClass::websocket: return "websocket";
    }
    return "?";
}

// Stores a position, not a pointer, so that entries hold when routes_ reallocates. The route must
// already be in the list.
void Router::index(std::size_t i) { by_path_[routes_[i].spec.path].push_back(i); }

void Router::add(RouteSpec spec, Handler handler) {
    routes_.push_back(Route{std::move(spec), std::move(handler), {}, {}});
    index(routes_.size() - 1);
}

void Router::add_async(RouteSpec spec, AsyncHandler handler) {
    routes_.push_back(Route{std::move(spec), {}, std::move(handler), {}});
    index(routes_.size() - 1);
}

void Router::add_websocket(WebSocketSpec spec, WebSocketHandler handler) {
    websockets_.push_back(WebSocketRoute{std::move(spec), std::move(handler), {}});
}

void Router::add(std::string method, std::string path, Handler handler) {
    add(RouteSpec{std::move(method), std::move(path)}, std::move(handler));
}

void Router::add_async(std::string method, std::string path, AsyncHandler handler) {
    add_async(RouteSpec{std::move(method), std::move(path)}, std::move(handler));
}

void Router::add_websocket(std::string path, WebSocketHandler handler) {
    add_websocket(WebSocketSpec{std::move(path)}, std::move(handler));
}

void Router::include(const Router& other, const std::string& prefix, RouteGuard guard, std::optional<Workers> workers) {
    // `other` must be a different router, since routes_ grows while other.routes_ is walked.
    for (const Route& r : other.routes_) {
        Route copy = r;
        copy.spec.path = prefix + r.spec.path;
        if (workers) copy.spec.workers = *workers;
        // The new guard goes in front: a route with guard B included behind guard A runs A, then
        // B.
        if (guard) copy.guards.insert(copy.guards.begin(), guard);
        routes_.push_back(std::move(copy));
        index(routes_.size() - 1);
    }
    for (const WebSocketRoute& w : other.websockets_) {
        WebSocketRoute copy = w;
        copy.spec.path = prefix + w.spec.path;
        if (guard) copy.guards.insert(copy.guards.begin(), guard);
        websockets_.push_back(std::move(copy));
    }
}

Router::Match Router::match(std::string_view method, std::string_view path) const {
    Match m;
    auto it = by_path_.find(std::string(path));
    if (it == by_path_.end()) return m;
    for (std::size_t i : it->second) {
        if (routes_[i].spec.method == method) { m.route = &routes_[i]; return m; }
        // When no method fits, route stays null and allowed is filled, which the server answers
        // with 405; both empty gives 404.
        m.allowed.push_back(routes_[i].spec.method);
    }
    return m;
}

const WebSocketRoute* Router::websocket(std::string_view path) const {
    for (const WebSocketRoute& w : websockets_) if (w.spec.path == path) return &w;
    return nullptr;
}

}  // namespace orvane::speech_server
