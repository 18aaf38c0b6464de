#pragma once
// Free loopback ports for the servers tests start.
#include <cstdint>

namespace orvane::testing {

// A TCP port on 127.0.0.1 with nothing listening on it a moment ago (bound
// to port 0 and let go). Throws std::runtime_error when none can be had.
std::uint16_t free_loopback_port();

}  // namespace orvane::testing
