#pragma once
// The language-model server's model list, read in either of its two shapes,
// and the choice of the model a chat request is sent with.
#include "speech_server/json_body.h"
#include "speech_server/llm_client.h"
#include "speech_server/llm_upstream.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane::speech_server {

inline constexpr const char* kLlmDefaultOwner = "quorvel-llm";

// No model was asked for, none is configured and the upstream lists none.
class NoLlmModelError : public std::runtime_error {
public:
    NoLlmModelError() : std::runtime_error("No LLM model configured or discoverable from the local LLM backend") {}
};

// One request to the upstream under its base path, with the model-list time
// limit and the body cap. Throws UpstreamError or InvalidLlmBaseUrl.
UpstreamReply llm_request(const LlmSettings& settings, const std::string& path, const std::string& method = "GET",
                          std::optional<std::string> body = std::nullopt,
                          std::vector<std::pair<std::string, std::string>> headers = {});

// Model entries {"id", "object": "model", "owned_by"} from an OpenAI-style
// list ("data") or the upstream's tag list ("models"); [] for anything else.
// Throws std::invalid_argument when `payload` is not an object.
Json normalize_llm_model_list(const Json& payload);

// The upstream's models from "/v1/models", else "/api/tags"; [] when neither
// answers with a non-empty list. Failures are logged at debug level only.
Json fetch_llm_models(const LlmSettings& settings);

// Repairs the one known misspelling: exactly "quen" (any case) becomes the
// first available id that contains "qwen".
std::string normalize_requested_model_alias(const std::string& requested, const std::vector<std::string>& available_ids);

// The model to send upstream for the request's "model" value (null when the
// body has none). Throws std::invalid_argument for a value that is neither
// text nor false-like, NoLlmModelError when nothing can be chosen.
std::string resolve_llm_model(const LlmSettings& settings, const Json& requested);

// Body of GET /v1/models: the upstream's models, else the configured model,
// else an empty list.
Json llm_model_list_reply(const LlmSettings& settings);

}  // namespace orvane::speech_server
