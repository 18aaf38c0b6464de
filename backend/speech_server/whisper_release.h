#pragma once
// The whisper-server program: where its release archive is, and its
// installation into BIN_DIR. A downloaded program is installed only after the
// archive's SHA-256 matched the digest the release lists for the asset or the
// one pinned by WHISPER_SERVER_BINARY_SHA256.
#include "speech_server/config.h"
#include "speech_server/download.h"
#include "speech_server/json_body.h"

#include <filesystem>
#include <optional>
#include <string>

namespace orvane::speech_server {

// The release record from <WHISPER_RELEASE_API_URL>/repos/<WHISPER_CPP_REPO>/
// releases/tags/<WHISPER_CPP_VERSION>, or .../releases/latest without a version.
Json fetch_release_metadata(const ServerConfig& config, const DownloadContext& context);

struct ServerArchiveSource {
    std::string url;
    std::string sha256;  // lower-case hex
};

// WHISPER_SERVER_BINARY_URL with WHISPER_SERVER_BINARY_SHA256 when the URL is
// set (no lookup); otherwise the first asset named WHISPER_SERVER_ASSET with a
// "browser_download_url", and its "digest" ("sha256:<hex>") unless a digest
// is pinned. Throws "Could not find asset <asset> in whisper.cpp release"
// (followed by how to supply the program on Linux) or a German error when no
// digest is known.
ServerArchiveSource resolve_whisper_server_download(const ServerConfig& config, const DownloadContext& context);

// The kind of the error when the program is not in BIN_DIR and could not be
// fetched either.
inline constexpr const char* kWhisperProgramMissing = "WhisperProgramMissing";

// Returns whisper_binary_path() at once when anything is there. Otherwise
// downloads the archive into a temporary folder, verifies it, and installs the
// first entry whose last path component is WHISPER_SERVER_ARCHIVE_BINARY under
// a temporary name, made executable (0755) and renamed, so a half-written
// program never counts as installed. When that fails, the NamedError of kind
// kWhisperProgramMissing first says that the program is missing and where it
// goes, then why the download failed (that error's own text, with its hints).
std::filesystem::path ensure_whisper_server_binary(const ServerConfig& config, const DownloadContext& context);

// Copies the first entry of the zip archive at `archive` whose final path
// component is `member_name` to `destination` (atomically, mode 0755). An
// entry with an absolute path, a ".." component, or that is a link or no
// regular file is refused. Throws "Archive did not contain <name>: ['a', 'b']"
// when no entry matches.
void install_archive_member(const std::filesystem::path& archive, const std::string& member_name,
                            const std::filesystem::path& destination);

}  // namespace orvane::speech_server
