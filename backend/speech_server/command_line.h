#pragma once
// The server-mode arguments of the backend process.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace orvane::speech_server {

struct ServerCommandLine {
    std::string host = "127.0.0.1";
    std::uint16_t port = 8000;
    std::string app_dir = ".";
};

inline constexpr const char* kServerUsage =
    "Usage: basion hubrin:app [--host HOST] [--port PORT] [--app-dir DIR]\n";

// Element 0 (the program) is skipped; the application "hubrin:app" is
// required, options come as "--name value" or "--name=value". A text result is
// the error to print above the usage.
std::variant<ServerCommandLine, std::string> parse_server_command_line(const std::vector<std::string>& args);

}  // namespace orvane::speech_server
