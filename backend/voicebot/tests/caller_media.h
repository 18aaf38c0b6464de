#pragma once
// The caller's side of a call's media in tests and benchmarks: a PCMU socket
// that speaks a recording at a 20 ms pace and records what the bot sends.
#include "stamped_datagram.h"
#include "whole_call_rig.h"

#include "telephony/udp_socket.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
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

// The caller's media: a PCMU socket that records the bot's packets and sends
// a µ-law recording in 20 ms packets to where the bot's packets come from
// (or to `send_to`'s address, for a relay that has heard nothing yet):
// once when told (`speak`), or turn by turn after the bot has spoken
// (`take_turns`).
class CallerMedia {
public:
    // Whether a turn may begin at this wall-clock time (callers that start
    // together ask one gate).
    using TurnGate = std::function<bool(double now)>;

    explicit CallerMedia(const std::string& ip = "127.0.0.1") : socket_(telephony::UdpSocket::bind(ip, 0)) {
        receiver_ = std::thread([this] { guarded([this] { receive(); }); });
        sender_ = std::thread([this] { guarded([this] { send(); }); });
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
        sending_ = true;
        speaking_ = true;
        restart_ = true;
    }
    // Sends silence, and says `ulaw` `turns` times, each once the bot has
    // spoken since the last turn and been quiet for 0.6 s and `gate` (if any)
    // lets it. `last_voiced_packet` is the recording's last packet the bot
    // counts as voiced: its send time is what `spoke` records of a turn.
    void take_turns(std::string ulaw, std::size_t last_voiced_packet, int turns, TurnGate gate = {}) {
        std::lock_guard g(lock_);
        speech_ = std::move(ulaw);
        last_voiced_packet_ = last_voiced_packet;
        turns_ = turns;
        gate_ = std::move(gate);
        sending_ = true;
    }
    void send_to(telephony::UdpAddress bot) {
        std::lock_guard g(lock_);
        bot_ = std::move(bot);
    }

    std::vector<Received> received() const {
        std::lock_guard g(lock_);
        return received_;
    }
    // Receive stamps of the bot's voiced packets, in order.
    std::vector<double> voiced() const {
        std::lock_guard g(lock_);
        std::vector<double> out;
        for (const Received& r : received_) {
            if (r.voiced) out.push_back(r.at_seconds);
        }
        return out;
    }
    // The first voiced packet after `t`, or -1.
    double first_voiced_after(double t) const {
        std::lock_guard g(lock_);
        for (const Received& r : received_) {
            if (r.voiced && r.at_seconds > t) return r.at_seconds;
        }
        return -1;
    }
    // Send time of the last voiced packet of each turn.
    std::vector<double> spoke() const {
        std::lock_guard g(lock_);
        return spoke_at_;
    }
    // Every turn taken and the bot's answer to the last one heard out.
    bool finished() const { return finished_.load(); }

private:
    template <class F>
    static void guarded(F body) {
        try {
            body();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "caller media: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "caller media: unknown error\n");
        }
    }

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
                if (r.voiced) last_voiced_ = r.at_seconds;
            }
        }
    }
    // Turn by turn: the bot has spoken and has been quiet for 0.6 s, and the
    // gate (if any) is open.
    bool turn_may_begin(double now) const {
        if (!(turn_ < turns_ && last_voiced_ > heard_until_ && now - last_voiced_ > 0.6)) return false;
        return !gate_ || gate_(now);
    }
    // 20 ms packets of the recording, or silence, to where the bot's packets
    // come from.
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
            bool last_voiced = false;
            {
                std::lock_guard g(lock_);
                if (!sending_ || bot_.port == 0) continue;
                to = bot_;
                if (!speaking_ && turn_may_begin(realtime_seconds())) {
                    speaking_ = true;
                    restart_ = true;
                }
                if (std::exchange(restart_, false)) offset = 0;
                if (speaking_) {
                    last_voiced = offset / 160 == last_voiced_packet_;
                    for (int i = 0; i < 160; ++i, ++offset) {
                        packet.push_back(offset < speech_.size() ? static_cast<std::uint8_t>(speech_[offset]) : 0xff);
                    }
                    if (offset >= speech_.size()) {
                        speaking_ = false;
                        ++turn_;
                    }
                } else {
                    packet.resize(12 + 160, 0xff);
                }
            }
            socket_.send_to(packet, to.ip, to.port);
            const double sent = realtime_seconds();
            {
                std::lock_guard g(lock_);
                if (last_voiced) {
                    spoke_at_.push_back(sent);
                    heard_until_ = sent;
                }
                // After the last turn's reply has played: done.
                if (turns_ > 0 && turn_ >= turns_ && !speaking_ && last_voiced_ > heard_until_ &&
                    sent - last_voiced_ > 0.6)
                    finished_ = true;
            }
            ++seq;
            ts += 160;
        }
    }

    telephony::UdpSocket socket_;
    mutable std::mutex lock_;
    std::vector<Received> received_;
    telephony::UdpAddress bot_;
    std::string speech_;
    std::size_t last_voiced_packet_ = std::numeric_limits<std::size_t>::max();
    int turns_ = 0, turn_ = 0;
    TurnGate gate_;
    bool sending_ = false;
    bool speaking_ = false;
    bool restart_ = false;
    std::vector<double> spoke_at_;
    double last_voiced_ = 0, heard_until_ = 0;
    std::atomic<bool> finished_{false}, done_{false};
    std::thread receiver_, sender_;
};

}  // namespace orvane::voicebot::testing
