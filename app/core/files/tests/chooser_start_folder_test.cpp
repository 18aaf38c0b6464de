// Where a chooser opens: the folder its field names, else the base folder,
// else the home folder; a share that does not answer never holds the caller.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/files/chooser_start_folder.h"
#include "core/runtime/executors.h"
#include "core/settings/settings_manager.h"
#include "core/test_support/registry_test_support.h"
#include "core/test_support/test_support.h"
#include "orvane/testing/isolated_home.h"

namespace orvane::app {
namespace {

using namespace test;
using testsupport::runTask;
using namespace std::chrono_literals;

TEST(ChooserStartFolder, TheFieldNamesAFolderOrTheFolderOfAFile) {
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString folder = QDir(tmp.path()).filePath(QStringLiteral("Praxis Ordner"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString file = folder + QStringLiteral("/termine.db");
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    struct Case {
        const char* what;
        QString field;
        QString start;
    };
    const Case cases[] = {
        {"a folder", folder, folder},
        {"blanks around it and a closing slash", QStringLiteral("  ") + folder + QStringLiteral("/ "), folder},
        {"a file in it", file, folder},
        {"a file not made yet", folder + QStringLiteral("/neu.db"), folder},
        {"a folder whose parent is missing", tmp.path() + QStringLiteral("/fehlt/tiefer"), QString()},
        {"a relative path", QStringLiteral("Praxis Ordner"), QString()},
        {"an empty field", QString(), QString()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(folderNamedBy(c.field), c.start) << c.what;
    }
}

class ChooserStart : public orvane::testing::IsolatedHomeTest {
protected:
    void SetUp() override {
        IsolatedHomeTest::SetUp();
        runTask(SettingsManager::instance().init());
    }
    void TearDown() override {
        practiceFolders().setLayer({});
        practiceFolders().setCallLimit(limit_);
        IsolatedHomeTest::TearDown();
    }
    const std::chrono::milliseconds limit_ = practiceFolders().callLimit();
};

TEST_F(ChooserStart, WithoutANamedFolderTheBaseFolderThenHome) {
    const fs::path base = home() / "Praxis";
    const Json settings = Json{{"dexmora_network_base", base.string()}};
    EXPECT_EQ(runTask(chooserStartFolder(q(home() / "fehlt" / "x"), settings)), q(home()));
    fs::create_directories(base);
    EXPECT_EQ(runTask(chooserStartFolder(q(home() / "fehlt" / "x"), settings)), q(base));
    EXPECT_EQ(runTask(chooserStartFolder(QString(), settings)), q(base));
    fs::create_directories(home() / "Ablage");
    EXPECT_EQ(runTask(chooserStartFolder(q(home() / "Ablage"), settings)), q(home() / "Ablage"));
}

TEST_F(ChooserStart, AShareThatHangsCostsOneTimeLimitAndTheChooserOpensAtHome) {
    const fs::path base = home() / "Praxis";
    fs::create_directories(base / "Eingang");
    const Json settings = Json{{"dexmora_network_base", base.string()}};
    // Field and base lie on one share, and every call on it blocks until the test lets go.
    std::atomic<bool> hanging{true};
    practiceFolders().setLayer([&hanging](const std::function<void()>& call) {
        while (hanging.load()) std::this_thread::sleep_for(5ms);
        call();
    });
    practiceFolders().setCallLimit(1500ms);
    QElapsedTimer clock;
    clock.start();
    const QString start = runTask(chooserStartFolder(q(base / "Eingang"), settings));
    const qint64 took = clock.elapsed();
    hanging = false;
    EXPECT_EQ(start, q(home()));
    // Both folders are looked at side by side: one limit, not one per folder.
    EXPECT_LT(took, 2900);
    // Once the share answers, the field's folder is where the chooser opens.
    practiceFolders().setLayer({});
    EXPECT_EQ(runTask(chooserStartFolder(q(base / "Eingang"), settings)), q(base / "Eingang"));
}

}  // namespace
}  // namespace orvane::app
