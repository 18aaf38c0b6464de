#pragma once
// Every file the system writes goes through a temporary name in the same
// folder and a rename, so that a reader (or a crash) never sees half a file.
#include <filesystem>
#include <string_view>

namespace orvane::common {

// Writes `content` to `target`: a hidden temporary file beside it, flushed to
// disk, renamed over `target`, and the folder synced. The target's folder must
// exist. On failure the temporary file is removed, the old target is left as it
// was, and std::system_error is thrown (its what() names the path).
// An existing target's permission bits are kept; a new file gets 0644 & ~umask.
void write_file_atomic(const std::filesystem::path& target, std::string_view content);

// The same for a file that may hold a secret: the temporary file gets mode
// 0600 before a byte is written, so the target is never readable by others,
// not even for a moment, whatever mode an older target had.
void write_private_file_atomic(const std::filesystem::path& target, std::string_view content);

}  // namespace orvane::common
