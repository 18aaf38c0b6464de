#pragma once
// The speech server's whole configuration: environment variables with
// built-in defaults, read once when the server is built and never again.
#include "speech_server/http/server_options.h"
#include "speech_server/json_body.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane::speech_server {

// Looks up one environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
// The process's own environment.
EnvLookup process_environment();

// A setting that cannot be read: start-up stops with this message.
class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ModelDefinition {
    std::string file_name;
    std::string download_url;
};

// Field names are those of the settings the rest of the server reads.
struct ServerConfig {
    std::string LOG_LEVEL;
    std::string USER_AGENT;
    std::string WHISPER_CPP_REPO;
    std::optional<std::string> WHISPER_CPP_VERSION;
    std::string WHISPER_SERVER_DEFAULT_BINARY;
    std::string WHISPER_SERVER_ASSET;
    std::string WHISPER_SERVER_ARCHIVE_BINARY;
    std::string WHISPER_SERVER_BINARY_NAME;
    std::optional<std::string> WHISPER_SERVER_BINARY_URL;
    std::string WHISPER_SERVER_HOST;
    std::int64_t WHISPER_SERVER_PORT = 0;
    std::int64_t WHISPER_SERVER_STARTUP_TIMEOUT_S = 0;
    std::int64_t WHISPER_SERVER_REQUEST_TIMEOUT_S = 0;
    // A restart of a whisper server that answers, for other VAD settings,
    // begins no sooner than this after the previous start ended (0 to 3600).
    std::int64_t WHISPER_RESTART_INTERVAL_S = 5;
    std::string WHISPER_SERVER_THREADS;
    std::string MODEL_NAME;
    std::string DEFAULT_LANGUAGE;
    std::string DEFAULT_MODEL_CACHE;
    std::string DEFAULT_BIN_DIR;
    std::filesystem::path MODEL_CACHE_DIR;
    std::filesystem::path BIN_DIR;
    bool VAD_FILTER = true;
    std::string VAD_MODEL_FILE;
    std::string VAD_MODEL_URL;
    // Catalogue id → definition, in catalogue order.
    std::vector<std::pair<std::string, ModelDefinition>> MODEL_CATALOG;
    // Catalogue file name → id (the later id wins for a shared file).
    std::vector<std::pair<std::string, std::string>> MODEL_FILE_TO_ID;
    ModelDefinition MODEL_DEF;
    std::string MODEL_FILE_NAME;
    std::string MODEL_DOWNLOAD_URL;
    // "enabled", "threshold", "minSpeechDurationMs", "minSilenceDurationMs",
    // "maxSpeechDurationS", "speechPadMs", "samplesOverlap": as read, unclamped.
    Json DEFAULT_ENGINE_VAD_CONFIG;
    // The same values under the realtime endpoint's turn-detection keys.
    Json DEFAULT_REALTIME_TURN_DETECTION;
    double DEFAULT_NOISE_FLOOR = 0.0015;
    std::int64_t REALTIME_PARTIAL_INTERVAL_MS = 0;
    std::int64_t REALTIME_PARTIAL_MIN_AUDIO_MS = 0;
    // The most audio a realtime session buffers for one transcript (1 to
    // 3600 s): with turn detection off it grows until the client commits, so
    // past this the buffer is dropped with an error event.
    std::int64_t REALTIME_MAX_BUFFER_SECONDS = 120;
    std::string LLM_BASE_URL;
    std::string LLM_MODEL;
    // Largest upstream body the language-model proxy holds whole, in MiB
    // (1 to 4096); a longer one is refused rather than held in memory.
    std::int64_t LLM_PROXY_MAX_BODY_MB = 64;
    // The longest an upload's conversion to WAV may run before ffmpeg is
    // killed and the request fails.
    std::int64_t FFMPEG_TIMEOUT_SECONDS = 300;
    // What an upload's conversion may make of it: WAV headers declaring a
    // lower sample rate are refused, and the converted WAV is bounded at
    // ratio × upload + extra (within the upload limit).
    std::int64_t UPLOAD_MIN_SAMPLE_RATE_HZ = 4000;
    std::int64_t UPLOAD_WAV_MAX_RATIO = 64;
    std::int64_t UPLOAD_WAV_EXTRA_MB = 16;
    // OpenSSL's own override of the trust store. libcurl pins the system bundle,
    // so the upstream client passes this on explicitly; empty: the system's.
    std::string SSL_CERT_FILE;
    // May be empty; the cross-origin policy then allows every origin.
    std::vector<std::string> CORS_ALLOW_ORIGINS;
    // Caps, deadlines, body limits and thread counts of the HTTP server
    // (the HTTP_* settings).
    HttpServerOptions HTTP;

    // Where the whisper programs and models come from, and the digests that
    // pin them. The releases API root (before "/repos") and the model hub's
    // base address have no trailing "/".
    std::string WHISPER_RELEASE_API_URL;
    std::string MODEL_HUB_URL;  // HF_ENDPOINT
    // Lower-case hex; the archive at WHISPER_SERVER_BINARY_URL needs one.
    std::optional<std::string> WHISPER_SERVER_BINARY_SHA256;
    std::optional<std::string> WHISPER_MODEL_SHA256;

    // The catalogue id of a model file name, if the catalogue knows the file.
    std::optional<std::string> model_id_for_file(const std::string& file_name) const;
};

// Reads every setting once, in a fixed order. Throws ConfigError naming the
// variable when a number is empty, malformed or out of its range, or
// LOG_LEVEL names no level.
ServerConfig load_server_config(const EnvLookup& env = process_environment());

// Creates BIN_DIR, then MODEL_CACHE_DIR, with missing parents; an existing
// folder is fine. Throws ConfigError when one cannot be created.
void create_server_folders(const ServerConfig& config);

}  // namespace orvane::speech_server
