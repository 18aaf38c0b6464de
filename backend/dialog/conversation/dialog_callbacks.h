#pragma once
// The callables the voice bot hands to the call dialog. An empty callable
// counts as absent everywhere.
#include <nlohmann/json.hpp>

#include <functional>
#include <string>

namespace orvane::dialog::conversation {

using Json = nlohmann::ordered_json;

// A log line and whether it is a detail line (the voice bot shows those as
// "[DEBUG] "). Called from the turn's thread and from reader, booking and
// sync threads, so it must be thread-safe.
using LogFn = std::function<void(const std::string& line, bool detail)>;

// Synchronises the local appointment database with the remote calendar; its
// result map is ignored. Runs on a background thread of its own.
using CalSyncFn = std::function<Json()>;

// Told the name of the first tool the model calls in a round (reader thread).
using ToolStartFn = std::function<void(const std::string& tool_name)>;

// The caller's cancellation signal (barge-in); only tested, from any thread.
using CancelCheck = std::function<bool()>;

inline void log_line(const LogFn& log, const std::string& line, bool detail) {
    if (log) log(line, detail);
}

}  // namespace orvane::dialog::conversation
