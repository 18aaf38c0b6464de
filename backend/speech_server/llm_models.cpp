/*
 * Reads the upstream's model list and picks the model name for a chat request. fetch_llm_models()
 * tries two paths through llm_request() and brings either answer into one shape with
 * normalize_llm_model_list(). resolve_llm_model() checks the requested and then the configured
 * name against those ids, while llm_model_list_reply() wraps the same entries for clients. Nothing
 * is cached, so each resolution or listing asks the upstream again.
 */
#include "speech_server/llm_models.h"

#include "speech_server/clamp.h"
#include "speech_server/logging.h"
#include "orvane/common/json_limits.h"
#include "orvane/common/unicode_text.h"

#include <algorithm>
#include <stdexcept>

namespace orvane::speech_server {
namespace {

// The order of assignment is the order of the keys in the reply.
Json model_entry(std::string id, Json owner) {
    Json entry = Json::object();
    entry["id"] = std::move(id);
    entry["object"] = "model";
    entry["owned_by"] = std::move(owner);
    return entry;
}

// The text of a member that counts as false when missing or false-like.
std::string member_text(const Json& object, const char* key) {
    // An id given as a number is accepted and turned into text, so 7 becomes "7"; null or an empty
    // string reads the same as a missing member.
    auto it = object.find(key);
    if (it == object.end() || !json_truthy(*it)) return {};
    return json_text_form(*it);
}

// Python's type names, for error messages. Signed and unsigned integers both end in the default
// branch.
const char* json_kind(const Json& value) {
    switch (value.type()) {
        case Json::value_t::array: return "list";
        case Json::value_t::string: return "str";
        case Json::value_t::boolean: return "bool";
        case Json::value_t::null: return "NoneType";
        case Json::value_t::number_float: return "float";
        case Json::value_t::object: return "dict";
        default: return "int";
    }
}

}  // namespace

UpstreamReply llm_request(const LlmSettings& settings, const std::string& path, const std::string& method,
                          std::optional<std::string> body, std::vector<std::pair<std::string, std::string>> headers) {
    UpstreamCall call;
    call.parts = llm_connection_parts(settings.base_url);
    call.method = method;
    call.target = llm_resolve_path(call.parts.base_path, path);
    call.body = std::move(body);
    call.headers = std::move(headers);
    // The smaller cap applies, and the setting is named only when it is the one that binds. With a
    // setting of 64 MB and a list cap of 8 MB, the limit is 8 MB and the error message names no
    // setting.
    const bool setting_bounds = settings.max_body_bytes <= settings.max_list_bytes;
    return upstream_exchange(call, UpstreamLimits{settings.list_timeout, std::min(settings.max_body_bytes, settings.max_list_bytes),
                                                  settings.ca_file, settings.list_total,
                                                  setting_bounds ? "LLM_PROXY_MAX_BODY_MB" : nullptr});
}

Json normalize_llm_model_list(const Json& payload) {
    if (!payload.is_object()) {
        throw std::invalid_argument(std::string("The model list is a ") + json_kind(payload) + ", not an object");
    }
    Json models = Json::array();
    // A "data" array decides the result even when it yields no entries; "models" is read only when
    // "data" is missing or not an array.
    if (auto data = payload.find("data"); data != payload.end() && data->is_array()) {
        for (const Json& item : *data) {
            if (!item.is_object()) continue;
            std::string id = orvane::common::py_strip(member_text(item, "id"));
            if (id.empty()) continue;
            auto owner = item.find("owned_by");
            // A truthy owner is copied with whatever JSON type it has; otherwise the default
            // stands in.
            models.push_back(model_entry(std::move(id), owner != item.end() && json_truthy(*owner) ? *owner : Json(kLlmDefaultOwner)));
        }
        return models;
    }
    if (auto tags = payload.find("models"); tags != payload.end() && tags->is_array()) {
        for (const Json& item : *tags) {
            if (!item.is_object()) continue;
            std::string name = member_text(item, "model");
            if (name.empty()) name = member_text(item, "name");
            // Stripping comes after the choice between "model" and "name", so "name" is used only
            // when "model" is missing or false-like.
            name = orvane::common::py_strip(name);
            if (name.empty()) continue;
            models.push_back(model_entry(std::move(name), kLlmDefaultOwner));
        }
    }
    return models;
}

Json fetch_llm_models(const LlmSettings& settings) {
    for (const char* path : {"/v1/models", "/api/tags"}) {
        // The try block sits inside the loop, so a refused connection, a time-out or bad JSON on
        // the first path still leaves the second to be tried.
        try {
            const UpstreamReply reply = llm_request(settings, path, "GET");
            if (reply.status != 200) continue;
            // The parser rejects invalid UTF-8, so bad bytes are replaced first; one broken name
            // does not cost the whole list.
            const std::string text = orvane::common::utf8_replace_invalid(reply.body);
            // An empty body counts as an empty object, giving no models instead of a parse error.
            const Json payload = text.empty() ? Json::object() : orvane::common::parse_json<Json>(text);
            Json models = normalize_llm_model_list(payload);
            if (!models.empty()) return models;
        } catch (const std::exception& e) {
            logger()->debug("Failed to load LLM models from {}: {}", path, e.what());
        }
    }
    return Json::array();
}

std::string normalize_requested_model_alias(const std::string& requested, const std::vector<std::string>& available_ids) {
    std::string normalized = orvane::common::py_strip(requested);
    // Only the whole name matches: " Quen " is repaired, "quen2" is returned as it is. If no id
    // contains "qwen", the misspelt name itself comes back, stripped.
    if (normalized.empty() || orvane::common::py_lower(normalized) != "quen") return normalized;
    for (const std::string& id : available_ids) {
        if (orvane::common::py_lower(id).find("qwen") != std::string::npos) return id;
    }
    return normalized;
}

std::string resolve_llm_model(const LlmSettings& settings, const Json& requested_value) {
    std::string requested;
    if (json_truthy(requested_value)) {
        // Thrown before the list is fetched, so a wrongly typed value costs no upstream request.
        if (!requested_value.is_string()) {
            throw std::invalid_argument(std::string("The model must be text, not ") + json_kind(requested_value));
        }
        requested = orvane::common::py_strip(requested_value.get<std::string>());
    }

    const Json available = fetch_llm_models(settings);
    std::vector<std::string> ids;
    // Indexing is valid because model_entry() gives each entry a string "id".
    for (const Json& m : available) ids.push_back(m["id"].get<std::string>());
    // An empty list cannot rule a name out, so any name then passes.
    const auto usable = [&ids](const std::string& name) {
        return ids.empty() || std::find(ids.begin(), ids.end(), name) != ids.end();
    };

    // "default" and the two whisper names count as no choice. A name the upstream does not list is
    // no error but falls through: with ids a and b, a request for c and b configured, the result
    // is b; with c configured as well, it is a, the first id.
    if (!requested.empty() && requested != "default" && requested != settings.whisper_model_name &&
        requested != settings.whisper_model_file) {
        std::string candidate = normalize_requested_model_alias(requested, ids);
        if (usable(candidate)) return candidate;
    }
    if (const std::string configured = orvane::common::py_strip(settings.configured_model); !configured.empty()) {
        std::string candidate = normalize_requested_model_alias(configured, ids);
        if (usable(candidate)) return candidate;
    }
    if (!ids.empty()) return ids.front();
    throw NoLlmModelError();
}

Json llm_model_list_reply(const LlmSettings& settings) {
    Json models = fetch_llm_models(settings);
    if (models.empty() && !settings.configured_model.empty()) {
        models.push_back(model_entry(settings.configured_model, kLlmDefaultOwner));
    }
    Json reply = Json::object();
    reply["object"] = "list";
    reply["data"] = std::move(models);
    return reply;
}

}  // namespace orvane::speech_server
