// A synthesis started from inside a synthesis of the same manager (here
// from its emit) fails at once instead of waiting on itself for good.
#include "voicebot/voicebot_manager.h"

#include "fake_tts_engines.h"

#include <gtest/gtest.h>

#include <chrono>

namespace orvane::voicebot {
namespace {

TEST(TtsLockTiming, SynthesisingEmitFailsWithinOneSecond) {
    VoiceBotManagerOptions o;
    o.write_line = [](std::string_view) {};
    VoiceBotManager manager(o);
    {
        auto hold = manager.hold_tts();
        manager.put_tts_engine(std::make_shared<testing::FakeStreamingEngine>());
    }
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_THROW(manager.stream_synthesize_audio(
                     std::string("Hallo"), [&](const tts::shaping::PcmBytes&) { manager.synthesize_audio("nochmal"); },
                     [] { return false; }),
                 std::logic_error);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
}

}  // namespace
}  // namespace orvane::voicebot
