#include "port_lease.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "errors.h"
#include "orvane/common/unique_fd.h"

namespace fs = std::filesystem;

namespace orvane::bootstrap {
namespace {

constexpr const char* kFolderName = "Orvane-whisper";

std::string refusal_message(LeaseRefusal refusal, int port) {
    const std::string p = std::to_string(port);
    if (refusal == LeaseRefusal::lease_taken) {
        return "Whisper-Port " + p + " wird bereits von einem anderen Backend verwendet.";
    }
    return "Whisper-Port " + p +
           " ist bereits belegt. Den bestehenden Server zuerst beenden oder einen anderen internen Port konfigurieren.";
}

using Fd = orvane::common::UniqueFd;

std::string absolute_env(const char* name) {
    const char* v = std::getenv(name);
    return (v && v[0] == '/') ? std::string(v) : std::string();
}

// Makes `path` a folder if missing and opens it without following a link.
Fd open_folder(const fs::path& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) throw_os_error("cannot create " + path.string());
    Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) throw_os_error("cannot open folder " + path.string());
    return Fd(dir.release());
}

// The shared temporary folder is writable by everyone: the fallback folder in
// it must be this user's own and closed to others, or another user could
// hold or swap the lock files.
void require_private(const Fd& dir, const fs::path& path) {
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0) throw_os_error("cannot inspect " + path.string());
    if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        throw_os_error(EPERM, "lock folder " + path.string() + " is not a private folder of this user");
    }
}

fs::path runtime_base() {
    if (std::string runtime = absolute_env("XDG_RUNTIME_DIR"); !runtime.empty()) return runtime;
    std::string tmp = absolute_env("TMPDIR");
    if (tmp.empty()) tmp = "/tmp";
    const fs::path base = fs::path(tmp) / ("orvane-whisper-" + std::to_string(::geteuid()));
    const Fd dir = open_folder(base);
    require_private(dir, base);
    return base;
}

}  // namespace

PortLease& PortLease::operator=(PortLease&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

void PortLease::close() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

PortLeaseError::PortLeaseError(LeaseRefusal refusal, int port, std::error_code cause)
    : std::runtime_error(refusal_message(refusal, port)), refusal_(refusal), cause_(cause) {}

fs::path whisper_lock_folder() {
    const fs::path folder = runtime_base() / kFolderName;
    open_folder(folder);
    return folder;
}

PortLease acquire_whisper_port(int port) {
    if (port < 0 || port > 65535) throw ValueError("port out of range: " + std::to_string(port));

    const fs::path folder_path = runtime_base() / kFolderName;
    const Fd folder = open_folder(folder_path);
    const std::string name = std::to_string(port) + ".lock";
    // Opened for reading and appending: created when missing, never truncated,
    // nothing written. A link in place of the file is refused.
    Fd file(::openat(folder.get(), name.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() < 0) throw_os_error("cannot open " + (folder_path / name).string());

    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
        throw PortLeaseError(LeaseRefusal::lease_taken, port, std::error_code(errno, std::generic_category()));
    }

    // Tells another backend apart from some other program on the port. The
    // probe may share the port with connections of an ended whisper server
    // that the kernel still keeps in TIME_WAIT (the server itself binds with
    // SO_REUSEADDR too); only a listener, or a socket bound without the
    // option, makes the port taken.
    {
        const Fd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (probe.get() < 0) {
            throw PortLeaseError(LeaseRefusal::port_busy, port, std::error_code(errno, std::generic_category()));
        }
        const int on = 1;
        if (::setsockopt(probe.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
            throw PortLeaseError(LeaseRefusal::port_busy, port, std::error_code(errno, std::generic_category()));
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
            throw PortLeaseError(LeaseRefusal::port_busy, port, std::error_code(errno, std::generic_category()));
        }
    }
    return PortLease(file.release());
}

}  // namespace orvane::bootstrap
