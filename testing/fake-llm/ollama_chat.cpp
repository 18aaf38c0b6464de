#include "ollama_chat.h"

#include <stdexcept>

namespace fake_llm {
namespace {

constexpr const char* kCreatedAt = "2026-01-01T00:00:00.000000Z";

bool wants_stream(const Json& request) {
    if (!request.is_object() || !request.contains("stream")) return true;  // Ollama streams by default
    const Json& s = request["stream"];
    return !(s.is_boolean() && !s.get<bool>()) && !s.is_null();
}

std::string from_hex(const std::string& hex) {
    if (hex.size() % 2 != 0) throw std::runtime_error("raw_hex needs an even number of digits");
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

Json chunk(const std::string& model, const Json& message, bool done) {
    return Json{{"model", model}, {"created_at", kCreatedAt}, {"message", message}, {"done", done}};
}

Json default_metrics() {
    return Json{{"done_reason", "stop"},      {"total_duration", 0},     {"load_duration", 0},
                {"prompt_eval_count", 0},     {"prompt_eval_duration", 0}, {"eval_count", 0},
                {"eval_duration", 0}};
}

}  // namespace

ChatReply ollama_chat_reply(const Json& spec, const std::string& request_body) {
    if (!spec.is_object()) throw std::runtime_error("ollama_chat must be an object");
    const Json request = Json::parse(request_body, nullptr, false);
    std::string model = spec.value("model", std::string("fake-model"));
    if (request.is_object() && request.contains("model") && request["model"].is_string()) model = request["model"];
    const std::chrono::milliseconds default_pause(spec.value("pause_ms", 0));
    const Json steps = spec.value("steps", Json::array());
    Json metrics = default_metrics();
    bool final_chunk = true;
    if (auto d = spec.find("done"); d != spec.end()) {
        if (d->is_boolean() && !d->get<bool>()) final_chunk = false;
        else if (d->is_object()) metrics.update(*d);
    }

    ChatReply reply;
    if (!wants_stream(request)) {
        std::string content;
        Json tool_calls = Json::array();
        for (const Json& step : steps) {
            if (step.is_string()) content += step.get<std::string>();
            else if (step.is_object()) {
                content += step.value("content", std::string());
                if (step.contains("tool_calls")) tool_calls = step["tool_calls"];
            }
        }
        Json message = {{"role", "assistant"}, {"content", content}};
        if (!tool_calls.empty()) message["tool_calls"] = tool_calls;
        Json body = chunk(model, message, true);
        body.update(metrics);
        reply.body = body.dump();
        return reply;
    }

    for (const Json& step : steps) {
        TimedChunk c;
        c.pause = default_pause;
        if (step.is_string()) {
            c.bytes = chunk(model, {{"role", "assistant"}, {"content", step}}, false).dump() + "\n";
            reply.chunks.push_back(std::move(c));
            continue;
        }
        if (!step.is_object()) throw std::runtime_error("a step is a text or an object: " + step.dump());
        if (step.contains("pause_ms")) c.pause = std::chrono::milliseconds(step["pause_ms"].get<int>());
        if (step.value("stall", false) || step.value("cut", false)) {
            reply.ending = step.value("stall", false) ? Ending::hang : Ending::cut;
            if (c.pause.count() > 0) reply.chunks.push_back({c.pause, {}});
            return reply;
        }
        if (step.contains("raw")) c.bytes = step["raw"].get<std::string>() + "\n";
        else if (step.contains("raw_hex")) c.bytes = from_hex(step["raw_hex"].get<std::string>()) + "\n";
        else if (step.value("blank", false)) c.bytes = "\n";
        else {
            Json message = {{"role", "assistant"}, {"content", step.value("content", std::string())}};
            if (step.contains("tool_calls")) message["tool_calls"] = step["tool_calls"];
            c.bytes = chunk(model, message, false).dump() + "\n";
        }
        reply.chunks.push_back(std::move(c));
    }
    if (final_chunk) {
        Json last = chunk(model, {{"role", "assistant"}, {"content", ""}}, true);
        last.update(metrics);
        reply.chunks.push_back({default_pause, last.dump() + "\n"});
    }
    return reply;
}

}  // namespace fake_llm
