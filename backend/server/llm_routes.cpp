#include "server/llm_routes.h"

#include "server/llm_models.h"
#include "server/llm_proxy.h"

#include <memory>

namespace hubrin {

// Every handler here blocks, so each is registered as a worker-pool handler;
// a streamed chat answer goes out through Response::stream, which the router
// sends chunked and steps on the worker pool.
void add_llm_routes(Router& router, const LlmSettings& settings) {
    auto s = std::make_shared<const LlmSettings>(settings);
    for (const char* prefix : {"/v1", "/v1/v1"}) {
        const std::string p = prefix;
        router.add("GET", p + "/models", [s](const Request&) { return json_response(llm_model_list_reply(*s)); });
        router.add("POST", p + "/chat/completions", [s](const Request& r) { return chat_completions_proxy(*s, r); });
        router.add("POST", p + "/models/pull", [s](const Request& r) { return pull_llm_model(*s, r); });
    }
}

}  // namespace hubrin
