#pragma once
// The telephone layer's process-wide logger "rillet" (stderr); per-call lines
// go to the call's own log callable instead.
#include <spdlog/logger.h>

#include <memory>

namespace orvane::telephony {

std::shared_ptr<spdlog::logger> logger();

}  // namespace orvane::telephony
