#pragma once
// The lease on the whisper server's internal port: an exclusive, non-blocking
// whole-file lock on "<port>.lock" in the folder "Orvane-whisper" of the
// user's runtime folder. It keeps a second backend from starting a whisper
// server on the same port. The lock belongs to the open file, so a copy of the
// descriptor inherited by the whisper child supervisor keeps it held after the
// backend itself has died.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace orvane::bootstrap {

// An open, locked lock file. Closing it (or destroying it) releases the lock
// once no inherited copy of the descriptor remains. The file is never deleted.
class PortLease {
public:
    PortLease() = default;
    explicit PortLease(int fd) : fd_(fd) {}
    ~PortLease() { close(); }
    PortLease(PortLease&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    PortLease& operator=(PortLease&& other) noexcept;
    PortLease(const PortLease&) = delete;
    PortLease& operator=(const PortLease&) = delete;

    // The descriptor to hand to the supervisor; close-on-exec in this process,
    // so only a child started with it in its kept descriptors inherits it.
    int fd() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    void close() noexcept;

private:
    int fd_ = -1;
};

// Why a lease was refused. The kind names are stable.
enum class LeaseRefusal {
    lease_taken,  // another backend (or supervisor) holds the lock
    port_busy,    // the lock was free but 127.0.0.1:<port> cannot be bound
};

class PortLeaseError : public std::runtime_error {
public:
    PortLeaseError(LeaseRefusal refusal, int port, std::error_code cause);
    LeaseRefusal refusal() const { return refusal_; }
    // The operating-system error that caused the refusal.
    std::error_code cause() const { return cause_; }

private:
    LeaseRefusal refusal_;
    std::error_code cause_;
};

// The folder that holds the lock files: $XDG_RUNTIME_DIR/Orvane-whisper, or,
// without a runtime folder, <TMPDIR or /tmp>/orvane-whisper-<uid>/Orvane-whisper
// with the middle folder private to the user. Created when missing (the runtime
// folder itself is not). A folder that is a link, or a fallback folder that is
// not the user's own with mode 0700, is an OSError.
std::filesystem::path whisper_lock_folder();

// Takes the lease for `port`: creates the folder and the lock file when
// missing, locks the file without waiting, then probe-binds 127.0.0.1:<port>
// (with SO_REUSEADDR, so that connections in TIME_WAIT do not count; no
// listen) and closes the probe. On a refusal everything taken
// is released and a PortLeaseError is thrown; errors of the folder or the file
// itself are OSErrors.
PortLease acquire_whisper_port(int port);

}  // namespace orvane::bootstrap
