#pragma once
// Where the whisper model files and the whisper-server program live, and which
// models are present.
#include "speech_server/config.h"
#include "speech_server/download.h"
#include "speech_server/json_body.h"

#include <filesystem>

namespace orvane::speech_server {

// These three only join paths; they touch nothing.
std::filesystem::path model_path(const ServerConfig& config);          // MODEL_CACHE_DIR / MODEL_FILE_NAME
std::filesystem::path vad_model_path(const ServerConfig& config);      // MODEL_CACHE_DIR / "whisper-vad" / VAD_MODEL_FILE
std::filesystem::path whisper_binary_path(const ServerConfig& config); // BIN_DIR / WHISPER_SERVER_BINARY_NAME

// Return the model's path at once when anything is there; otherwise download
// it (MODEL_DOWNLOAD_URL, checked against WHISPER_MODEL_SHA256 when that is
// set; VAD_MODEL_URL into the "whisper-vad" folder). A failed download leaves
// no file and throws its error ("Download unvollständig: <file>", ...).
std::filesystem::path ensure_model_file(const ServerConfig& config, const DownloadContext& context);
std::filesystem::path ensure_vad_model_file(const ServerConfig& config, const DownloadContext& context);

// One record {"id", "object": "model", "owned_by": "quorvel-realtime", "file"}
// per entry of MODEL_CACHE_DIR (not its sub-folders) named "ggml-*.bin",
// sorted by name. The id is the catalogue's for a known file, else the name
// without ".bin" and without "ggml-". A missing or unreadable folder gives [].
Json list_downloaded_models(const ServerConfig& config);

}  // namespace orvane::speech_server
