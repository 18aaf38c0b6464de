/*
 * Wires an RtpClient to a SipAudio whose callbacks count received calls and store log lines under
 * log_lock; tests read the lines back as copies taken under the same lock.
 */
#pragma once
// A media session over a real RTP client on loopback, with its log lines and
// `received` calls recorded.
#include "telephony/sip_audio.h"

#include "test_support.h"

#include <atomic>
#include <mutex>

namespace orvane::telephony::testing {

struct SessionFixture {
    explicit SessionFixture(PayloadMap offer, int peer_port = 9, std::string peer_ip = "127.0.0.1",
                            const MediaClock& clock = steady_media_clock())
        : client(std::make_shared<RtpClient>(std::move(offer), "127.0.0.1", 0, std::move(peer_ip), peer_port)),
          audio(SipAudio::create(
              client, [this] { ++received; },
              [this](const std::string& line) {
                  std::lock_guard g(log_lock);
                  lines.push_back(line);
              },
              clock)) {}
    // Stops the client while the counter, mutex and lines used by the callbacks still exist.
    ~SessionFixture() { client->stop(); }

    std::vector<std::string> log_lines() {
        std::lock_guard g(log_lock);
        return lines;
    }
    int count_lines(const std::string& prefix) { return count_with_prefix(log_lines(), prefix); }

    // Declaration order matters: audio comes last because it is built from client and its
    // callbacks use the members between.
    std::shared_ptr<RtpClient> client;
    std::atomic<int> received{0};
    std::mutex log_lock;
    std::vector<std::string> lines;
    std::shared_ptr<SipAudio> audio;
};

}  // namespace orvane::telephony::testing
