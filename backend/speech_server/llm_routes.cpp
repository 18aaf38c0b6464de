#include "speech_server/llm_routes.h"

#include "speech_server/llm_models.h"
#include "speech_server/llm_proxy.h"

#include <memory>
#include <string>
#include <utility>

namespace orvane::speech_server {

// Every handler here blocks (model resolution and the upstream exchange run in
// it), so each runs on the worker pool; a streamed chat answer goes out
// through Response::stream, which the server sends chunked and steps on the
// worker pool block by block. All of them count as proxy requests.
void add_llm_routes(Router& router, const LlmSettings& settings, std::uint64_t chat_body_limit) {
    auto s = std::make_shared<const LlmSettings>(settings);
    const auto spec = [](const char* method, std::string path, std::uint64_t limit) {
        return RouteSpec{method, std::move(path), limit, BodyStorage::memory, RouteClass::proxy, Runs::worker_pool};
    };
    for (const std::string prefix : {"/v1", "/v1/v1"}) {
        router.add(spec("GET", prefix + "/models", kJsonBodyLimit),
                   [s](const Request&) { return json_response(llm_model_list_reply(*s)); });
        router.add(spec("POST", prefix + "/chat/completions", chat_body_limit),
                   [s](const Request& r) { return chat_completions_proxy(*s, r); });
        router.add(spec("POST", prefix + "/models/pull", kJsonBodyLimit),
                   [s](const Request& r) { return pull_llm_model(*s, r); });
    }
}

}  // namespace orvane::speech_server
