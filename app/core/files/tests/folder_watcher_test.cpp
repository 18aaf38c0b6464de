#include "core/files/folder_watcher.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <utility>

#include "core/test_support/registry_test_support.h"
#include "core/test_support/runner_test_support.h"
#include "core/test_support/test_support.h"
#include "orvane/testing/isolated_home.h"

using namespace orvane::app;
using namespace orvane::app::test;
using Kind = FolderWatcher::EventKind;

namespace {

class FolderWatcherTest : public orvane::testing::IsolatedHomeTest {
protected:
    void SetUp() override {
        IsolatedHomeTest::SetUp();
        root = home() / "Eingang";
        fs::create_directories(root / "alt" / "tief");
    }

    void TearDown() override {
        closeWatcher();
        IsolatedHomeTest::TearDown();
    }

    void closeWatcher() {
        if (watcher) testsupport::runTask(watcher->close());
        watcher.reset();
    }

    void watch() {
        closeWatcher();
        watcher = testsupport::runTask(FolderWatcher::open(q(root)));
        QObject::connect(watcher.get(), &FolderWatcher::fileEvent,
                         [this](Kind kind, const QString& path) { events.insert({kind, path}); });
        QObject::connect(watcher.get(), &FolderWatcher::rootLost, [this] { ++lost; });
    }

    bool seen(Kind kind, const fs::path& p) {
        return spinUntil([&] { return events.count({kind, q(p)}) > 0; }, 3000);
    }

    fs::path root;
    std::unique_ptr<FolderWatcher> watcher;
    std::set<std::pair<Kind, QString>> events;
    int lost = 0;
};

TEST_F(FolderWatcherTest, ReportsFilesAnywhereBelowIncludingFoldersCreatedLater) {
    watch();
    writeText(root / "alt" / "tief" / "a.pdf", "x");
    EXPECT_TRUE(seen(Kind::Add, root / "alt" / "tief" / "a.pdf"));
    EXPECT_TRUE(seen(Kind::Modify, root / "alt" / "tief" / "a.pdf"));

    // A folder tree moved in at once: its files existed before any watch on it.
    const fs::path outside = home() / "draussen";
    writeText(outside / "sub" / "b.pdf", "y");
    fs::rename(outside, root / "neu");
    EXPECT_TRUE(seen(Kind::Add, root / "neu" / "sub" / "b.pdf"));
    // ... and the new folders are watched from then on.
    writeText(root / "neu" / "sub" / "c.pdf", "z");
    EXPECT_TRUE(seen(Kind::Modify, root / "neu" / "sub" / "c.pdf"));

    fs::remove(root / "neu" / "sub" / "c.pdf");
    EXPECT_TRUE(seen(Kind::Remove, root / "neu" / "sub" / "c.pdf"));

    // A sub-folder moved out of the tree is no longer reported under its old name.
    fs::rename(root / "neu", home() / "weg");
    spinFor(100);
    events.clear();
    writeText(home() / "weg" / "sub" / "d.pdf", "w");
    spinFor(200);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(lost, 0);
}

TEST_F(FolderWatcherTest, NoticesWhenTheFolderItselfGoesAway) {
    const struct {
        const char* what;
        std::function<void(const fs::path&)> take;
    } cases[] = {
        {"removed", [](const fs::path& p) { fs::remove_all(p); }},
        {"moved", [](const fs::path& p) { fs::rename(p, p.parent_path() / "verschoben"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(home() / "verschoben");
        fs::create_directories(root);
        lost = 0;
        watch();
        const auto identity = watcher->identity();
        ASSERT_TRUE(identity.has_value());
        EXPECT_EQ(folderIdentity(q(root)), identity);
        c.take(root);
        EXPECT_TRUE(spinUntil([&] { return lost == 1; }, 3000));
        EXPECT_FALSE(watcher->rootWatchAlive());
        spinFor(50);
        EXPECT_EQ(lost, 1);
    }
}

TEST_F(FolderWatcherTest, AfterLostEventsSubFoldersAreWatchedAsTheyAreNow) {
    // The kernel drops events once its queue for one watcher is full; the news
    // that a sub-folder went and came back, or moved away, may be among them.
    int queueLimit = 0;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queueLimit;
    if (queueLimit <= 0 || queueLimit > 200000) GTEST_SKIP() << "inotify queue limit " << queueLimit;
    fs::create_directories(root / "wieder");
    watch();
    // Every file raises two events; the event loop does not run meanwhile.
    const int files = queueLimit / 2 + 100;
    for (int i = 0; i < files; ++i) writeText(root / ("flut" + std::to_string(i) + ".tmp"), "x");
    fs::remove_all(root / "wieder");
    fs::create_directories(root / "wieder");
    fs::rename(root / "alt", home() / "weg");
    spinFor(300);
    ASSERT_TRUE(spinUntil([&] { return !watcher->walking(); }));

    events.clear();
    writeText(root / "wieder" / "a.pdf", "x");
    EXPECT_TRUE(seen(Kind::Modify, root / "wieder" / "a.pdf"));
    writeText(home() / "weg" / "tief" / "b.pdf", "y");
    spinFor(200);
    for (const auto& [kind, path] : events) {
        EXPECT_FALSE(path.startsWith(q(root / "alt"))) << path.toStdString();
    }
    EXPECT_EQ(watcher->watchedFolderCount(), 2u);  // the folder itself and "wieder"
}

TEST_F(FolderWatcherTest, RefusesAFolderThatCannotBeWatched) {
    EXPECT_THROW(testsupport::runTask(FolderWatcher::open(q(home() / "fehlt"))), std::runtime_error);
}

}  // namespace
