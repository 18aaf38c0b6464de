// Temporary copies of patient documents: the app's own owner-only folder,
// cleared of what a quit left, and the programs that write there.
#include <gtest/gtest.h>

#include <QCoro/QCoroProcess>
#include <QDir>
#include <QProcess>

#include <chrono>
#include <thread>

#include "core/files/private_child_process.h"
#include "core/files/temporary_copies.h"
#include "core/test_support/registry_test_support.h"
#include "core/test_support/test_support.h"
#include "orvane/testing/isolated_home.h"

namespace orvane::app {
namespace {

using namespace test;
using testsupport::runTask;

constexpr fs::perms kOthers = fs::perms::group_all | fs::perms::others_all;

class TemporaryCopies : public orvane::testing::IsolatedHomeTest {
protected:
    fs::path folder() const { return fs::path(temporaryCopiesFolder().toStdString()); }
};

TEST_F(TemporaryCopies, TheFolderIsTheAppsOwnAndLeftoversGoAtTheStart) {
    EXPECT_NE(folder().parent_path(), fs::path(QDir::tempPath().toStdString()));
    // What a quit during OCR left, a folder of a program's scratch files, and
    // a link that must not lead the clearing elsewhere.
    const fs::path elsewhere = home() / "Praxis";
    writeText(elsewhere / "befund.pdf", "bleibt");
    fs::create_directories(folder());
    fs::permissions(folder(), fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    writeText(folder() / "1736431200_Scan_ocr_temp.pdf", "%PDF");
    writeText(folder() / "ocrmypdf.io.x1" / "000001.png", "seite");
    fs::create_directory_symlink(elsewhere, folder() / "verweis");
    EXPECT_EQ(clearTemporaryCopies(), 3);
    EXPECT_TRUE(fs::is_empty(folder()));
    EXPECT_EQ(fs::status(folder()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(readText(elsewhere / "befund.pdf"), "bleibt");

    // A link in the folder's own place is replaced by a folder; its target stays untouched.
    fs::remove(folder());
    fs::create_directory_symlink(elsewhere, folder());
    EXPECT_EQ(clearTemporaryCopies(), 0);
    EXPECT_FALSE(fs::is_symlink(folder()));
    EXPECT_TRUE(fs::is_directory(folder()));
    EXPECT_EQ(readText(elsewhere / "befund.pdf"), "bleibt");
}

TEST_F(TemporaryCopies, TheAppsOwnCopiesAreOwnerOnlyAndNamedAfterTheirDocument) {
    const QString a = createTemporaryCopy(QStringLiteral("/praxis/Eingang/Scan 1.pdf"), QStringLiteral("_noblank.pdf"));
    const QString b = createTemporaryCopy(QStringLiteral("/praxis/Eingang/Scan 1.pdf"), QStringLiteral("_noblank.pdf"));
    EXPECT_NE(a, b);
    for (const QString& copy : {a, b}) {
        EXPECT_EQ(QFileInfo(copy).absolutePath(), temporaryCopiesFolder());
        EXPECT_TRUE(copy.endsWith(QStringLiteral("_Scan 1_noblank.pdf"))) << copy.toStdString();
        EXPECT_EQ(fs::status(copy.toStdString()).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
    }
    // Leaving for a practice folder, a copy takes its document's permissions.
    const fs::path original = home() / "befund.pdf";
    writeText(original, "x");
    fs::permissions(original, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    ASSERT_TRUE(adoptPermissionsOf(a, q(original)));
    EXPECT_EQ(fs::status(a.toStdString()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

QCoro::Task<int> runToEnd(QProcess* process, QString program, QStringList arguments) {
    auto coro = qCoro(*process);
    auto starting = coro.start(program, arguments);
    co_await starting;
    auto finishing = coro.waitForFinished(std::chrono::milliseconds(20000));
    co_await finishing;
    co_return process->exitCode();
}

// Running, and not a zombie waiting for whoever reaps it.
bool alive(qint64 pid) {
    const std::string stat = readText(fs::path("/proc") / std::to_string(pid) / "stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST_F(TemporaryCopies, ADocumentProgramWritesOwnerOnlyInThePrivateFolderAndEndsWithTheQuit) {
    ASSERT_TRUE(runTask(prepareTemporaryCopies()).isEmpty());
    // What a program makes, in its working folder and in the one TMPDIR names.
    const fs::path made = home() / "ausgabe.pdf";
    QProcess writer;
    makePrivateChild(writer);
    const QString script = QStringLiteral("echo x > \"$1\"; echo y > \"$TMPDIR/seite.png\"");
    EXPECT_EQ(runTask(runToEnd(&writer, QStringLiteral("/bin/sh"),
                               {QStringLiteral("-c"), script, QStringLiteral("sh"), q(made)})),
              0);
    EXPECT_EQ(fs::status(made).permissions() & kOthers, fs::perms::none);
    EXPECT_TRUE(fs::exists(folder() / "seite.png"));
    EXPECT_EQ(fs::status(folder() / "seite.png").permissions() & kOthers, fs::perms::none);
    EXPECT_EQ(runningPrivateChildren(), 0);

    // A program with a helper of its own (ocrmypdf runs tesseract): the quit ends both.
    QProcess worker;
    makePrivateChild(worker);
    const fs::path helperPid = home() / "helper.pid";
    worker.start(QStringLiteral("/bin/sh"),
                 {QStringLiteral("-c"), QStringLiteral("sleep 60 & echo $! > \"$1\"; wait"), QStringLiteral("sh"),
                  q(helperPid)});
    ASSERT_TRUE(worker.waitForStarted(5000));
    for (int i = 0; i < 500 && readText(helperPid).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const qint64 helper = std::stoll(readText(helperPid));
    EXPECT_EQ(runningPrivateChildren(), 1);
    endPrivateChildren();
    EXPECT_TRUE(worker.waitForFinished(5000));
    for (int i = 0; i < 500 && alive(helper); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(alive(helper));
}

}  // namespace
}  // namespace orvane::app
