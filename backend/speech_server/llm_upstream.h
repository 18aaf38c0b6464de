#pragma once
// Where the language-model server lives: the connection parts taken from the
// configured base URL, and request paths joined under its base path.
#include "speech_server/config.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvane::speech_server {

// What the language-model routes read of the configuration, and their time
// limits (tests shorten them).
struct LlmSettings {
    std::string base_url = "http://127.0.0.1:11434";  // LLM_BASE_URL
    std::string configured_model;                      // LLM_MODEL
    std::string whisper_model_name;                    // MODEL_NAME: asks for no model in particular
    std::string whisper_model_file;                    // MODEL_FILE_NAME: likewise
    std::size_t max_body_bytes = std::size_t{64} * 1024 * 1024;  // LLM_PROXY_MAX_BODY_MB
    std::string ca_file;                               // SSL_CERT_FILE; empty: the system trust store
    std::chrono::milliseconds list_timeout{30'000};     // model-list requests
    std::chrono::milliseconds exchange_timeout{120'000};  // chat completions and pulls
    // The whole of one answer, however steadily it comes: a model list is a
    // few KB; a chat answer, whole or streamed, is done within minutes; a
    // pull answers only when its download of many GB is done.
    std::size_t max_list_bytes = std::size_t{4} << 20;
    std::chrono::milliseconds list_total{60'000};
    std::chrono::milliseconds exchange_total{1'800'000};
    std::chrono::milliseconds pull_total{43'200'000};

    static LlmSettings from_config(const ServerConfig& config);
};

struct LlmConnectionParts {
    std::string host;      // lower-cased, without user information, port or brackets
    std::uint16_t port = 80;
    bool use_https = false;
    std::string base_path; // "" or "/…" without a trailing "/"
};

// The base URL's port is not a whole number from 0 to 65535.
class InvalidLlmBaseUrl : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// Reads `base_url` with the generic URL syntax (scheme ":" ["//" authority]
// path ["?" query] ["#" fragment]); query and fragment are ignored. Without an
// authority the host is "127.0.0.1" and the rest after the scheme is the path.
LlmConnectionParts llm_connection_parts(std::string_view base_url);

// `path` under `base_path`, unless it already carries the base path.
std::string llm_resolve_path(std::string_view base_path, std::string_view path);

// `url` for a log line: user information (a name and password in the
// authority) becomes "***".
std::string llm_url_for_log(std::string_view url);

// The upstream's address as a URL prefix: "http://host:port" (IPv6 in brackets).
std::string llm_origin(const LlmConnectionParts& parts);

}  // namespace orvane::speech_server
