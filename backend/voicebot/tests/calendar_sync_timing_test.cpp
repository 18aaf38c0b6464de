/*
 * Runs the calendar sync loop on real threads and measures how soon it ends. A counting port shows
 * that the first sync comes at once, without waiting out an interval. The loop is then stopped in
 * two ways: through the run signal on a thread of the test, and through stop_background_loop on
 * the thread that CalendarSync owns.
 */
#include "voicebot/calendar_sync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace orvane::voicebot {
namespace {

struct CountingPort : CalendarSyncPort {
    calendar::SyncResult sync_appointments(const calendar::SyncRequest&, const calendar::CalendarLog&) override {
        ++syncs;
        return {true, "ok"};
    }
    calendar::SyncResult test_connection(const calendar::ConnectionTestRequest&) override { return {true, "ok"}; }
    // Atomic because the loop's thread counts while the test polls.
    std::atomic<int> syncs{0};
};

TEST(CalendarSyncTiming, LoopSyncsAtOnceAndStopsWithinAboutOneSecond) {
    VoiceBotManager manager(VoiceBotManagerOptions{[](std::string_view) {}});
    auto cfg = std::make_shared<VoiceBotConfigModel>(*manager.config());
    cfg->enableCaldav = true;
    manager.replace_config(cfg);
    auto port = std::make_shared<CountingPort>();
    CalendarSync sync(manager, port);
    auto signal = std::make_shared<RunSignal>();
    std::thread loop([&] { sync.background_loop(*signal); });
    while (port->syncs.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Long enough for the loop to be waiting between syncs when the signal comes, not still in the
    // first one.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const auto before = std::chrono::steady_clock::now();
    signal->set();
    loop.join();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(1500));
    // The shortest interval is 300 seconds, so a second sync here would mean that the wait was
    // skipped or that the stop set off another run.
    EXPECT_EQ(port->syncs.load(), 1);

    // The owned thread ends when its owner stops it, the run still going.
    sync.start_background_loop(std::make_shared<RunSignal>());
    while (port->syncs.load() == 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto stop_at = std::chrono::steady_clock::now();
    // The test never sets the signal it handed over; this call alone has to end the thread.
    sync.stop_background_loop();
    EXPECT_LT(std::chrono::steady_clock::now() - stop_at, std::chrono::milliseconds(1500));
}

}  // namespace
}  // namespace orvane::voicebot
