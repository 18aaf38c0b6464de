// The reader thread against the clock: one pass per 20 ms, and a stop that
// wakes the pacing wait instead of waiting for it.
#include "voicebot/call_audio_input.h"

#include "scripted_port.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace orvane::voicebot {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A reader with default thresholds and callbacks that do nothing, so the tests measure pacing and
// not detection work.
std::unique_ptr<CallAudioInput> reader_on(const std::shared_ptr<testing::ScriptedPort>& port,
                                          std::shared_ptr<RunSignal> signal) {
    return std::make_unique<CallAudioInput>(
        port, 8000, std::move(signal), [] { return DetectionThresholds{}; }, [](long, long, bool) {},
        [](long, long, bool) {});
}

TEST(ReaderTiming, PacesOneFramePer20Ms) {
    auto port = std::make_shared<testing::ScriptedPort>();
    port->set_idle(testing::level_frame(0));
    auto reader = reader_on(port, std::make_shared<RunSignal>());
    reader->start();
    std::this_thread::sleep_for(1s);
    reader->stop();
    // 50 passes a second; generous for a loaded machine.
    EXPECT_GE(port->reads.load(), 40);
    // The upper bound is tight because load can only make passes fewer; more than 52 would mean
    // that the pacing wait is cut short.
    EXPECT_LE(port->reads.load(), 52);
}

TEST(ReaderTiming, StopReturnsWithin50Ms) {
    for (int round = 0; round < 5; ++round) {
        auto port = std::make_shared<testing::ScriptedPort>();
        port->set_idle(testing::level_frame(0));
        auto reader = reader_on(port, std::make_shared<RunSignal>());
        reader->start();
        // Sleeps of 30, 37, 44, 51 and 58 ms let the stop fall at different points of the 20 ms
        // pass, including shortly after a wait has begun.
        std::this_thread::sleep_for(std::chrono::milliseconds(30 + 7 * round));
        const auto start = Clock::now();
        reader->stop();
        EXPECT_LT(Clock::now() - start, 50ms);
        const int reads = port->reads.load();
        std::this_thread::sleep_for(40ms);
        // Two further passes would fit into the 40 ms, so an unchanged count shows that stop()
        // waited for the thread to end.
        EXPECT_EQ(port->reads.load(), reads) << "nothing of the reader runs after stop";
    }
}

TEST(ReaderTiming, TheRunSignalWakesThePacingWait) {
    auto port = std::make_shared<testing::ScriptedPort>();
    port->set_idle(testing::level_frame(0));
    auto signal = std::make_shared<RunSignal>();
    auto reader = reader_on(port, signal);
    reader->start();
    std::this_thread::sleep_for(30ms);
    signal->set();
    // Gives the thread a little more than one pass to end before the count is taken.
    std::this_thread::sleep_for(25ms);
    const int reads = port->reads.load();
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(port->reads.load(), reads);
    const auto start = Clock::now();
    // Stopping a reader whose thread has already ended must still return at once.
    reader->stop();
    EXPECT_LT(Clock::now() - start, 50ms);
}

}  // namespace
}  // namespace orvane::voicebot
