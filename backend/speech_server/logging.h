#pragma once
// The speech server's two loggers: "quorvel.realtime" for everything the
// server itself reports, and the access log of the HTTP server, which keeps
// the desktop app's polling out of the output.
#include <spdlog/logger.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::speech_server {

// The server's logger; lines read "LEVEL:quorvel.realtime:message" on stderr.
std::shared_ptr<spdlog::logger> logger();
// Sets the server logger's level from a LOG_LEVEL name (CRITICAL, FATAL,
// ERROR, WARN, WARNING, INFO, DEBUG, NOTSET); unknown names are ignored here
// because the configuration has rejected them already.
void set_log_level(const std::string& level_name);

// Text from a client made safe for one log line: control characters, bytes
// outside printable ASCII and the backslash are written as \xNN.
std::string escape_log_text(std::string_view text);

// One answered request, as the access log sees it.
struct AccessRecord {
    std::string client;       // "address:port"
    std::string method;
    std::string path;         // the raw request target, query string included
    std::string http_version; // "1.1"
    unsigned status = 0;
    // client - "METHOD path HTTP/version" status, method and path escaped
    std::string message() const;
};

// Drops successful voice-bot status, log and preview-status polls, and every
// health request after the first one.
class HealthEndpointFilter {
public:
    bool filter(const AccessRecord& record);

private:
    std::atomic<bool> logged_once_{false};
};

class AccessLog {
public:
    AccessLog();
    void add_filter(std::shared_ptr<HealthEndpointFilter> filter);
    // Writes the record at info level unless a filter drops it.
    void record(const AccessRecord& record);
    std::shared_ptr<spdlog::logger> sink_logger() const { return logger_; }

private:
    std::shared_ptr<spdlog::logger> logger_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<HealthEndpointFilter>> filters_;
};

}  // namespace orvane::speech_server
