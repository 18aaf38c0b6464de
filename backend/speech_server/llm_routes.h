#pragma once
// The language-model routes on the server's router, each with its twin under
// the doubled prefix "/v1/v1" that some clients build from a base URL ending
// in "/v1".
#include "speech_server/http.h"
#include "speech_server/llm_upstream.h"

#include <cstdint>

namespace orvane::speech_server {

// `chat_body_limit`: the largest chat body taken in (chat bodies may carry images).
void add_llm_routes(Router& router, const LlmSettings& settings, std::uint64_t chat_body_limit);

}  // namespace orvane::speech_server
