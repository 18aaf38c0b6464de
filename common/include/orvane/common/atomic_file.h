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

// write_file_atomic in steps, for a writer that must not hold a lock while
// the disk works: the constructor writes and flushes the temporary file,
// publish() renames it over the target (quick; call it under the lock), and
// sync_folder() makes the rename durable (after the lock). A file that is
// never published is removed when the object goes. Errors as above.
class StagedFile {
public:
    // `owner_only`: the temporary file gets mode 0600 before a byte is
    // written (write_private_file_atomic); otherwise an existing target's bits.
    StagedFile(const std::filesystem::path& target, std::string_view content, bool owner_only = false);
    ~StagedFile();
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    void publish();
    void sync_folder() const;

private:
    std::filesystem::path target_;
    std::filesystem::path dir_;
    std::filesystem::path tmp_;
    bool published_ = false;
};

}  // namespace orvane::common
