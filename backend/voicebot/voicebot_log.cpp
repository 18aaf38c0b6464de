/*
 * Formats log lines, passes each to the configured writer and keeps the newest ones in memory,
 * with one lock around writing and keeping.
 */
#include "voicebot/voicebot_log.h"

#include <cstdio>
#include <ctime>

namespace orvane::voicebot {
namespace {

// Joining the line break first lets a single fwrite carry the whole line.
void write_stdout(std::string_view line) {
    std::string text(line);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

VoiceBotLog::VoiceBotLog(WriteLine write_line)
    : write_line_(write_line ? std::move(write_line) : WriteLine(write_stdout)) {}

std::string VoiceBotLog::format_line(std::string_view message, bool is_advanced) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::string line = "[";
    line += stamp;
    line += "] [VoiceBot] ";
    if (is_advanced) line += "[DEBUG] ";
    line += message;
    return line;
}

void VoiceBotLog::add(std::string_view message, bool is_advanced) {
    std::string line = format_line(message, is_advanced);
    std::lock_guard guard(lock_);
    // The writer runs with the lock held, so output and kept lines share one order; it must not
    // call back into this log.
    write_line_(line);
    lines_.push_back(std::move(line));
    if (lines_.size() > kKeptLines) lines_.pop_front();
}

std::vector<std::string> VoiceBotLog::lines() const {
    std::lock_guard guard(lock_);
    return {lines_.begin(), lines_.end()};
}

}  // namespace orvane::voicebot
