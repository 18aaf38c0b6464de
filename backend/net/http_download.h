#pragma once
// The backend's outgoing HTTP: whole-file downloads that show up under their
// name only when complete and checked, and small text requests. libcurl with
// TLS verification on; only http and https, also after redirects.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane::net {

// A failed transfer: connection, time-out, error status, or cancellation.
class DownloadError : public std::runtime_error {
public:
    DownloadError(const std::string& what, long status = 0) : std::runtime_error(what), status_(status) {}
    // The HTTP status of an error reply; 0 when no reply came (connection
    // refused, time-out, cancellation).
    long status() const { return status_; }

private:
    long status_;
};

// Bounds of a download whose size nobody announced beforehand.
inline constexpr std::uint64_t kDownloadMaxBytes = std::uint64_t{16} << 30;
inline constexpr std::chrono::milliseconds kDownloadTotalTimeout = std::chrono::hours(6);
// The largest text fetch_text returns: release and hub listings are a few
// hundred KB.
inline constexpr std::size_t kFetchTextMaxBytes = std::size_t{16} << 20;

struct DownloadOptions {
    std::string user_agent;
    // Applies to connecting and to every pause in the transfer, not to the
    // whole transfer, so a slow but steady download of any size completes.
    std::chrono::milliseconds operation_timeout{std::chrono::seconds(120)};
    // When set, the file must have this SHA-256 (lower-case hex) or it is
    // thrown away before it reaches its name.
    std::optional<std::string> expected_sha256;
    // When set, the file must have this many bytes; a longer body is cut off
    // as soon as it passes the mark.
    std::optional<std::uint64_t> expected_size;
    // When set (with expected_size), the file's git blob SHA-1 (the digest of
    // "blob <size>\0" followed by the content, lower-case hex) must match.
    std::optional<std::string> expected_git_blob_sha1;
    // Set while the owner shuts down: the transfer stops with an error.
    const std::atomic<bool>* cancel = nullptr;
    // The whole download, however steadily it arrives: the largest file
    // taken when expected_size does not say (a model file is a few GB),
    // and the time from the request to the last byte.
    std::uint64_t max_bytes = kDownloadMaxBytes;
    std::chrono::milliseconds total_timeout = kDownloadTotalTimeout;
};

// GETs `url` into `destination`: parent folders are created, the body goes to
// a hidden ".<name>.XXXXXXXX.part" file beside it, and only a complete file
// (not empty, as long as its Content-Length and expected_size) whose digests
// match is renamed over `destination`. Any failure removes the temporary file
// and leaves `destination` as it was.
// Throws DownloadError, or std::runtime_error "Download unvollständig: <name>"
// for an empty or short body, "Download größer als erwartet: <name>" for one
// longer than expected_size (or max_bytes), "Download dauerte länger als
// <time>: <name>" past total_timeout, or "Prüfsumme (SHA-256) von <name> stimmt nicht
// ..." / "Prüfsumme (SHA-1) von <name> stimmt nicht ..." for a digest
// mismatch. Returns the SHA-256 of the file.
std::string download_file(const std::string& url, const std::filesystem::path& destination,
                          const DownloadOptions& options);

// GETs `url` with the given extra header lines ("Name: value") and returns
// the body; `timeout` bounds the whole request, `max_bytes` the body. Throws
// DownloadError.
std::string fetch_text(const std::string& url, const std::vector<std::string>& headers, const std::string& user_agent,
                       std::chrono::milliseconds timeout, const std::atomic<bool>* cancel = nullptr,
                       std::size_t max_bytes = kFetchTextMaxBytes);

// Lower-case hex of a SHA-256 digest text "sha256:<hex>" or "<hex>";
// nullopt when it is not 64 hex digits.
std::optional<std::string> parse_sha256(const std::string& text);

// Percent-encodes every byte outside A-Z a-z 0-9 "-._~" (and "/" when
// `keep_slash`), so a name can go into a URL path.
std::string url_path_escape(const std::string& text, bool keep_slash);

}  // namespace orvane::net
