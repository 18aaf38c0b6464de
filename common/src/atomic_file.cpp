#include "orvane/common/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>
#include <system_error>

namespace orvane::common {
namespace {

[[noreturn]] void fail(int err, const std::string& what, const std::filesystem::path& p) {
    throw std::system_error(err, std::generic_category(), what + " " + p.string());
}

// Creates a new hidden file beside `target`. It is opened with mode 0644 so
// that the kernel applies the umask (and a folder's default ACL): reading the
// umask would mean clearing it for a moment, which hands files that other
// threads create in that moment world-writable permissions.
int create_temporary(const std::filesystem::path& dir, const std::filesystem::path& target,
                     std::filesystem::path& tmp) {
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::mt19937_64 rng{std::random_device{}()};
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string suffix(10, ' ');
        for (char& c : suffix) c = kChars[rng() % (sizeof kChars - 1)];
        tmp = dir / ("." + target.filename().string() + ".tmp" + suffix);
        const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

}  // namespace

StagedFile::StagedFile(const std::filesystem::path& target, std::string_view content, bool owner_only)
    : target_(target), dir_(target.has_parent_path() ? target.parent_path() : std::filesystem::path(".")) {
    const int fd = create_temporary(dir_, target_, tmp_);
    if (fd < 0) fail(errno, "cannot create a temporary file for", target_);
    auto cleanup = [&](int err, const char* what) {
        ::close(fd);
        ::unlink(tmp_.c_str());
        fail(err, what, target_);
    };

    struct stat st {};
    if (owner_only) {
        if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) cleanup(errno, "cannot set permissions of");
    } else if (::stat(target_.c_str(), &st) == 0 && ::fchmod(fd, st.st_mode & 07777) != 0) {
        cleanup(errno, "cannot set permissions of");
    }

    const char* data = content.data();
    size_t left = content.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            cleanup(errno, "cannot write");
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) cleanup(errno, "cannot flush");
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmp_.c_str());
        fail(err, "cannot close", target_);
    }
}

StagedFile::~StagedFile() {
    if (!published_) ::unlink(tmp_.c_str());
}

void StagedFile::publish() {
    if (::rename(tmp_.c_str(), target_.c_str()) != 0) fail(errno, "cannot replace", target_);
    published_ = true;
}

void StagedFile::sync_folder() const {
    // The rename is durable only once the folder entry is on disk.
    const int dfd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

void write_file_atomic(const std::filesystem::path& target, std::string_view content) {
    StagedFile file(target, content);
    file.publish();
    file.sync_folder();
}

void write_private_file_atomic(const std::filesystem::path& target, std::string_view content) {
    StagedFile file(target, content, /*owner_only=*/true);
    file.publish();
    file.sync_folder();
}

}  // namespace orvane::common
