#pragma once
// The voice bot's log: "[%Y-%m-%d %H:%M:%S] [VoiceBot] " (+ "[DEBUG] " for a
// detail line) + the message. Each line is written whole and flushed at once
// (the desktop app captures the backend's output) and the newest 500 are
// kept for the logs route. Called from every thread of the bot.
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::voicebot {

class VoiceBotLog {
public:
    static constexpr std::size_t kKeptLines = 500;
    // Writes one line (without its line break) to the process's output.
    using WriteLine = std::function<void(std::string_view line)>;

    // Without `write_line`, lines go to standard output.
    explicit VoiceBotLog(WriteLine write_line = {});

    void add(std::string_view message, bool is_advanced = false);
    // A copy of the kept lines, oldest first.
    std::vector<std::string> lines() const;

    // The line `add` builds, at the current local time.
    static std::string format_line(std::string_view message, bool is_advanced);

private:
    WriteLine write_line_;
    mutable std::mutex lock_;  // one step: write, append, trim
    std::deque<std::string> lines_;
};

}  // namespace orvane::voicebot
