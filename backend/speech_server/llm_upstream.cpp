#include "speech_server/llm_upstream.h"

#include "orvane/common/unicode_text.h"

#include <algorithm>

namespace orvane::speech_server {
namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_scheme_char(char c) {
    return is_ascii_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

struct SplitUrl {
    std::string scheme;     // lower-cased
    std::string authority;  // empty when the URL has none
    std::string path;
};

// Generic URL syntax: a scheme only when the text before the first ':' is one
// (a letter, then letters, digits, '+', '-', '.').
SplitUrl split_url(std::string_view url) {
    SplitUrl out;
    if (const auto colon = url.find(':'); colon != std::string_view::npos && colon > 0 && is_ascii_alpha(url[0]) &&
                                          std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(colon), is_scheme_char)) {
        out.scheme = ascii_lower(url.substr(0, colon));
        url.remove_prefix(colon + 1);
    }
    if (url.starts_with("//")) {
        url.remove_prefix(2);
        const auto end = url.find_first_of("/?#");
        out.authority = std::string(url.substr(0, end));
        url.remove_prefix(end == std::string_view::npos ? url.size() : end);
    }
    out.path = std::string(url.substr(0, url.find_first_of("?#")));
    return out;
}

}  // namespace

LlmSettings LlmSettings::from_config(const ServerConfig& config) {
    LlmSettings s;
    s.base_url = config.LLM_BASE_URL;
    s.configured_model = config.LLM_MODEL;
    s.whisper_model_name = config.MODEL_NAME;
    s.whisper_model_file = config.MODEL_FILE_NAME;
    s.max_body_bytes = static_cast<std::size_t>(config.LLM_PROXY_MAX_BODY_MB) * 1024 * 1024;
    s.ca_file = config.SSL_CERT_FILE;
    return s;
}

LlmConnectionParts llm_connection_parts(std::string_view base_url) {
    const SplitUrl url = split_url(base_url);
    LlmConnectionParts parts;
    parts.use_https = url.scheme == "https";

    // Host and port: after the last '@'; a bracketed IPv6 literal keeps its colons.
    std::string_view hostinfo = url.authority;
    if (const auto at = hostinfo.rfind('@'); at != std::string_view::npos) hostinfo.remove_prefix(at + 1);
    std::string_view host, port_text;
    if (hostinfo.starts_with('[')) {
        const auto close = hostinfo.find(']');
        host = hostinfo.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
        if (close != std::string_view::npos) {
            const std::string_view rest = hostinfo.substr(close + 1);
            if (rest.starts_with(':')) port_text = rest.substr(1);
        }
    } else {
        const auto colon = hostinfo.find(':');
        host = hostinfo.substr(0, colon);
        if (colon != std::string_view::npos) port_text = hostinfo.substr(colon + 1);
    }
    parts.host = host.empty() ? "127.0.0.1" : ascii_lower(host);

    if (port_text.empty()) {
        parts.port = parts.use_https ? 443 : 80;
    } else {
        const bool digits = std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (!digits) throw InvalidLlmBaseUrl("Port could not be cast to integer value as '" + std::string(port_text) + "'");
        const std::string_view significant = port_text.substr(std::min(port_text.find_first_not_of('0'), port_text.size()));
        if (significant.size() > 5 || (significant.empty() ? 0 : std::stoul(std::string(significant))) > 65535) {
            throw InvalidLlmBaseUrl("Port out of range 0-65535");
        }
        parts.port = static_cast<std::uint16_t>(significant.empty() ? 0 : std::stoul(std::string(significant)));
    }

    std::string base = orvane::common::py_strip(url.path);
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (!base.empty() && base.front() != '/') base.insert(base.begin(), '/');
    parts.base_path = std::move(base);
    return parts;
}

std::string llm_resolve_path(std::string_view base_path, std::string_view path) {
    std::string normalized_path = path.starts_with('/') ? std::string(path) : "/" + std::string(path);
    std::string_view base = base_path;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    if (base.empty()) return normalized_path;
    if (normalized_path == base ||
        (normalized_path.starts_with(base) && normalized_path.size() > base.size() && normalized_path[base.size()] == '/')) {
        return normalized_path;
    }
    return std::string(base) + normalized_path;
}

std::string llm_url_for_log(std::string_view url) {
    const auto authority = url.find("//");
    if (authority == std::string_view::npos) return std::string(url);
    const auto end = url.find_first_of("/?#", authority + 2);
    const std::string_view host_part = url.substr(authority + 2, end == std::string_view::npos ? std::string_view::npos : end - authority - 2);
    const auto at = host_part.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    return std::string(url.substr(0, authority + 2)) + "***" + std::string(url.substr(authority + 2 + at));
}

std::string llm_origin(const LlmConnectionParts& parts) {
    const bool v6 = parts.host.find(':') != std::string::npos;
    return std::string(parts.use_https ? "https" : "http") + "://" + (v6 ? "[" + parts.host + "]" : parts.host) + ":" +
           std::to_string(parts.port);
}

}  // namespace orvane::speech_server
