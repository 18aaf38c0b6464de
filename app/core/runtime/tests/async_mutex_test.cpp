#include "core/runtime/async_mutex.h"

#include <gtest/gtest.h>

#include "core/test_support/registry_test_support.h"

#include <QCoro/QCoroTimer>
#include <QTimer>

#include <stdexcept>
#include <vector>

using orvane::app::Mutex;
using namespace std::chrono_literals;
using orvane::app::testsupport::runTask;

namespace {

struct Stats {
    int inside = 0;
    int maxInside = 0;
    std::vector<int> order;
};

QCoro::Task<> holdFor(Mutex* m, Stats* s, int id, std::chrono::milliseconds d) {
    co_await m->acquire();
    Mutex::Guard guard(*m);
    ++s->inside;
    s->maxInside = std::max(s->maxInside, s->inside);
    s->order.push_back(id);
    co_await QCoro::sleepFor(d);
    --s->inside;
}

QCoro::Task<> failWhileHolding(Mutex* m) {
    co_await m->acquire();
    Mutex::Guard guard(*m);
    co_await QCoro::sleepFor(1ms);
    throw std::runtime_error("GDT-Datei konnte nicht geschrieben werden");
}

}  // namespace

TEST(AsyncMutex, ReleaseOnAFreeLockChangesNothing) {
    Mutex m;
    m.release();
    EXPECT_FALSE(m.isLocked());
    auto t = m.acquire();
    EXPECT_TRUE(t.isReady());  // completes at once, without a turn of the event loop
    EXPECT_TRUE(m.isLocked());
    m.release();
    EXPECT_FALSE(m.isLocked());
}

TEST(AsyncMutex, WaitersGetTheLockOneAfterAnotherWithoutBlockingTheEventLoop) {
    Mutex m;
    Stats s;
    int timerTicks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++timerTicks; });
    ticker.start(1);

    std::vector<QCoro::Task<>> tasks;
    tasks.push_back(holdFor(&m, &s, 0, 30ms));  // the holder
    for (int id = 1; id <= 3; ++id) tasks.push_back(holdFor(&m, &s, id, 5ms));
    EXPECT_EQ(s.order, std::vector<int>{0});  // the three wait
    for (auto& t : tasks) runTask(std::move(t));

    EXPECT_EQ(s.maxInside, 1);
    ASSERT_EQ(s.order.size(), 4u);
    EXPECT_EQ(s.order[0], 0);
    std::vector<int> rest(s.order.begin() + 1, s.order.end());
    std::sort(rest.begin(), rest.end());
    EXPECT_EQ(rest, (std::vector<int>{1, 2, 3}));
    EXPECT_FALSE(m.isLocked());
    EXPECT_GT(timerTicks, 5);  // the event loop kept running while tasks waited
}

TEST(AsyncMutex, AFailingHolderStillReleasesThroughItsGuard) {
    Mutex m;
    Stats s;
    auto failing = failWhileHolding(&m);
    auto next = holdFor(&m, &s, 1, 1ms);
    EXPECT_THROW(runTask(std::move(failing)), std::runtime_error);
    runTask(std::move(next));
    EXPECT_EQ(s.order, std::vector<int>{1});
    EXPECT_FALSE(m.isLocked());
}
