/*
 * Builds the three parts of a chat request: the payload, its JSON text and the address it is sent
 * to.
 */
#include "dialog/conversation/chat_payload.h"

#include "dialog/conversation/calendar_tools.h"
#include "orvane/common/json_text.h"

namespace orvane::dialog::conversation {

Json chat_payload(const std::string& llm_model, double llm_temperature, const Json& history, const Json& extra_options) {
    Json options = Json::object();
    options["temperature"] = llm_temperature;
    options["num_ctx"] = kContextSize;
    // Runs after the defaults so that a given key wins: {"num_ctx": 8192} replaces 4096 and keeps
    // its place in the order.
    for (const auto& [key, value] : extra_options.items()) options[key] = value;
    Json payload = Json::object();
    payload["model"] = llm_model;
    payload["messages"] = history;
    payload["stream"] = true;
    payload["think"] = false;
    payload["tools"] = get_calendar_tools_schema();
    payload["keep_alive"] = "1h";
    payload["options"] = std::move(options);
    return payload;
}

std::string chat_body(const Json& payload) { return orvane::common::py_json_dumps(payload); }

// Trailing slashes go first, so a base ending in "//" does not give "///api/chat".
std::string chat_url(std::string_view llm_url) {
    while (!llm_url.empty() && llm_url.back() == '/') llm_url.remove_suffix(1);
    return std::string(llm_url) + "/api/chat";
}

}  // namespace orvane::dialog::conversation
