/*
 * Gives tests a real UDP endpoint on loopback, a background RTP sender and small helpers to build
 * and take apart packets. Packets are put together from a header and a payload, sent through a
 * peer's socket, and read back with their arrival time so that pacing can be measured. The byte
 * readers assume a plain 12-byte RTP header. Waiting is done by polling against a steady-clock
 * deadline, so a missing packet ends in an empty result instead of a hang.
 */
#pragma once
// Loopback peers and packet helpers shared by the telephone tests.
#include "telephony/pcm16.h"
#include "telephony/rtp_message.h"
#include "telephony/udp_socket.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvane::telephony::testing {

// A UDP socket on a loopback address and a free port.
struct LoopbackPeer {
    // Port 0 lets the system pick a free port; port() reads back which one it was.
    explicit LoopbackPeer(const std::string& ip = "127.0.0.1") : socket(UdpSocket::bind(ip, 0)) {}
    int port() const { return socket.local_address().port; }
    void send(ByteView datagram, int to_port, const std::string& to_ip = "127.0.0.1") const {
        socket.send_to(datagram, to_ip, to_port);
    }
    // The next datagram within `timeout` seconds, with its arrival time.
    std::optional<std::pair<Bytes, std::chrono::steady_clock::time_point>> next(double timeout = 2.0) const {
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
        while (std::chrono::steady_clock::now() < until) {
            // Waits in slices of 10 ms, so the deadline is overrun by about one slice at most.
            if (!socket.wait_readable(0.01)) continue;
            if (auto got = socket.receive(8192)) return std::make_pair(got->first, std::chrono::steady_clock::now());
        }
        return std::nullopt;
    }
    UdpSocket socket;
};

inline Bytes rtp_packet(int pt, std::uint16_t seq, std::uint32_t ts, ByteView payload, std::uint32_t ssrc = 0x1234) {
    Bytes p = rtp_header(pt, seq, ts, ssrc);
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

// An RTP stream of one fill byte from `from`, a packet every 20 ms, until destroyed.
class Streamer {
public:
    // `from` is held by reference and used on the thread, so the peer must outlive the Streamer.
    Streamer(const LoopbackPeer& from, int to_port, std::uint8_t fill, int pt = 0, std::uint32_t ssrc = 0x5678)
        : thread_([this, &from, to_port, fill, pt, ssrc] {
              for (std::uint16_t seq = 1; !done_; ++seq) {
                  // The timestamp grows by the 160 payload bytes per packet: seq 3 carries 480.
                  from.send(rtp_packet(pt, seq, 160u * seq, Bytes(160, fill), ssrc), to_port);
                  ++sent;
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
              }
          }) {}
    ~Streamer() {
        done_ = true;
        // Joining may take up to one 20 ms sleep, as the flag is read only between packets.
        thread_.join();
    }
    std::atomic<int> sent{0};

private:
    std::atomic<bool> done_{false};
    // Declared last so that `sent` and `done_` are initialised before the thread starts using
    // them.
    std::thread thread_;
};

// How many of `lines` begin with `prefix`.
inline int count_with_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
    int n = 0;
    // rfind from position 0 can match only at the start, so the rest of the line isn't searched.
    for (const auto& l : lines) n += l.rfind(prefix, 0) == 0;
    return n;
}

inline bool wait_until(const std::function<bool()>& pred, double timeout = 3.0) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // One last look after the deadline, for a condition that came true during the final sleep.
    return pred();
}

// A sine tone as PCM16 samples.
inline std::vector<std::int16_t> sine(std::size_t n, int rate, double hz = 440.0, double amp = 8000.0,
                                      std::size_t start = 0) {
    std::vector<std::int16_t> s(n);
    for (std::size_t i = 0; i < n; ++i) {
        // `start` offsets the phase, so a tone made in blocks joins up: a second block of 160
        // samples takes start = 160.
        s[i] = static_cast<std::int16_t>(amp * std::sin(2 * M_PI * hz * static_cast<double>(start + i) / rate));
    }
    return s;
}

inline std::uint16_t seq_of(const Bytes& p) { return static_cast<std::uint16_t>(p[2] << 8 | p[3]); }
inline std::uint32_t ts_of(const Bytes& p) {
    // Each byte is widened before the shift, because a byte promoted to int could overflow into
    // the sign bit at << 24.
    return static_cast<std::uint32_t>(p[4]) << 24 | static_cast<std::uint32_t>(p[5]) << 16 |
           static_cast<std::uint32_t>(p[6]) << 8 | p[7];
}
inline Bytes payload_of(const Bytes& p) { return Bytes(p.begin() + 12, p.end()); }

}  // namespace orvane::telephony::testing
