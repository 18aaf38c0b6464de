// A stop ends a waiting consumer within about one poll period (0.02 s).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tts/qwen/text_feed.h"

namespace {

using orvane::tts::qwen::TextFeed;
using Ids = std::vector<int64_t>;

TEST(TextFeedTiming, StopEndsWaitWithinAPollPeriod) {
    TextFeed feed([](const std::string&) { return Ids{}; });
    std::atomic<bool> stop{false};
    std::chrono::steady_clock::time_point stopped;
    auto waiter = std::async(std::launch::async, [&] {
        // Nothing is pushed and the feed stays open, so one id never arrives and only this
        // predicate can end the wait.
        feed.wait(1, [&] { return stop.load(); });
        return std::chrono::steady_clock::now();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Taken before the flag is set, so the measured time covers the whole delay.
    stopped = std::chrono::steady_clock::now();
    stop = true;
    const auto returned = waiter.get();
    // The limit is several poll periods, leaving room for thread scheduling.
    EXPECT_LT(returned - stopped, std::chrono::milliseconds(120));
}

}  // namespace
