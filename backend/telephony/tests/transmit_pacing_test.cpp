#include "session_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace orvane::telephony {
namespace {

using testing::LoopbackPeer;
using testing::SessionFixture;
using Clock = std::chrono::steady_clock;

// The steady clock, which a test can push forward to fake a late wake-up.
class JumpingClock final : public MediaClock {
public:
    double now() const override { return steady_media_clock().now() + offset_.load(); }
    void sleep(double seconds) const override { steady_media_clock().sleep(seconds); }
    void jump(double seconds) { offset_.fetch_add(seconds); }

private:
    std::atomic<double> offset_{0.0};
};

std::vector<double> arrival_gaps_ms(const LoopbackPeer& peer, std::size_t n) {
    std::vector<Clock::time_point> t;
    while (t.size() < n) {
        auto got = peer.next();
        if (!got) break;
        t.push_back(got->second);
    }
    std::vector<double> gaps;
    for (std::size_t i = 1; i < t.size(); ++i) gaps.push_back(std::chrono::duration<double, std::milli>(t[i] - t[i - 1]).count());
    return gaps;
}

TEST(TransmitPacing, OnePacketEveryTwentyMilliseconds) {
    LoopbackPeer peer;
    SessionFixture s({{9, PayloadType::G722}}, peer.port());
    s.client->start();
    auto gaps = arrival_gaps_ms(peer, 101);
    ASSERT_EQ(gaps.size(), 100u);
    double total = 0;
    for (double g : gaps) total += g;
    EXPECT_NEAR(total, 2000.0, 100.0);  // no drift: the deadline advances by 20 ms
    std::sort(gaps.begin(), gaps.end());
    EXPECT_NEAR(gaps[50], 20.0, 2.0);
    EXPECT_GT(gaps[5], 10.0);
}

TEST(TransmitPacing, ALateWakeUpIsCaughtUpBackToBack) {
    LoopbackPeer peer;
    JumpingClock clock;
    SessionFixture s({{0, PayloadType::PCMU}}, peer.port(), "127.0.0.1", clock);
    s.client->start();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(peer.next());
    clock.jump(0.06);  // the loop now finds itself 40–60 ms late
    auto gaps = arrival_gaps_ms(peer, 12);
    ASSERT_EQ(gaps.size(), 11u);
    const auto quick = std::count_if(gaps.begin(), gaps.end(), [](double g) { return g < 5.0; });
    EXPECT_GE(quick, 2);  // the missed slots leave back to back
    EXPECT_LE(quick, 5);
    const auto last = std::vector<double>(gaps.end() - 5, gaps.end());
    for (double g : last) EXPECT_NEAR(g, 20.0, 8.0);  // then the schedule holds again
}

TEST(TransmitPacing, ALagOverOneHundredMillisecondsRestartsTheSchedule) {
    LoopbackPeer peer;
    JumpingClock clock;
    SessionFixture s({{0, PayloadType::PCMU}}, peer.port(), "127.0.0.1", clock);
    s.client->start();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(peer.next());
    clock.jump(0.15);
    auto gaps = arrival_gaps_ms(peer, 8);
    ASSERT_EQ(gaps.size(), 7u);
    const auto quick = std::count_if(gaps.begin(), gaps.end(), [](double g) { return g < 5.0; });
    EXPECT_LE(quick, 1);  // nothing is made up (one pair may come from the machine's own load)
    std::sort(gaps.begin(), gaps.end());
    EXPECT_NEAR(gaps[3], 20.0, 3.0);
}

}  // namespace
}  // namespace orvane::telephony
