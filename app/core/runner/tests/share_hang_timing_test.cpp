// A practice share that stops answering: every call on it blocks in the
// kernel. Nothing of the app may wait for it: the event loop keeps turning,
// sign-in completes, the runner reports the share lost and finds it again
// once the calls return.
#include <QElapsedTimer>
#include <QTimer>

#include <condition_variable>
#include <mutex>

#include "core/account/authentication_controller.h"
#include "core/runtime/executors.h"
#include "core/test_support/account_test_support.h"
#include "runner_fixture.h"

using namespace orvane::app;
using namespace orvane::app::test;

namespace {

// Stands in for the share: while closed, every call that reaches it blocks.
class HangingShare {
public:
    HangingShare() {
        practiceFolders().setLayer([this](const std::function<void()>& call) {
            {
                std::unique_lock lock(mutex_);
                ++blocked_;
                cv_.wait(lock, [this] { return !closed_; });
                --blocked_;
            }
            call();
        });
    }
    ~HangingShare() {
        open();
        practiceFolders().setLayer({});
    }
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            closed_ = false;
        }
        cv_.notify_all();
    }
    int blocked() {
        std::lock_guard lock(mutex_);
        return blocked_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool closed_ = false;
    int blocked_ = 0;
};

// The longest time between two turns of the event loop while it runs.
class LoopGapMeter {
public:
    LoopGapMeter() {
        clock_.start();
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            maxGap_ = std::max(maxGap_, clock_.restart());
        });
        timer_.start(5);
    }
    qint64 maxGapMs() const { return maxGap_; }

private:
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 maxGap_ = 0;
};

TEST_F(PipelineRunnerTest, HangingShareFreezesNeitherTheWindowNorTheSignIn) {
    const auto previousLimit = practiceFolders().callLimit();
    practiceFolders().setCallLimit(200ms);
    HangingShare share;
    startRunner(settings());
    ASSERT_EQ(runner->watchedPaths().count(q(in)), 1u);

    share.close();
    LoopGapMeter meter;
    // Stats stuck on the share hold every thread of the file-system executor.
    for (int i = 0; i < 12; ++i) {
        auto stuck = practiceFolders().call([] { return true; }, FileSystemExecutor::kNoLimit);
        (void)stuck;
    }
    ASSERT_TRUE(spinUntil([&] { return share.blocked() >= 8; }));

    auto store = testsupport::storeWithAccount(QStringLiteral("anna"), QStringLiteral("geheim123"));
    // The hashing runs on the processor pool, whatever holds the file-system threads.
    AuthenticationController controller(store, testsupport::quickHasher());
    runTask(controller.init());
    EXPECT_TRUE(runTask(controller.signIn(QStringLiteral("anna"), QStringLiteral("geheim123"))));
    EXPECT_TRUE(controller.isAuthenticated());

    const QString lost = QStringLiteral("[NETZWERK-STATUS] Ordner antwortet nicht: \"") + q(in) + QStringLiteral("\"");
    ASSERT_TRUE(spinUntil([&] { return logCount(lost) == 1; }));
    ASSERT_TRUE(spinUntil([&] { return logContains(QStringLiteral("Ordner nicht erreichbar (Netzlaufwerk antwortet nicht)")); }));
    EXPECT_TRUE(runner->watchedPaths().empty());
    spinFor(500);  // the share stays silent for a while
    EXPECT_LE(meter.maxGapMs(), 50);

    share.open();
    ASSERT_TRUE(spinUntil([&] { return logCount(QStringLiteral("Überwache Ordner")) == 2; }));
    EXPECT_EQ(runner->watchedPaths().count(q(in)), 1u);
    EXPECT_EQ(logCount(lost), 1);
    writeText(in / "wieder-da.pdf", "befund");
    ASSERT_TRUE(spinUntil([&] { return calls() == 1; }));
    RecordProperty("max_loop_gap_ms", static_cast<int>(meter.maxGapMs()));
    EXPECT_LE(meter.maxGapMs(), 50);
    dropRunner();
    practiceFolders().setCallLimit(previousLimit);
}

}  // namespace
