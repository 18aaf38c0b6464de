// Speaking on a real transmit buffer: the audio leaves at the line's pace.
#include "paced_engine.h"
#include "session_fixture.h"
#include "session_port.h"

#include "voicebot/voicebot_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace orvane::voicebot {
namespace {

using Clock = std::chrono::steady_clock;

TEST(SpeakingTiming, TheTransmitBufferSendsTheAudioAtTwentyMillisecondPace) {
    telephony::testing::LoopbackPeer peer;
    telephony::testing::SessionFixture session({{0, telephony::PayloadType::PCMU}}, peer.port());
    VoiceBotManagerOptions o;
    o.write_line = [](std::string_view) {};
    // 0.5 s of audio in 25 chunks of 20 ms, produced twice as fast as real time.
    o.speech_engine = std::make_shared<testing::PacedEngine>(0.5, 0.02, 25);
    VoiceBotManager manager(std::move(o));
    auto port = std::make_shared<testing::SessionPort>(session.audio);
    VoiceBotCall call(port);
    session.client->start();

    // Arrival times are taken as the packets come, on a thread of their own.
    std::vector<Clock::time_point> voiced;
    std::atomic<bool> done{false};
    std::thread listener([&] {
        while (!done) {
            const auto got = peer.next(0.05);
            if (!got) continue;
            const telephony::Bytes payload(got->first.begin() + 12, got->first.end());
            if (std::any_of(payload.begin(), payload.end(), [](std::uint8_t b) { return b != 0xFF; })) {
                voiced.push_back(got->second);
            }
        }
    });
    const auto began = Clock::now();
    manager.speak(call, std::string("Guten Tag, Praxis am Markt."));
    const double spoke = std::chrono::duration<double>(Clock::now() - began).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    done = true;
    listener.join();
    // The wait returns once the line has played it all (plus the tail).
    EXPECT_GE(spoke, 0.5);
    EXPECT_LT(spoke, 1.5);
    ASSERT_EQ(voiced.size(), 25u);
    const double span = std::chrono::duration<double, std::milli>(voiced.back() - voiced.front()).count();
    EXPECT_NEAR(span, 24 * 20.0, 60.0);  // one frame every 20 ms, no burst, no gap
}

}  // namespace
}  // namespace orvane::voicebot
