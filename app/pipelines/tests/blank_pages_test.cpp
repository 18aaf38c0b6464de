// Blank-page removal on PDFs the tests make: which pages count as blank,
// which documents are left alone, and that a changed file stays a valid PDF.
#include <gtest/gtest.h>

#include <QDir>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "core/files/filesystem_helpers.h"
#include "core/files/temporary_copies.h"
#include "core/runtime/executors.h"
#include "core/shell/log_console.h"
#include "core/test_support/registry_test_support.h"
#include "core/test_support/test_support.h"
#include "orvane/testing/isolated_home.h"
#include "pdf_fixtures.h"
#include "pipelines/blank_pages.h"

using orvane::app::isBlankPageText;
using orvane::app::LogConsole;
using orvane::app::removeBlankPagesFromPdf;
using orvane::app::temporaryCopiesFolder;
using orvane::app::test::FixturePage;
using orvane::app::test::logContains;
using orvane::app::test::q;
using orvane::app::test::qpdfCheck;
using orvane::app::test::readPageTexts;
using orvane::app::test::readText;
using orvane::app::test::writeFixturePdf;
using orvane::app::testsupport::runTask;
namespace fs = std::filesystem;

namespace {

const QString kTag = QStringLiteral("[Worker-1 | befund.pdf]");

class BlankPagesTest : public orvane::testing::IsolatedHomeTest {
protected:
    void SetUp() override {
        IsolatedHomeTest::SetUp();
        LogConsole::instance().clear();
        pdf_ = home() / "Eingang" / "befund.pdf";
    }
    void removeBlankPages() { runTask(removeBlankPagesFromPdf(q(pdf_), kTag)); }
    // Neither the system's temporary folder nor the app's private one holds a copy.
    static bool temporaryFolderEmpty() {
        return QDir(QDir::tempPath()).isEmpty() && QDir(temporaryCopiesFolder()).isEmpty();
    }

    fs::path pdf_;
};

TEST(BlankPageText, FewerThanFifteenCharactersAfterTrimmingIsBlank) {
    const struct {
        QString text;
        bool blank;
    } cases[] = {
        {QString(), true},
        {QStringLiteral(" \n\t "), true},
        {QStringLiteral("- 2 -"), true},
        {QStringLiteral("12345678901234"), true},                   // 14
        {QStringLiteral("123456789012345"), false},                 // 15
        {QStringLiteral("\n  12345678901234 \u00a0\r\n"), true},   // white space at both ends does not count
        {QStringLiteral("1234567 1234567"), false},                 // inner blanks count
        {QStringLiteral("Größenänderung"), true},                   // 14 letters, not bytes
        {QStringLiteral("Größenänderung!"), false},
    };
    for (const auto& c : cases) EXPECT_EQ(isBlankPageText(c.text), c.blank) << c.text.toStdString();
}

TEST_F(BlankPagesTest, BlankPagesAreRemovedAndTheFileStaysValid) {
    const std::string body = "Dies ist der eigentliche Befundtext";
    const struct {
        const char* name;
        std::vector<FixturePage> pages;
        std::vector<QString> kept;
        QString line;
    } cases[] = {
        {"page number only in the middle",
         {FixturePage::text({body, "Seite 1"}), FixturePage::text({"Seite 2"}), FixturePage::text({"Zweiter Teil des Befundes"})},
         {QString::fromStdString(body) + QStringLiteral("\nSeite 1"), QStringLiteral("Zweiter Teil des Befundes")},
         QStringLiteral("Entferne 1 leere Seite(n) (Indizes: [1])")},
        {"several, first and last too",
         {FixturePage::blank(), FixturePage::text({body}), FixturePage::text({"12345678901234"}),
          FixturePage::text({"123456789012345"}), FixturePage::blank()},
         {QString::fromStdString(body), QStringLiteral("123456789012345")},
         QStringLiteral("Entferne 3 leere Seite(n) (Indizes: [0, 2, 4])")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogConsole::instance().clear();
        writeFixturePdf(pdf_, c.pages);
        // Shared with the practice's other users: the document stays as open as it was.
        fs::permissions(pdf_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
        removeBlankPages();
        EXPECT_EQ(fs::status(pdf_).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
        EXPECT_EQ(readPageTexts(pdf_), c.kept);
        const auto check = qpdfCheck(pdf_);
        EXPECT_TRUE(check.ok) << check.output;
        const QStringList lines = LogConsole::instance().lines();
        ASSERT_EQ(lines.size(), 1);
        EXPECT_TRUE(lines[0].endsWith(kTag + QStringLiteral(" [2/4 CLEANUP] ") + c.line)) << lines[0].toStdString();
        EXPECT_TRUE(temporaryFolderEmpty());
    }
}

TEST_F(BlankPagesTest, DocumentsWithoutPagesToRemoveStayUnchanged) {
    const struct {
        const char* name;
        std::vector<FixturePage> pages;
    } cases[] = {
        {"one blank page", {FixturePage::blank()}},
        {"one page with a page number", {FixturePage::text({"1"})}},
        {"all blank", {FixturePage::blank(), FixturePage::text({"Seite 2"}), FixturePage::blank()}},
        {"none blank", {FixturePage::text({"Erste Seite mit Inhalt"}), FixturePage::text({"Zweite Seite mit Inhalt"})}},
        {"scans without text layer", {FixturePage::scan({"Nur ein Bild"}), FixturePage::scan({"Noch ein Bild"})}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogConsole::instance().clear();
        writeFixturePdf(pdf_, c.pages);
        const std::string before = readText(pdf_);
        const auto modified = fs::last_write_time(pdf_);
        removeBlankPages();
        EXPECT_EQ(readText(pdf_), before);
        EXPECT_EQ(fs::last_write_time(pdf_), modified);
        EXPECT_TRUE(LogConsole::instance().lines().isEmpty());
        EXPECT_TRUE(temporaryFolderEmpty());
    }
}

TEST_F(BlankPagesTest, UnreadableFilesAreLoggedAndLeftAsTheyWere) {
    const fs::path plain = home() / "plain.pdf";
    writeFixturePdf(plain, {FixturePage::text({"Befundtext auf Seite eins"}), FixturePage::blank()});
    const struct {
        const char* name;
        std::function<void()> make;
    } cases[] = {
        {"damaged", [&] { orvane::app::test::writeDamagedPdf(pdf_); }},
        {"encrypted", [&] { orvane::app::test::writeEncryptedPdf(plain, pdf_); }},
        {"not a pdf", [&] { orvane::app::test::writeText(pdf_, "Hallo"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogConsole::instance().clear();
        fs::remove(pdf_);
        c.make();
        const std::string before = readText(pdf_);
        removeBlankPages();
        EXPECT_EQ(readText(pdf_), before);
        const QStringList lines = LogConsole::instance().lines();
        ASSERT_EQ(lines.size(), 1);
        EXPECT_TRUE(lines[0].contains(kTag + QStringLiteral(" [2/4 WARNUNG] Fehler beim Entfernen leerer Seiten: ")))
            << lines[0].toStdString();
        EXPECT_TRUE(temporaryFolderEmpty());
    }

    LogConsole::instance().clear();
    fs::remove(pdf_);
    removeBlankPages();  // a missing file: nothing to do, nothing to say
    EXPECT_FALSE(fs::exists(pdf_));
    EXPECT_TRUE(LogConsole::instance().lines().isEmpty());
}

// The practice folder's calls pass through a layer: the first ones (look,
// read) go through, the one after them fails, as a move onto a share can.
TEST_F(BlankPagesTest, AFailedMoveOrAShareThatDoesNotAnswerKeepsTheOriginal) {
    auto& folders = orvane::app::practiceFolders();
    const struct {
        const char* name;
        int passing;  // calls that go through before the layer steps in
        bool hang;    // the call does not answer instead of failing
        QString error;
    } cases[] = {
        {"move fails", 2, false, QStringLiteral("Verschieben fehlgeschlagen")},
        {"share does not answer", 0, true, QStringLiteral("Netzlaufwerk antwortet nicht")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogConsole::instance().clear();
        writeFixturePdf(pdf_, {FixturePage::text({"Befundtext auf Seite eins"}), FixturePage::blank()});
        const std::string before = readText(pdf_);
        auto calls = std::make_shared<std::atomic<int>>(0);
        auto release = std::make_shared<std::atomic<bool>>(false);
        folders.setCallLimit(std::chrono::milliseconds(200));
        folders.setLayer([calls, release, passing = c.passing, hang = c.hang](const std::function<void()>& call) {
            if (calls->fetch_add(1) < passing) return call();
            if (!hang) throw orvane::app::FileSystemError("Verschieben fehlgeschlagen");
            while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        });
        removeBlankPages();
        release->store(true);
        folders.setLayer({});
        folders.setCallLimit(std::chrono::seconds(10));
        EXPECT_EQ(readText(pdf_), before);
        const QStringList lines = LogConsole::instance().lines();
        ASSERT_FALSE(lines.isEmpty());
        EXPECT_TRUE(lines.back().contains(kTag + QStringLiteral(" [2/4 WARNUNG] Fehler beim Entfernen leerer Seiten: ")));
        EXPECT_TRUE(lines.back().contains(c.error)) << lines.back().toStdString();
        EXPECT_TRUE(temporaryFolderEmpty());
    }
}

}  // namespace
