#pragma once
// The chat-completions and model-pull proxies in front of the language-model
// server. Both handlers block (model resolution and the upstream exchange run
// in them), so the router runs them on its worker pool; a streamed answer is a
// producer that the router steps there block by block.
#include "speech_server/http.h"
#include "speech_server/llm_upstream.h"

#include <string>

namespace orvane::speech_server {

// {"error": {"message": message, "type": "proxy_error"}} in the forwarded
// body's JSON form.
std::string proxy_error_body(const std::string& message);

// The upstream pull path for a base path: "/v1" and "/api" name the server's
// API roots, any other base path takes "/api/pull" beneath it.
std::string llm_pull_path(const std::string& base_path);

// POST /v1/chat/completions: the client's body with the resolved model, sent
// to the upstream's chat completions; the answer whole, or when the body asks
// for streaming, its event stream passed on as it arrives.
Response chat_completions_proxy(const LlmSettings& settings, const Request& request);

// POST /v1/models/pull: asks the upstream to pull the named model and returns
// its final answer. Throws HttpError 400 "Missing model".
Response pull_llm_model(const LlmSettings& settings, const Request& request);

}  // namespace orvane::speech_server
