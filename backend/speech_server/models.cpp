#include "speech_server/models.h"

#include "speech_server/logging.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace orvane::speech_server {

fs::path model_path(const ServerConfig& config) { return config.MODEL_CACHE_DIR / config.MODEL_FILE_NAME; }

fs::path vad_model_path(const ServerConfig& config) {
    return config.MODEL_CACHE_DIR / "whisper-vad" / config.VAD_MODEL_FILE;
}

fs::path whisper_binary_path(const ServerConfig& config) { return config.BIN_DIR / config.WHISPER_SERVER_BINARY_NAME; }

namespace {

fs::path ensure_file(const ServerConfig& config, const DownloadContext& context, const fs::path& target,
                     const std::string& url, const std::optional<std::string>& sha256) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(target, ec))) return target;
    DownloadOptions options;
    options.user_agent = config.USER_AGENT;
    options.operation_timeout = context.operation_timeout;
    options.expected_sha256 = sha256;
    options.cancel = context.cancel;
    download_file(url, target, options);
    return target;
}

}  // namespace

fs::path ensure_model_file(const ServerConfig& config, const DownloadContext& context) {
    const fs::path target = model_path(config);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(target, ec))) {
        logger()->info("Downloading whisper.cpp model model={} file={}", config.MODEL_NAME, config.MODEL_FILE_NAME);
    }
    return ensure_file(config, context, target, config.MODEL_DOWNLOAD_URL, config.WHISPER_MODEL_SHA256);
}

fs::path ensure_vad_model_file(const ServerConfig& config, const DownloadContext& context) {
    const fs::path target = vad_model_path(config);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(target, ec))) {
        logger()->info("Downloading whisper.cpp VAD model file={}", config.VAD_MODEL_FILE);
    }
    return ensure_file(config, context, target, config.VAD_MODEL_URL, std::nullopt);
}

Json list_downloaded_models(const ServerConfig& config) {
    static constexpr std::string_view kPrefix = "ggml-";
    static constexpr std::string_view kSuffix = ".bin";
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(config.MODEL_CACHE_DIR, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.size() >= kPrefix.size() + kSuffix.size() && name.starts_with(kPrefix) && name.ends_with(kSuffix)) {
            names.push_back(std::move(name));
        }
    }
    // Byte order of UTF-8 is code-point order.
    std::sort(names.begin(), names.end());

    Json models = Json::array();
    for (const std::string& name : names) {
        std::string id = config.model_id_for_file(name).value_or("");
        if (id.empty()) {
            id = name.substr(0, name.size() - kSuffix.size());
            // One left-to-right pass: removing a match never forms a new one.
            for (std::size_t pos = 0; (pos = id.find(kPrefix, pos)) != std::string::npos;) id.erase(pos, kPrefix.size());
        }
        Json record = Json::object();
        record["id"] = id;
        record["object"] = "model";
        record["owned_by"] = "quorvel-realtime";
        record["file"] = name;
        models.push_back(std::move(record));
    }
    return models;
}

}  // namespace orvane::speech_server
