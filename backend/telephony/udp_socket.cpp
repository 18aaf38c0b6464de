/*
 * Wraps a non-blocking IPv4 or IPv6 datagram socket whose descriptor has a single owner. Addresses
 * go in and out as numeric text and a port, converted by two helpers that bind, send, receive and
 * address lookup share; host names are not resolved. Failed system calls become std::system_error,
 * while "nothing there yet" is an ordinary empty or false result. Callers usually pair
 * wait_readable with receive, since receive itself doesn't wait.
 */
#include "telephony/udp_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

namespace orvane::telephony {
namespace {

// Reads errno, so it must be called directly after the failing call, before anything else can
// change it.
std::system_error os_error(const char* what) { return {errno, std::system_category(), what}; }

// The socket address of a numeric ip:port; family AF_UNSPEC when `ip` is none.
socklen_t make_sockaddr(const std::string& ip, int port, sockaddr_storage& out) {
    // Zeroing also clears the fields not set below, such as the IPv6 scope and flow label, and
    // leaves the family at AF_UNSPEC.
    std::memset(&out, 0, sizeof out);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
    // IPv4 is tried first; inet_pton accepts only numeric text, so a name falls through both
    // attempts and yields length 0.
    if (inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<std::uint16_t>(port));
        return sizeof(sockaddr_in);
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
    if (inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<std::uint16_t>(port));
        return sizeof(sockaddr_in6);
    }
    return 0;
}

UdpAddress from_sockaddr(const sockaddr_storage& s) {
    char text[INET6_ADDRSTRLEN] = {};
    if (s.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&s);
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        return {text, ntohs(v4->sin_port)};
    }
    if (s.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&s);
        inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        return {text, ntohs(v6->sin6_port)};
    }
    // Reached for a family other than IPv4 and IPv6; callers get a placeholder instead of an
    // exception.
    return {"?", 0};
}

}  // namespace

std::string printed_address(const UdpAddress& a) { return fmt::format("('{}', {})", a.ip, a.port); }

// The round trip through binary form gives equal addresses equal text: "0:0:0:0:0:0:0:1" becomes
// "::1". Text that isn't a numeric address gives nullopt.
std::optional<std::string> normalized_ip(const std::string& ip) {
    sockaddr_storage s;
    if (make_sockaddr(ip, 0, s) == 0) return std::nullopt;
    return from_sockaddr(s).ip;
}

UdpSocket::~UdpSocket() { close(); }

// The source is left at -1, which close() skips, so the descriptor is closed only once.
UdpSocket::UdpSocket(UdpSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
    if (this != &other) {
        // Releases the descriptor held so far, which would leak if it were just overwritten.
        close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

UdpSocket UdpSocket::bind(const std::string& ip, int port) {
    sockaddr_storage addr;
    const socklen_t len = make_sockaddr(ip, port, addr);
    if (len == 0) throw std::system_error(EINVAL, std::system_category(), "RTP-Adresse " + ip);
    const int fd = ::socket(addr.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) throw os_error("socket");
    // Takes ownership before bind, so the descriptor is closed if the next line throws.
    UdpSocket s(fd);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) throw os_error("bind");
    return s;
}

UdpAddress UdpSocket::local_address() const {
    sockaddr_storage s;
    socklen_t len = sizeof s;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&s), &len) != 0) throw os_error("getsockname");
    return from_sockaddr(s);
}

bool UdpSocket::wait_readable(double timeout_seconds) const {
    // poll ignores negative descriptors and would merely sit out the timeout, so a closed socket
    // is reported here.
    if (fd_ < 0) throw std::system_error(EBADF, std::system_category(), "poll");
    pollfd p{fd_, POLLIN, 0};
    // Fractions of a millisecond are cut off: 0.01 s waits 10 ms, 0.0005 s doesn't wait at all.
    const int r = ::poll(&p, 1, static_cast<int>(timeout_seconds * 1000));
    if (r < 0) {
        // A signal cut the wait short; it counts as "nothing yet" and the caller may poll again.
        if (errno == EINTR) return false;
        throw os_error("poll");
    }
    if (r > 0 && (p.revents & POLLNVAL)) throw std::system_error(EBADF, std::system_category(), "poll");
    // A pending socket error counts as readable too, so that the next receive can surface it.
    return r > 0 && (p.revents & (POLLIN | POLLERR)) != 0;
}

std::optional<std::pair<Bytes, UdpAddress>> UdpSocket::receive(std::size_t max_bytes) const {
    // A datagram longer than max_bytes is cut to that size, and the rest is discarded by the
    // system.
    Bytes buf(max_bytes);
    sockaddr_storage from;
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
        throw os_error("recvfrom");
    }
    // An empty datagram has n = 0 and is returned as empty Bytes, distinct from nullopt.
    buf.resize(static_cast<std::size_t>(n));
    return std::make_pair(std::move(buf), from_sockaddr(from));
}

void UdpSocket::send_to(ByteView datagram, const std::string& ip, int port) const {
    sockaddr_storage addr;
    const socklen_t len = make_sockaddr(ip, port, addr);
    if (len == 0) throw std::system_error(EDESTADDRREQ, std::system_category(), "RTP-Ziel " + ip);
    if (::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&addr), len) < 0) {
        throw os_error("sendto");
    }
}

void UdpSocket::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        // Makes a second close, or the destructor after it, do nothing.
        fd_ = -1;
    }
}

}  // namespace orvane::telephony
