// One copy of the app per user: the lock, the request that raises the
// running copy's window, and a lock that ends with its process, also a killed one.
#include <gtest/gtest.h>

#include <QProcess>
#include <QLocalSocket>
#include <QTest>

#include <chrono>
#include <memory>

#include "core/shell/single_instance.h"
#include "core/test_support/registry_test_support.h"
#include "orvane/testing/isolated_home.h"

namespace orvane::app {
namespace {

using testsupport::runTask;

class OneCopy : public orvane::testing::IsolatedHomeTest {
protected:
    QString folder() const { return QString::fromStdString((home() / "laufzeit").string()); }
};

TEST_F(OneCopy, ASecondStartIsRefusedAndBringsTheFirstForward) {
    int raised = 0;
    auto first = std::make_unique<SingleInstance>(folder());
    EXPECT_EQ(runTask(first->claim([&raised] { ++raised; })), SingleInstance::Claim::Won);
    SingleInstance second(folder());
    EXPECT_EQ(runTask(second.claim([] {})), SingleInstance::Claim::Running);
    ASSERT_TRUE(QTest::qWaitFor([&] { return raised == 1; }, 5000));
    // The first copy ends: the next start is the one copy.
    first.reset();
    SingleInstance third(folder());
    EXPECT_EQ(runTask(third.claim([] {})), SingleInstance::Claim::Won);
}

TEST_F(OneCopy, TheLockOfAKilledCopyIsGoneWithIt) {
    // Another process holds the lock on the very file, as a running copy does.
    const QString lock = folder() + QStringLiteral("/orvane.lock");
    std::filesystem::create_directories(folder().toStdString());
    QProcess holder;
    // One process that takes the lock and then sleeps with it.
    holder.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("exec 9>\"$1\"; flock -x 9; exec sleep 60"),
                                            QStringLiteral("sh"), lock});
    ASSERT_TRUE(holder.waitForStarted(5000));
    bool refused = false;
    for (int i = 0; i < 100 && !refused; ++i) {
        SingleInstance probe(folder());
        refused = runTask(probe.claim([] {})) == SingleInstance::Claim::Running;
        if (!refused) QTest::qWait(20);
    }
    EXPECT_TRUE(refused);
    holder.kill();  // SIGKILL: nothing of it can let go of the lock itself
    ASSERT_TRUE(holder.waitForFinished(5000));
    SingleInstance next(folder());
    EXPECT_EQ(runTask(next.claim([] {})), SingleInstance::Claim::Won);
}

TEST_F(OneCopy, AnythingButTheRequestRaisesNothing) {
    int raised = 0;
    SingleInstance first(folder());
    ASSERT_EQ(runTask(first.claim([&raised] { ++raised; })), SingleInstance::Claim::Won);
    QLocalSocket stranger;
    stranger.connectToServer(folder() + QStringLiteral("/orvane-instance"));
    ASSERT_TRUE(stranger.waitForConnected(3000));
    stranger.write("delete everything\n");
    stranger.waitForBytesWritten(3000);
    QTest::qWait(300);
    EXPECT_EQ(raised, 0);
}

}  // namespace
}  // namespace orvane::app
