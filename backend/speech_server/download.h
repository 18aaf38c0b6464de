#pragma once
// The speech server's downloads go through the backend's shared HTTP client.
#include "net/http_download.h"

#include <atomic>
#include <chrono>

namespace orvane::speech_server {

using orvane::net::download_file;
using orvane::net::DownloadError;
using orvane::net::DownloadOptions;
using orvane::net::fetch_text;
using orvane::net::parse_sha256;

// Time limits and the shut-down flag of the whisper downloads and the
// release lookup.
struct DownloadContext {
    std::chrono::milliseconds operation_timeout{std::chrono::seconds(120)};
    // The release record is small: the whole request gets this long.
    std::chrono::milliseconds release_lookup_timeout{std::chrono::seconds(30)};
    const std::atomic<bool>* cancel = nullptr;
};

}  // namespace orvane::speech_server
