#pragma once
// A UDP datagram read with the kernel's receive stamp, so that the pacing a
// test sees is the sender's, not the reading thread's scheduling.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace orvane::voicebot::testing {

struct StampedDatagram {
    std::vector<std::uint8_t> data;
    double at_seconds = 0;  // CLOCK_REALTIME seconds
    std::string from_ip;
    std::uint16_t from_port = 0;
};

// Now on the clock of the receive stamps.
inline double realtime_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

inline void enable_receive_stamps(int fd) {
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
}

// One waiting datagram of `fd`, none when nothing waits.
inline std::optional<StampedDatagram> receive_stamped(int fd) {
    std::uint8_t data[2048];
    sockaddr_in from{};
    iovec iov{data, sizeof data};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    StampedDatagram d;
    d.data.assign(data, data + n);
    d.at_seconds = realtime_seconds();
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec ts{};
            std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
            d.at_seconds = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
        }
    }
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
    d.from_ip = ip;
    d.from_port = ntohs(from.sin_port);
    return d;
}

}  // namespace orvane::voicebot::testing
