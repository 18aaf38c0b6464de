#pragma once
// What one peer may cost the speech server: connection and request caps,
// deadlines, body limits and thread counts. Every value has an environment
// setting (read with the rest of the configuration) and a built-in default.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace orvane::speech_server {

// Requests of one class share a cap on how many are in flight at once, so a
// flood of uploads cannot starve the status routes and the other way round.
enum class RouteClass : std::size_t {
    status,     // status polls: /, /health, /models
    api,        // small JSON routes
    upload,     // uploaded recordings
    proxy,      // language-model requests, often streamed
    websocket,  // open WebSocket sessions
};
inline constexpr std::size_t kRouteClassCount = 5;
const char* route_class_name(RouteClass c);

inline constexpr std::uint64_t kMiB = 1024 * 1024;
// The body limit of a route that takes JSON.
inline constexpr std::uint64_t kJsonBodyLimit = 1 * kMiB;

struct HttpServerOptions {
    std::size_t header_limit = 32 * 1024;

    // Open connections at once. Loopback peers (the desktop app) have a pool
    // of their own that LAN peers cannot take, and may take the shared slots
    // after it; a LAN peer gets shared slots only, at most
    // max_connections_per_peer of them. Past the caps a connection is refused
    // at once; only a loopback peer still gets one of the reserved slots,
    // which serve GET /health alone and must send their header within the
    // reserve's deadline.
    unsigned max_connections = 512;
    unsigned max_connections_per_peer = 64;
    unsigned loopback_connections = 128;
    unsigned reserved_health_connections = 16;
    std::chrono::milliseconds reserve_header_timeout{1000};

    // Requests in flight per route class, from the body's first bytes (the
    // end of the header for a request without a body) to the end of the
    // reply; WebSocket sessions count for as long as they are open. Loopback
    // peers have as many again of their own. One LAN address holds at most
    // half of a class's slots, and at most waiting_bodies_per_peer of them
    // while their bodies are still arriving.
    std::array<unsigned, kRouteClassCount> max_in_flight{256, 64, 8, 16, 64};
    unsigned waiting_bodies_per_peer = 2;

    // The first header of a connection must arrive within this time.
    std::chrono::milliseconds header_timeout{10000};
    // Idle time allowed between two requests on one connection.
    std::chrono::milliseconds keep_alive_timeout{5000};
    // A body's first body_window_min_bytes (or all of a shorter one) are due
    // within body_start_timeout of its header, and take a request slot only
    // then, so a header without its body holds none; each following
    // body_rate_window must bring as much again. The whole body is due
    // within body_start_timeout plus its announced length (the route's limit
    // when none is announced) at body_min_rate bytes a second. Past any of
    // these the connection is cut and its slot freed.
    std::chrono::milliseconds body_start_timeout{5000};
    std::chrono::milliseconds body_rate_window{5000};
    std::uint64_t body_window_min_bytes = 64 * 1024;
    std::uint64_t body_min_rate = 128 * 1024;
    // Time allowed for each block of a reply.
    std::chrono::milliseconds write_timeout{60000};

    // Body limits of the routes that take more than JSON. The upload limit
    // comes from MAX_UPLOAD_MB (HTTP_UPLOAD_MAX_BYTES to the byte).
    std::uint64_t upload_body_limit = 512 * kMiB;
    std::uint64_t chat_body_limit = 64 * kMiB;

    // I/O threads: one per processor, at most io_threads_max; io_threads
    // other than 0 sets the count (tests).
    unsigned io_threads_max = 16;
    unsigned io_threads = 0;
    unsigned worker_threads = 40;  // blocking handlers at the same time
    // The desktop app's own pool: its routes (Workers::app) asked from
    // loopback run there, apart from the LAN's work.
    unsigned app_worker_threads = 16;

    // Where uploads are spooled; empty: a private folder of the server's own
    // under the system's temporary folder, removed when the server ends.
    std::filesystem::path spool_dir;
};

}  // namespace orvane::speech_server
