#pragma once
// The module's process-wide logger "snippor" (stderr). Each line names the
// thread that wrote it in full, also where Linux cut the name to 15 bytes.
#include <spdlog/formatter.h>
#include <spdlog/logger.h>

#include <memory>

namespace orvane::dialog::transcription {

std::shared_ptr<spdlog::logger> logger();

// The format of its lines: "level:snippor:[full thread name] message".
std::unique_ptr<spdlog::formatter> line_formatter();

}  // namespace orvane::dialog::transcription
