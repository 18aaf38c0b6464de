#pragma once
// A non-blocking UDP socket (IPv4 or IPv6) with the few operations the RTP
// side needs: bind, readiness wait, datagram read with the sender, send.
#include "telephony/pcm16.h"

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

namespace orvane::telephony {

struct UdpAddress {
    std::string ip;  // numeric text, as inet_ntop writes it
    int port = 0;
    bool operator==(const UdpAddress&) const = default;
};

// "('127.0.0.1', 4000)"
std::string printed_address(const UdpAddress& a);
// The numeric text of an address literal, or none when `ip` is not one.
std::optional<std::string> normalized_ip(const std::string& ip);

class UdpSocket {
public:
    UdpSocket() = default;
    ~UdpSocket();
    UdpSocket(UdpSocket&& other) noexcept;
    UdpSocket& operator=(UdpSocket&& other) noexcept;
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    // Binds to ip:port (port 0 picks a free one). Throws std::system_error.
    static UdpSocket bind(const std::string& ip, int port);

    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // The bound address; throws std::system_error when the system cannot tell.
    UdpAddress local_address() const;
    // True when a datagram can be read within `timeout_seconds`; throws
    // std::system_error when the wait itself fails (e.g. a closed socket).
    bool wait_readable(double timeout_seconds) const;
    // One datagram of at most `max_bytes`; none when nothing is waiting.
    // Throws std::system_error for other failures.
    std::optional<std::pair<Bytes, UdpAddress>> receive(std::size_t max_bytes) const;
    // Sends one datagram; throws std::system_error when the system refuses it.
    void send_to(ByteView datagram, const std::string& ip, int port) const;
    void close();

private:
    explicit UdpSocket(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace orvane::telephony
