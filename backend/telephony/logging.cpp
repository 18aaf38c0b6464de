/*
 * Builds the logger once, on first use, and gives every caller the same instance, whose lines read
 * like "error:rillet:text".
 */
#include "telephony/logging.h"

#include <spdlog/sinks/stdout_sinks.h>

namespace orvane::telephony {

std::shared_ptr<spdlog::logger> logger() {
    static const std::shared_ptr<spdlog::logger> instance = [] {
        auto l = std::make_shared<spdlog::logger>("rillet", std::make_shared<spdlog::sinks::stderr_sink_mt>());
        l->set_pattern("%^%l%$:%n:%v");
        return l;
    }();
    return instance;
}

}  // namespace orvane::telephony
