#pragma once
// The replies fake-llm gives: a script of replies per route, read from JSON.
#include <nlohmann/json.hpp>

#include <chrono>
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

struct Reply {
    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string content_type = "application/json";
    std::chrono::milliseconds delay{0};        // before the status line
    bool hang_before_reply = false;            // read the request, answer nothing
    bool drop = false;                         // read the request, close at once
    std::optional<std::string> body;           // sent with Content-Length
    std::vector<std::string> chunks;           // sent chunked, `pause` apart
    std::chrono::milliseconds pause{0};
    Ending ending = Ending::complete;
    Json openai_chat;                          // generated chat completion (see main.cpp)
};

// One route's replies are used in order; the last one repeats.
class Script {
public:
    // The script file's JSON (see main.cpp for its form). Throws on a bad script.
    explicit Script(const Json& script);

    // The next reply for "METHOD /path", or nullopt when the route has none.
    std::optional<Reply> next(const std::string& method, const std::string& path);

private:
    std::mutex mutex_;
    std::map<std::string, std::vector<Reply>> routes_;
    std::map<std::string, std::size_t> used_;
};

Reply parse_reply(const Json& j);

}  // namespace fake_llm
