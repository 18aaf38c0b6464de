#pragma once
// Uploaded bodies go to files in a private folder of the server instead of
// memory, so that the size of an upload costs disk, not resident memory.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>

namespace hubrin {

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

}  // namespace hubrin
