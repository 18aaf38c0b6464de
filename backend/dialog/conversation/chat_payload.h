#pragma once
// The one shape of every request a call sends to the language-model server's
// "/api/chat": model, the whole history, streaming on, thinking off, the two
// calendar tools, a keep-alive of one hour and the sampling options.
#include "dialog/conversation/dialog_callbacks.h"

#include <string>
#include <string_view>

namespace orvane::dialog::conversation {

inline constexpr int kContextSize = 4096;

// {"model", "messages", "stream": true, "think": false, "tools", "keep_alive":
// "1h", "options": {"temperature", "num_ctx": 4096, then `extra_options` in
// their order (a "temperature" or "num_ctx" among them replaces the value)}}.
Json chat_payload(const std::string& llm_model, double llm_temperature, const Json& history,
                  const Json& extra_options = Json::object());

// The request body as the server receives it: Python's json.dumps of the map.
std::string chat_body(const Json& payload);

// `llm_url` without its trailing slashes, then "/api/chat".
std::string chat_url(std::string_view llm_url);

}  // namespace orvane::dialog::conversation
