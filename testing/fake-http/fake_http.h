#pragma once
// A deliberately small HTTP/1.1 server for the test stand-ins. Every request
// gets one reply and the connection is closed. Replies can wait, stall, be
// cut short or never come, so that clients' failure paths run for real.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fake_http {

struct Request {
    std::string method;
    std::string target;  // as sent, with the query
    std::string path;    // without the query
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::optional<std::string> header(const std::string& name) const;  // case-insensitive
};

struct Reply {
    int status = 200;
    std::string content_type = "text/plain";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::optional<std::filesystem::path> file;  // streamed instead of `body`
    // Announced length; the body's own when unset. -1 sends no Content-Length.
    std::optional<std::int64_t> content_length;
    // Close the connection after this many body bytes.
    std::optional<std::uint64_t> truncate_after;
    std::chrono::milliseconds delay{0};        // before the reply starts
    std::chrono::milliseconds chunk_delay{0};  // between body blocks
    std::size_t chunk_size = 64 * 1024;
    bool never = false;  // keep the connection open and never answer
};

// Reads the reply's settings from a script object: "status", "content_type",
// "body" (text), "json" (any JSON, sent as application/json), "file",
// "content_length", "truncate_after", "delay_ms", "chunk_delay_ms",
// "chunk_size", "never", "headers" (object), "redirect" (a Location; status
// 302 unless given).
Reply reply_from_script(const nlohmann::json& script, const std::filesystem::path& base_dir);

using Handler = std::function<Reply(const Request&)>;

class Server {
public:
    // Listens on host:port (0: a free port).
    Server(const std::string& host, int port);
    ~Server();
    int port() const { return port_; }
    // Accepts forever; each connection is served on its own detached thread.
    [[noreturn]] void run(const Handler& handler);

private:
    int listener_ = -1;
    int port_ = 0;
};

// Appends one JSON line to `file` (several threads may call it).
void append_json_line(const std::filesystem::path& file, const nlohmann::json& line);

// Writes `text` to `file` through a temporary name and a rename.
void write_file_atomically(const std::filesystem::path& file, const std::string& text);

// Reads a whole file; empty when it is missing.
std::string read_file(const std::filesystem::path& file);

}  // namespace fake_http
