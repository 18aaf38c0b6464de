#pragma once
// Uploaded bodies go to files in a private folder of the server instead of
// memory, so that the size of an upload costs disk, not resident memory.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

namespace orvane::speech_server {

// The name of every spool folder the server makes for itself begins so,
// followed by the owning process's id.
inline constexpr std::string_view kSpoolFolderPrefix = "hubrin-uploads-";

// Removes the folders under `parent` (the temporary folder) that a server
// of this user left behind when it ended without cleaning up (a crash, a
// kill): uploads of patients' recordings must not stay on disk. Folders of
// a process that still runs, of other users, and links are left alone.
// Returns how many were removed.
std::size_t remove_stale_spool_folders(const std::filesystem::path& parent);

// One spooled body: the file is removed when the last holder lets go.
class SpooledBody {
public:
    explicit SpooledBody(std::filesystem::path path) : path_(std::move(path)) {}
    ~SpooledBody();
    SpooledBody(const SpooledBody&) = delete;
    SpooledBody& operator=(const SpooledBody&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::uint64_t size() const { return size_; }
    void set_size(std::uint64_t size) { size_ = size; }

private:
    std::filesystem::path path_;
    std::uint64_t size_ = 0;
};

// The folder that holds the spooled bodies: mode 0700, created when the
// server is built and removed with whatever is left in it when it ends.
class SpoolFolder {
public:
    // `folder` empty: a new folder under the system's temporary folder.
    // Throws std::system_error when it cannot be created.
    explicit SpoolFolder(const std::filesystem::path& folder = {});
    ~SpoolFolder();
    SpoolFolder(const SpoolFolder&) = delete;
    SpoolFolder& operator=(const SpoolFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // A fresh name in the folder; the file itself is created by whoever writes it.
    std::shared_ptr<SpooledBody> new_body();

private:
    std::filesystem::path path_;
    bool owned_ = false;
    std::atomic<std::uint64_t> counter_{0};
};

}  // namespace orvane::speech_server
