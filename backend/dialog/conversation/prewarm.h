#pragma once
// The pre-warm request of a call: the same request as every turn's, with the
// call's unchanging start (the system message) only, no streaming and one
// token, so the server evaluates the prompt once and keeps it in its cache.
#include "dialog/conversation/dialog_callbacks.h"
#include "dialog/conversation/llm_http.h"

#include <stop_token>
#include <string>

namespace orvane::dialog::conversation {

// The pre-warm body: the chat request with "stream": false in its place and
// "num_predict": 1 after "num_ctx".
Json prewarm_payload(const std::string& llm_model, double llm_temperature, const Json& history);

// A pre-warm answer is one small JSON object, and it may come only once the
// model has been loaded: a few MiB and three minutes are plenty. Nobody
// cancels a pre-warm when its call ends; these bounds end it.
inline constexpr HttpLimits kPrewarmLimits{std::chrono::seconds(10), std::chrono::minutes(2), std::size_t{1} << 20,
                                           {std::size_t{4} << 20, std::chrono::minutes(3)}};

// Posts the pre-warm request and returns the server's prompt-evaluation time
// in seconds ("prompt_eval_duration" / 1e9; 0 when missing, 0 or null).
// Blocks for the whole exchange; a stop request ends it at once. Throws
// LlmHttpError for connection, limits and status 400..599, and
// std::runtime_error for a body that is not a JSON object or a duration
// that is not a number.
double prewarm_llm(const std::string& llm_url, const std::string& llm_model, double llm_temperature, const Json& history,
                   const HttpLimits& limits = kPrewarmLimits, std::stop_token stop = {});

}  // namespace orvane::dialog::conversation
