/*
 * Builds one stderr logger on first use and returns that same instance from then on.
 */
#include "voicebot/stderr_logger.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace orvane::voicebot {

std::shared_ptr<spdlog::logger> logger() {
    // Initialised once even when several threads make the first call together.
    static const std::shared_ptr<spdlog::logger> instance = [] {
        auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        // A warning "x" prints as "W:parlon:x".
        sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%^%L%$:%n:%v"));
        auto l = std::make_shared<spdlog::logger>("parlon", sink);
        l->flush_on(spdlog::level::warn);
        return l;
    }();
    return instance;
}

}  // namespace orvane::voicebot
