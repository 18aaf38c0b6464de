#include "orvane/common/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace orvane::common {
namespace {

[[noreturn]] void fail(int err, const std::string& what, const std::filesystem::path& p) {
    throw std::system_error(err, std::generic_category(), what + " " + p.string());
}

// The umask cannot be read without setting it; set and restore at once.
mode_t current_umask() {
    const mode_t m = ::umask(0);
    ::umask(m);
    return m;
}

}  // namespace

void write_file_atomic(const std::filesystem::path& target, std::string_view content) {
    const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    std::string tmpl = (dir / ("." + target.filename().string() + ".tmpXXXXXX")).string();
    const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) fail(errno, "cannot create a temporary file for", target);
    const std::filesystem::path tmp = tmpl;
    auto cleanup = [&](int err, const char* what) {
        ::close(fd);
        ::unlink(tmp.c_str());
        fail(err, what, target);
    };

    struct stat st {};
    const mode_t mode = ::stat(target.c_str(), &st) == 0 ? (st.st_mode & 07777) : (0644 & ~current_umask());
    if (::fchmod(fd, mode) != 0) cleanup(errno, "cannot set permissions of");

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
        ::unlink(tmp.c_str());
        fail(err, "cannot close", target);
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        fail(err, "cannot replace", target);
    }
    // The rename is durable only once the folder entry is on disk.
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

}  // namespace orvane::common
