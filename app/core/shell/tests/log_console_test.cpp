#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <unistd.h>

#include <cstdio>
#include <thread>
#include <vector>

#include "core/shell/log_console.h"

using orvane::app::customPrint;
using orvane::app::LogConsole;
using orvane::app::logNotifier;

namespace {

class LogConsoleTest : public ::testing::Test {
protected:
    void SetUp() override { logNotifier().clear(); }
};

// Removes the "[yyyy-MM-dd HH:mm:ss] " stamp.
QString text(const QString& line) { return line.mid(22); }

TEST_F(LogConsoleTest, LineIsStampedWithLocalTimeToTheSecond) {
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    customPrint(QStringLiteral("Start"));
    const QDateTime after = QDateTime::currentDateTime().addSecs(1);

    const QStringList lines = logNotifier().lines();
    ASSERT_EQ(lines.size(), 1);
    static const QRegularExpression format(QStringLiteral(R"(^\[(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})\] Start$)"));
    const auto match = format.match(lines.first());
    ASSERT_TRUE(match.hasMatch()) << lines.first().toStdString();
    const QDateTime stamp = QDateTime::fromString(match.captured(1), QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    EXPECT_GE(stamp, before.addMSecs(-before.time().msec()));
    EXPECT_LE(stamp, after);
}

TEST_F(LogConsoleTest, KeepsTheNewestThousandLines) {
    for (int i = 1; i <= 1000; ++i) customPrint(QString::number(i));
    ASSERT_EQ(logNotifier().lines().size(), 1000);
    EXPECT_EQ(text(logNotifier().lines().first()), QStringLiteral("1"));

    customPrint(QStringLiteral("1001"));
    const QStringList lines = logNotifier().lines();
    ASSERT_EQ(lines.size(), 1000);
    EXPECT_EQ(text(lines.first()), QStringLiteral("2"));
    EXPECT_EQ(text(lines.last()), QStringLiteral("1001"));
}

TEST_F(LogConsoleTest, SnapshotsNeverChangeAndEveryLineNotifies) {
    customPrint(QStringLiteral("eins"));
    const QStringList before = logNotifier().lines();
    QSignalSpy spy(&logNotifier(), &LogConsole::changed);

    customPrint(QStringLiteral("zwei"));

    EXPECT_EQ(before.size(), 1);  // the old list is not changed in place
    ASSERT_EQ(spy.count(), 1);
    const QStringList announced = spy.at(0).at(0).toStringList();
    ASSERT_EQ(announced.size(), 2);
    EXPECT_EQ(text(announced.last()), QStringLiteral("zwei"));
}

TEST_F(LogConsoleTest, TextWithLineBreaksIsOneEntryAndOneConsoleWrite) {
    // Standard output goes to a pipe for the duration of the print.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(fds[1], STDOUT_FILENO);
    customPrint(QStringLiteral("Zeile 1\nZeile 2"));
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(fds[1]);
    char buffer[256] = {};
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer - 1);
    ::close(fds[0]);

    const QStringList lines = logNotifier().lines();
    ASSERT_EQ(lines.size(), 1);
    EXPECT_EQ(text(lines.first()), QStringLiteral("Zeile 1\nZeile 2"));
    // The echo carries the text without the stamp.
    EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0), "Zeile 1\nZeile 2\n");
}

TEST_F(LogConsoleTest, PrintsFromThreadsKeepEveryLineAndAreAnnouncedOnTheUiThread) {
    QStringList lastAnnounced;
    bool announcedOffThread = false;
    QObject receiver;
    QObject::connect(&logNotifier(), &LogConsole::changed, &receiver, [&](const QStringList& lines) {
        if (QThread::currentThread() != receiver.thread()) announcedOffThread = true;
        lastAnnounced = lines;
    });

    constexpr int kThreads = 8;
    constexpr int kEach = 100;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i) customPrint(QStringLiteral("T%1-%2").arg(t).arg(i));
        });
    }
    for (auto& thread : threads) thread.join();

    const QStringList lines = logNotifier().lines();
    ASSERT_EQ(lines.size(), kThreads * kEach);
    QSet<QString> seen;
    for (const QString& line : lines) seen.insert(text(line));
    EXPECT_EQ(seen.size(), kThreads * kEach);
    for (int t = 0; t < kThreads; ++t) {  // each thread's lines stay in its order
        int last = -1;
        for (const QString& line : lines) {
            const QString body = text(line);
            if (!body.startsWith(QStringLiteral("T%1-").arg(t))) continue;
            const int i = body.section(QLatin1Char('-'), 1).toInt();
            EXPECT_GT(i, last);
            last = i;
        }
    }

    // The queued announcements arrive on this thread and end with the full list.
    ASSERT_TRUE(QTest::qWaitFor([&] { return lastAnnounced.size() == kThreads * kEach; }, 5000));
    EXPECT_FALSE(announcedOffThread);
    EXPECT_EQ(lastAnnounced, lines);
}

}  // namespace
