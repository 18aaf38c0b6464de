// A practice share that stops answering: every call on it blocks in the
// kernel, or a read stalls in the middle of a file after its stat answered.
// Nothing of the app may wait for it: the event loop keeps turning, sign-in
// completes, the runner reports the share lost and finds it again once the
// calls return.
#include <QElapsedTimer>
#include <QTimer>

#include <condition_variable>
#include <mutex>

#include "core/account/authentication_controller.h"
#include "core/files/processed_file_registry.h"
#include "core/runtime/executors.h"
#include "core/test_support/account_test_support.h"
#include "runner_fixture.h"

using namespace orvane::app;
using namespace orvane::app::test;

namespace {

// While closed, every thread that passes it waits until it opens.
class Gate {
public:
    explicit Gate(bool closed) : closed_(closed) {}
    void pass() {
        std::unique_lock lock(mutex_);
        ++blocked_;
        cv_.wait(lock, [this] { return !closed_; });
        --blocked_;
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
    bool closed_;
    int blocked_ = 0;
};

// Stands in for the share: while closed, every call that reaches it blocks.
class HangingShare : public Gate {
public:
    HangingShare() : Gate(false) {
        practiceFolders().setLayer([this](const std::function<void()>& call) {
            pass();
            call();
        });
    }
    ~HangingShare() {
        open();
        practiceFolders().setLayer({});
    }
};

// Stands in for a share that answers stats and the first chunk of a file,
// then stalls every further read of the files below `folder` until opened.
class StallingReads : public Gate {
public:
    explicit StallingReads(fs::path folder) : Gate(true), folder_(std::move(folder)) {
        setFileReadHook([this](const fs::path& file, std::int64_t offset) {
            if (offset > 0 && file.string().rfind(folder_.string(), 0) == 0) pass();
        });
    }
    ~StallingReads() {
        open();
        setFileReadHook({});
    }

private:
    fs::path folder_;
};

QCoro::Task<> signInTimed(AuthenticationController* controller, bool* ok, qint64* elapsedMs) {
    QElapsedTimer clock;
    clock.start();
    auto signingIn = controller->signIn(QStringLiteral("anna"), QStringLiteral("geheim123"));
    *ok = co_await signingIn;
    *elapsedMs = clock.elapsed();
}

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

TEST_F(PipelineRunnerTest, ShareThatStallsInTheMiddleOfAFileHoldsNeitherSignInNorTheIntake) {
    auto store = testsupport::storeWithAccount(QStringLiteral("anna"), QStringLiteral("geheim123"));
    AuthenticationController controller(store, testsupport::quickHasher());
    runTask(controller.init());
    StallingReads reads(in);
    startRunner(settings());
    // More files than the processor pool has threads, each hashed at its
    // watcher event, and once more right away, as a worker does: those hashes
    // are asked for before the sign-in, so a pool they share with it would
    // serve them first.
    const int files = cpuExecutor().threadCount() + 1;
    const std::string content((1 << 20) + 4096, 'x');
    std::vector<QCoro::Task<std::optional<QString>>> hashes;
    for (int i = 0; i < files; ++i) {
        const fs::path staged = home() / ("gross_" + std::to_string(i) + ".pdf");
        writeText(staged, content + std::to_string(i));
        fs::rename(staged, in / staged.filename());
        hashes.push_back(DatabaseManager::berechneDateiHash(q(in / staged.filename())));
    }
    ASSERT_TRUE(spinUntil([&] { return reads.blocked() >= std::min(files, hashingExecutor().threadCount()); }));

    bool signedIn = false;
    qint64 elapsedMs = -1;
    auto signingIn = signInTimed(&controller, &signedIn, &elapsedMs);
    const bool ended = spinUntil([&] { return elapsedMs >= 0; }, 2000);
    const int stillStalled = reads.blocked();
    reads.open();  // before any assertion: the stalled threads must not outlive the test
    ASSERT_TRUE(ended);
    EXPECT_TRUE(signedIn);
    RecordProperty("sign_in_ms", static_cast<int>(elapsedMs));
    EXPECT_GT(stillStalled, 0);  // the hashes were still waiting
    EXPECT_EQ(calls(), 0);
    // Once the share answers again, every file is hashed and taken in.
    ASSERT_TRUE(spinUntil([&] { return calls() == files; }, 30000));
    for (auto& hash : hashes) EXPECT_EQ(runTask(std::move(hash)).value_or(QString()).size(), 64);
}

TEST_F(PipelineRunnerTest, AStopEndsWithinTwoSecondsWhileAHashStallsAndItsFileIsTakenLater) {
    StallingReads reads(in);
    startRunner(settings());
    // Larger than one read, and in a sub-folder: only the runner's own memory
    // of the file brings it back after the restart.
    fs::create_directories(in / "2024");
    const fs::path staged = home() / "gross.pdf";
    writeText(staged, std::string((1 << 20) + 4096, 'x'));
    fs::rename(staged, in / "2024" / "gross.pdf");
    ASSERT_TRUE(spinUntil([&] { return reads.blocked() >= 1; }));

    QElapsedTimer clock;
    clock.start();
    bool stopped = false;
    auto stopping = [](PipelineRunner* r, bool* done) -> QCoro::Task<> {
        QCoro::Task<> task = r->stop();
        co_await task;
        *done = true;
    }(runner.get(), &stopped);
    const bool ended = spinUntil([&] { return stopped; }, 10000);
    const qint64 tookMs = clock.elapsed();
    const int stillStalled = reads.blocked();
    reads.open();  // before any assertion: the stalled thread must not outlive the test
    ASSERT_TRUE(ended);
    RecordProperty("stop_ms", static_cast<int>(tookMs));
    EXPECT_LT(tookMs, 2000);
    EXPECT_GT(stillStalled, 0);  // the hash was abandoned, not finished
    EXPECT_EQ(calls(), 0);

    runTask(runner->start(settings()));
    ASSERT_TRUE(spinUntil([&] { return calls() == 1; }, 10000));
    EXPECT_EQ(handler->calls[0].path, q(in / "2024" / "gross.pdf"));
}

}  // namespace
