#pragma once
// The caller's side of a call's media in tests: a PCMU socket that speaks a
// recording at a 20 ms pace and records what the bot sends.
#include "stamped_datagram.h"
#include "whole_call_rig.h"

#include "telephony/udp_socket.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvane::voicebot::testing {

// One RTP packet as it arrived.
struct Received {
    double at_seconds = 0;  // the kernel's receive time
    int payload_type = -1;
    std::uint16_t seq = 0;
    std::uint32_t timestamp = 0;
    bool voiced = false;
};

// The caller's media: a PCMU socket that records the bot's packets and,
// once told, sends a µ-law recording in 20 ms packets to where the bot's
// packets come from (or to `send_to`'s address, for a relay that has heard
// nothing yet).
class CallerMedia {
public:
    explicit CallerMedia(const std::string& ip = "127.0.0.1") : socket_(telephony::UdpSocket::bind(ip, 0)) {
        receiver_ = std::thread([this] { receive(); });
        sender_ = std::thread([this] { send(); });
    }
    ~CallerMedia() {
        done_ = true;
        receiver_.join();
        sender_.join();
    }
    int port() const { return socket_.local_address().port; }
    // Says `ulaw` from its beginning, then silence.
    void speak(std::string ulaw) {
        std::lock_guard g(lock_);
        speech_ = std::move(ulaw);
        speaking_ = true;
        restart_ = true;
    }
    std::vector<Received> received() const {
        std::lock_guard g(lock_);
        return received_;
    }
    void send_to(telephony::UdpAddress bot) {
        std::lock_guard g(lock_);
        bot_ = std::move(bot);
    }

private:
    // Arrival times are the kernel's receive stamps, so the pacing seen is
    // the bot's, not this thread's scheduling.
    void receive() {
        enable_receive_stamps(socket_.fd());
        while (!done_) {
            if (!socket_.wait_readable(0.05)) continue;
            while (const auto d = receive_stamped(socket_.fd())) {
                if (d->data.size() < 12) continue;
                const std::uint8_t* b = d->data.data();
                Received r;
                r.at_seconds = d->at_seconds;
                r.payload_type = b[1] & 0x7f;
                r.seq = static_cast<std::uint16_t>((b[2] << 8) | b[3]);
                r.timestamp = (std::uint32_t(b[4]) << 24) | (std::uint32_t(b[5]) << 16) | (std::uint32_t(b[6]) << 8) | b[7];
                // µ-law silence is 0xff / 0x7f.
                r.voiced = std::any_of(b + 12, b + d->data.size(), [](std::uint8_t v) { return v != 0xff && v != 0x7f; });
                std::lock_guard g(lock_);
                bot_ = {d->from_ip, d->from_port};
                received_.push_back(r);
            }
        }
    }
    // 20 ms packets of the recording, then silence, to where the bot's
    // packets come from.
    void send() {
        auto next_send = std::chrono::steady_clock::now();
        std::size_t offset = 0;
        std::uint16_t seq = 1;
        std::uint32_t ts = 0;
        while (!done_) {
            std::this_thread::sleep_until(next_send);
            next_send += std::chrono::milliseconds(20);
            telephony::UdpAddress to;
            telephony::Bytes packet = pcmu_header(seq, ts);
            {
                std::lock_guard g(lock_);
                if (!speaking_ || bot_.port == 0) continue;
                if (std::exchange(restart_, false)) offset = 0;
                to = bot_;
                for (int i = 0; i < 160; ++i, ++offset) {
                    packet.push_back(offset < speech_.size() ? static_cast<std::uint8_t>(speech_[offset]) : 0xff);
                }
            }
            socket_.send_to(packet, to.ip, to.port);
            ++seq;
            ts += 160;
        }
    }

    telephony::UdpSocket socket_;
    mutable std::mutex lock_;
    std::vector<Received> received_;
    telephony::UdpAddress bot_;
    std::string speech_;
    bool speaking_ = false;
    bool restart_ = false;
    std::atomic<bool> done_{false};
    std::thread receiver_, sender_;
};

}  // namespace orvane::voicebot::testing
