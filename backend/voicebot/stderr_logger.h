#pragma once
// The module's process-wide logger "parlon" (stderr), for what does not
// belong in the voice-bot log the user reads, such as a reply part that
// failed to play.
#include <spdlog/logger.h>

#include <memory>

namespace orvane::voicebot {

std::shared_ptr<spdlog::logger> logger();

}  // namespace orvane::voicebot
