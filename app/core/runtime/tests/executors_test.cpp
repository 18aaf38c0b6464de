#include "core/runtime/executors.h"

#include <gtest/gtest.h>

#include <QCoro/QCoroTimer>
#include <QThread>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/runtime/task_scope.h"
#include "core/shell/log_console.h"
#include "core/test_support/registry_test_support.h"

using namespace std::chrono_literals;

namespace orvane::app {
namespace {

using testsupport::runTask;

TEST(SerialWorker, RunsJobsOneAtATimeInTheOrderSubmitted) {
    SerialWorker worker;
    std::vector<int> order;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::vector<QFuture<void>> done;
    for (int i = 0; i < 100; ++i) {
        done.push_back(worker.submit([i, &order, &inside, &overlapped] {
            if (inside.fetch_add(1) != 0) overlapped = true;
            std::this_thread::sleep_for(std::chrono::microseconds((i * 37) % 200));
            order.push_back(i);
            inside.fetch_sub(1);
            if (i == 50) throw std::runtime_error("ein Fehler hält die Folgenden nicht auf");
        }));
    }
    for (std::size_t i = 0; i < done.size(); ++i) {
        if (i == 50) EXPECT_ANY_THROW(done[i].waitForFinished());
        else done[i].waitForFinished();
    }
    std::vector<int> expected(100);
    for (int i = 0; i < 100; ++i) expected[i] = i;
    EXPECT_EQ(order, expected);
    EXPECT_FALSE(overlapped);
}

TEST(BoundedExecutor, NeverRunsMoreJobsThanItHasThreads) {
    BoundedExecutor pool(QStringLiteral("test"), 3);
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::mutex mutex;
    std::set<QThread*> threads;
    std::vector<QFuture<void>> done;
    for (int i = 0; i < 30; ++i) {
        done.push_back(pool.run([&] {
            const int now = ++running;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            {
                std::lock_guard lock(mutex);
                threads.insert(QThread::currentThread());
            }
            std::this_thread::sleep_for(2ms);
            --running;
        }));
    }
    for (auto& f : done) f.waitForFinished();
    EXPECT_LE(most.load(), 3);
    EXPECT_LE(threads.size(), 3u);
    EXPECT_EQ(threads.count(QThread::currentThread()), 0u);
}

TEST(FileSystemExecutor, ACallWithoutAnswerIsNotReachableAndAQueuedOneNeverStarts) {
    FileSystemExecutor fs(QStringLiteral("test-share"), 1, 100ms);
    std::atomic<bool> release{false};
    std::atomic<bool> secondRan{false};
    auto hanging = fs.call([&] {
        while (!release) std::this_thread::sleep_for(1ms);
        return 1;
    });
    auto queued = fs.call([&] {
        secondRan = true;
        return 2;
    });
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(runTask(std::move(hanging)), std::nullopt);
    EXPECT_EQ(runTask(std::move(queued)), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
    release = true;
    // The thread comes free; the call given up while it waited is skipped.
    EXPECT_EQ(runTask(fs.call([] { return 3; })), std::optional<int>(3));
    EXPECT_FALSE(secondRan);
}

TEST(FileSystemExecutor, AnswersInTimeAndPassesErrorsOn) {
    FileSystemExecutor fs(QStringLiteral("test-share"), 2, 2s);
    EXPECT_EQ(runTask(fs.call([] { return 7; })), std::optional<int>(7));
    EXPECT_TRUE(runTask(fs.perform([] {})));
    EXPECT_THROW(runTask(fs.call([]() -> int { throw std::runtime_error("kein Zugriff"); })), std::runtime_error);
    // The layer sees every call.
    std::atomic<int> seen{0};
    fs.setLayer([&](const std::function<void()>& call) {
        ++seen;
        call();
    });
    EXPECT_EQ(runTask(fs.call([] { return 1; }, FileSystemExecutor::kNoLimit)), std::optional<int>(1));
    EXPECT_EQ(seen.load(), 1);
}

TEST(TaskScope, JoinWaitsForEveryTaskAndItsErrorsAreReported) {
    LogConsole::instance().clear();
    TaskScope scope;
    int finished = 0;
    auto later = [](int* counter, int ms) -> QCoro::Task<> {
        auto pause = QCoro::sleepFor(std::chrono::milliseconds(ms));
        co_await pause;
        ++*counter;
    };
    auto failing = []() -> QCoro::Task<> {
        auto pause = QCoro::sleepFor(10ms);
        co_await pause;
        throw std::runtime_error("Hintergrundfehler");
    };
    scope.spawn(later(&finished, 50));
    scope.spawn(later(&finished, 10));
    scope.spawn(failing());
    EXPECT_EQ(scope.active(), 3);
    runTask(scope.join());
    EXPECT_EQ(finished, 2);
    EXPECT_EQ(scope.active(), 0);
    EXPECT_EQ(LogConsole::instance().lines().filter(QStringLiteral("UNCAUGHT ERROR: Hintergrundfehler")).size(), 1);
    runTask(scope.join());  // nothing running: at once
}

}  // namespace
}  // namespace orvane::app
