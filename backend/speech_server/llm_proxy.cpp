/*
 * Answers chat-completion and model-pull requests by passing them to the language-model server.
 * The chat handler reads the few members it needs, resolves the model, and builds one UpstreamCall
 * that is either exchanged whole or given to a ChatStreamProducer. Once the upstream exchange has
 * begun, failures become a 502 JSON reply, or an error event inside the stream, because its status
 * 200 is fixed before the upstream is contacted. The pull handler follows the whole-body way with
 * its own path and total time limit.
 */
#include "speech_server/llm_proxy.h"

#include "speech_server/chat_body.h"
#include "speech_server/llm_client.h"
#include "speech_server/llm_models.h"
#include "speech_server/clamp.h"
#include "speech_server/logging.h"
#include "orvane/common/json_limits.h"
#include "orvane/common/json_text.h"
#include "orvane/common/unicode_text.h"

#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

namespace orvane::speech_server {
namespace {

// The upstream reads at most this much per block of a streamed answer.
constexpr std::size_t kStreamBlockBytes = 4096;

// A body that is not JSON, or is nested deeper than any request, counts as
// an empty object. The route has bounded the body's size already.
Json parse_payload(const std::string& body) {
    // The byte limit equals the body's own size, so it cannot be what rejects the body.
    Json payload = orvane::common::parse_json_or_discarded<Json>(body, {.max_bytes = body.size()});
    return payload.is_discarded() ? Json::object() : payload;
}

Response json_bytes(unsigned status, std::string body) {
    return text_response(std::move(body), status, "application/json");
}

Response proxy_error(const std::string& message) { return json_bytes(502, proxy_error_body(message)); }

// A request body that is no object has no members.
void require_object(Json::value_t kind) {
    if (kind == Json::value_t::object) return;
    throw std::invalid_argument(std::string("The request body is a JSON ") +
                                (kind == Json::value_t::array ? "array" : kind == Json::value_t::string ? "string" : "value") +
                                ", not an object");
}

// The request's member, or null.
const Json& member_of(const Json& payload, const char* key) {
    // Static, so the returned reference stays valid when the member is missing. Otherwise it
    // points into `payload`, which must outlive it.
    static const Json null_value;
    require_object(payload.type());
    auto it = payload.find(key);
    return it == payload.end() ? null_value : *it;
}

// The streamed answer's producer: it connects on its first step, hands on
// each block as it arrives and, after a failure, one error event.
class ChatStreamProducer {
public:
    ChatStreamProducer(UpstreamCall call, UpstreamLimits limits)
        : stream_(std::make_unique<UpstreamStream>(std::move(call), std::move(limits), kStreamBlockBytes)) {}

    // An empty optional ends the stream, and a missing stream_ marks that state: after the last
    // block or an error event, further calls keep returning nothing.
    std::optional<std::string> next() {
        if (!stream_) return std::nullopt;
        try {
            std::optional<std::string> block = stream_->next_block();
            if (!block) stream_.reset();
            return block;
        } catch (const std::exception& e) {
            // Resetting first closes the connection and makes the error event the last block.
            stream_.reset();
            logger()->error("LLM stream proxy error: {}", e.what());
            // An event ends at a blank line. The JSON form escapes line breaks inside the message,
            // so the text cannot split the event.
            return "data: " + proxy_error_body(e.what()) + "\n\n";
        }
    }

private:
    std::unique_ptr<UpstreamStream> stream_;  // reset (connection closed) once ended
};

}  // namespace

// The message may be arbitrary text, such as libcurl's; building it as JSON takes care of quoting.
std::string proxy_error_body(const std::string& message) {
    Json error = Json::object();
    error["message"] = message;
    error["type"] = "proxy_error";
    Json body = Json::object();
    body["error"] = std::move(error);
    return orvane::common::py_json_dumps(body);
}

std::string llm_pull_path(const std::string& base_path) {
    std::string path;
    // "/v1" gives "/api/pull" and "/llm/v1" gives "/llm/api/pull": the three characters of "/v1"
    // are cut off before the pull path is added.
    if (base_path.ends_with("/v1")) {
        const std::string rest = base_path.substr(0, base_path.size() - 3);
        path = rest.empty() ? "/api/pull" : rest + "/api/pull";
    } else if (base_path.ends_with("/api")) {
        // The base already ends in the API root, so "/llm/api" gives "/llm/api/pull" without a
        // second "/api".
        path = base_path + "/pull";
    } else {
        path = llm_resolve_path(base_path, "/api/pull");
    }
    // The result is sent verbatim as the request target, which has to start with a slash.
    if (!path.starts_with('/')) path.insert(path.begin(), '/');
    return path;
}

Response chat_completions_proxy(const LlmSettings& settings, const Request& request) {
    // Outside the try block, so an exception from reading the body leaves this handler instead of
    // becoming a 502 reply.
    const ChatBody body = read_chat_body(request.body);

    std::string model;
    try {
        // Inside the try block, so a body such as [1, 2] is answered with status 502 and a message
        // that names an array, before the upstream is asked for its models.
        require_object(body.kind);
        model = resolve_llm_model(settings, body.model);
    } catch (const std::exception& e) {
        logger()->error("LLM model resolution failed: {}", e.what());
        return proxy_error(e.what());
    }
    const bool stream = body.stream;
    const std::string authorization = request.header("authorization").value_or("");

    UpstreamCall call;
    call.parts = llm_connection_parts(settings.base_url);
    call.method = "POST";
    call.target = llm_resolve_path(call.parts.base_path, "/v1/chat/completions");
    // Built from the raw request text together with what was read from it, so `body` must stem
    // from this same request.
    call.body = forwarded_chat_body(request.body, body, model);
    call.headers.emplace_back("Content-Type", "application/json");
    // The client's own credentials are passed on; without them the header is left out rather than
    // sent empty.
    if (!authorization.empty()) call.headers.emplace_back("Authorization", authorization);
    if (stream) call.headers.emplace_back("Accept", "text/event-stream");
    // The size setting's name keeps its default here, so an oversized answer is reported with
    // LLM_PROXY_MAX_BODY_MB.
    const UpstreamLimits limits{settings.exchange_timeout, settings.max_body_bytes, settings.ca_file, settings.exchange_total};

    logger()->debug("LLM proxy -> {}{} (stream={}, model={})", llm_url_for_log(settings.base_url), call.target,
                    stream ? "True" : "False", model);

    if (stream) {
        // Held by shared_ptr because the producer owns its connection and cannot be copied; copies
        // of the lambda then step the same stream.
        auto producer = std::make_shared<ChatStreamProducer>(std::move(call), limits);
        Response response;
        // Set before any connection exists. An upstream error status is not seen on this path; its
        // body is passed on as stream content.
        response.status = 200;
        response.content_type = "text/event-stream; charset=utf-8";
        response.stream = [producer] { return producer->next(); };
        return response;
    }
    try {
        UpstreamReply reply = upstream_exchange(call, limits);
        // The upstream's status goes back unchanged, errors included, but the content type is
        // application/json whatever the upstream declared.
        return json_bytes(reply.status, std::move(reply.body));
    } catch (const std::exception& e) {
        logger()->error("LLM proxy error: {}", e.what());
        return proxy_error(e.what());
    }
}

Response pull_llm_model(const LlmSettings& settings, const Request& request) {
    // Text that is not JSON becomes an empty object here and so ends as "Missing model", whereas
    // valid JSON that is no object throws in member_of().
    const Json payload = parse_payload(request.body);
    // A body that is no object is a client's fault the route does not word:
    // it ends as the server's generic failure.
    const Json& value = member_of(payload, "model");
    // A number is accepted as a model name in its text form; a name of only spaces is stripped to
    // nothing and refused below.
    const std::string model = json_truthy(value) ? orvane::common::py_strip(json_text_form(value)) : std::string();
    if (model.empty()) throw HttpError(400, "Missing model");

    UpstreamCall call;
    call.parts = llm_connection_parts(settings.base_url);
    call.method = "POST";
    call.target = llm_pull_path(call.parts.base_path);
    Json body = Json::object();
    body["model"] = model;
    // Asks for one final answer instead of progress messages, which fits an exchange that is read
    // whole.
    body["stream"] = false;
    call.body = orvane::common::py_json_dumps(body);
    call.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};

    try {
        UpstreamReply reply =
            upstream_exchange(call, UpstreamLimits{settings.exchange_timeout, settings.max_body_bytes, settings.ca_file,
                                                   settings.pull_total});
        return json_bytes(reply.status, std::move(reply.body));
    } catch (const std::exception& e) {
        logger()->error("LLM model pull proxy error: {}", e.what());
        return proxy_error(e.what());
    }
}

}  // namespace orvane::speech_server
