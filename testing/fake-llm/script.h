#pragma once
// The replies fake-llm gives: a script of replies per route, read from JSON.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace fake_llm {

using Json = nlohmann::ordered_json;

// How a reply ends once its body (or its chunks) is out.
enum class Ending {
    complete,  // a whole reply (with its length or its last chunk)
    hang,      // the reply stops there; the connection stays open and silent
    cut,       // the connection is closed, so the reply is broken
};

// One piece of a chunked reply, sent as its own HTTP chunk after its pause;
// an empty piece is only the pause.
struct TimedChunk {
    std::chrono::milliseconds pause{0};
    std::string bytes;
};

struct Reply {
    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string content_type = "application/json";
    std::chrono::milliseconds delay{0};        // before the status line
    bool hang_before_reply = false;            // read the request, answer nothing
    bool drop = false;                         // read the request, close at once
    std::optional<std::string> body;           // sent with Content-Length
    std::optional<std::uint64_t> content_length;  // announced instead of the body's own
    std::vector<TimedChunk> chunks;            // sent chunked
    std::chrono::milliseconds pause{0};        // between chunks ("pause_ms")
    Ending ending = Ending::complete;
    bool endless = false;                      // a chunked body that never ends
    std::string endless_text = std::string(64 * 1024, 'a');  // each of its chunks
    std::chrono::milliseconds endless_pause{0};               // between them
    Json openai_chat;                          // generated chat completion (see main.cpp)
    Json ollama_chat;                          // generated /api/chat reply (see ollama_chat.h)
};

// One route's replies are used in order; the last one repeats. The script
// file is read again whenever it has changed, so a test can rewrite it
// between requests; a new "generation" starts every route's count afresh.
class Script {
public:
    // `file` holds the script's JSON (see main.cpp for its form); empty: no
    // routes. Throws on a bad or unreadable script.
    explicit Script(std::string file);

    // The next reply for "METHOD /path", or nullopt when the route has none.
    // A rewritten script that cannot be read keeps the last good one (and
    // says so on standard error).
    std::optional<Reply> next(const std::string& method, const std::string& path);

private:
    void load(const std::string& text);
    std::string file_;
    std::string text_;
    std::mutex mutex_;
    std::map<std::string, std::vector<Reply>> routes_;
    std::map<std::string, std::size_t> used_;
    Json generation_;
};

Reply parse_reply(const Json& j);

}  // namespace fake_llm
