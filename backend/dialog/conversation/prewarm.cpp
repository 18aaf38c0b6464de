/*
 * Asks the model server for a single token and turns the evaluation time in its reply into
 * seconds. prewarm_llm sends the body built by prewarm_payload, reads the reply to its end and
 * checks it step by step, so a malformed reply surfaces as an exception.
 */
#include "dialog/conversation/prewarm.h"

#include "dialog/conversation/chat_payload.h"
#include "dialog/conversation/py_repr.h"
#include "orvane/common/json_limits.h"

namespace orvane::dialog::conversation {

Json prewarm_payload(const std::string& llm_model, double llm_temperature, const Json& history) {
    Json payload = chat_payload(llm_model, llm_temperature, history, Json{{"num_predict", 1}});
    payload["stream"] = false;
    return payload;
}

double prewarm_llm(const std::string& llm_url, const std::string& llm_model, double llm_temperature, const Json& history,
                   const HttpLimits& limits, std::stop_token stop) {
    LlmConnection connection(chat_url(llm_url), chat_body(prewarm_payload(llm_model, llm_temperature, history)), limits);
    // Declared after the connection and so destroyed before it: the destructor waits for a
    // callback running on another thread, which keeps close() from reaching a dead connection.
    std::stop_callback on_stop(stop, [&connection] { connection.close(); });
    connection.open();
    const std::string body = connection.read_rest();
    const Json reply = orvane::common::parse_json_or_discarded<Json>(body);
    if (reply.is_discarded()) throw std::runtime_error("Antwort des KI-Servers ist kein JSON: " + body.substr(0, 200));
    if (!reply.is_object()) throw std::runtime_error("Antwort des KI-Servers ist kein JSON-Objekt");
    auto it = reply.find("prompt_eval_duration");
    if (it == reply.end() || !py_truthy(*it)) return 0.0;
    if (!it->is_number() && !it->is_boolean()) {
        throw std::runtime_error("prompt_eval_duration ist keine Zahl: " + py_repr(*it));
    }
    // Nanoseconds to seconds: 2500000000 gives 2.5.
    return (it->is_boolean() ? 1.0 : it->get<double>()) / 1e9;
}

}  // namespace orvane::dialog::conversation
