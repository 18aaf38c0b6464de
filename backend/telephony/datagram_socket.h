#pragma once
// The SIP side's signalling socket behind an interface, so a wrapper (a raw
// SIP trace, for instance) can take its place in a running phone.
#include "telephony/udp_socket.h"

#include <memory>
#include <optional>
#include <utility>

namespace orvane::telephony {

class DatagramSocket {
public:
    virtual ~DatagramSocket() = default;
    // True when a datagram can be read within `timeout_seconds`.
    virtual bool wait_readable(double timeout_seconds) = 0;
    // One datagram and its sender; none when nothing is waiting.
    virtual std::optional<std::pair<Bytes, UdpAddress>> recvfrom(std::size_t max_bytes) = 0;
    // Sends one datagram; throws std::system_error when the system refuses it.
    virtual void sendto(ByteView datagram, const UdpAddress& to) = 0;
    // The descriptor, for readiness waits.
    virtual int fileno() const = 0;
    virtual UdpAddress local_address() const = 0;
};

// The plain UDP socket the phone binds.
class UdpDatagramSocket final : public DatagramSocket {
public:
    explicit UdpDatagramSocket(UdpSocket socket) : socket_(std::move(socket)) {}
    bool wait_readable(double timeout_seconds) override { return socket_.wait_readable(timeout_seconds); }
    std::optional<std::pair<Bytes, UdpAddress>> recvfrom(std::size_t max_bytes) override {
        return socket_.receive(max_bytes);
    }
    void sendto(ByteView datagram, const UdpAddress& to) override { socket_.send_to(datagram, to.ip, to.port); }
    int fileno() const override { return socket_.fd(); }
    UdpAddress local_address() const override { return socket_.local_address(); }

private:
    UdpSocket socket_;
};

}  // namespace orvane::telephony
