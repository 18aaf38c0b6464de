// The OCR step with the real ocrmypdf on PDFs the tests make, and with
// fake-ocrmypdf where a run must fail in a particular way.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "core/files/temporary_copies.h"
#include "core/shell/backend_runtime.h"
#include "core/shell/log_console.h"
#include "core/test_support/registry_test_support.h"
#include "core/test_support/test_support.h"
#include "orvane/testing/isolated_home.h"
#include "pdf_fixtures.h"
#include "pipelines/blank_pages.h"
#include "pipelines/pdf_ocr.h"

using orvane::app::LogConsole;
using orvane::app::OcrResult;
using orvane::app::optimizePdfOrientationAndOcr;
using orvane::app::removeBlankPagesFromPdf;
using orvane::app::temporaryCopiesFolder;
using orvane::app::test::FixturePage;
using orvane::app::test::logContains;
using orvane::app::test::logCount;
using orvane::app::test::q;
using orvane::app::test::readPageTexts;
using orvane::app::test::readText;
using orvane::app::testsupport::runTask;
namespace fs = std::filesystem;

namespace {

const QString kTag = QStringLiteral("[Worker-0 | brief.pdf]");

class PdfOcrTest : public orvane::testing::IsolatedHomeTest {
protected:
    void SetUp() override {
        IsolatedHomeTest::SetUp();
        LogConsole::instance().clear();
        const char* path = std::getenv("PATH");
        savedPath_ = path ? path : "";
        inbox_ = home() / "Eingang";
        fs::create_directories(inbox_);
    }
    void TearDown() override {
        ::setenv("PATH", savedPath_.c_str(), 1);
        IsolatedHomeTest::TearDown();
    }

    // PATH holds only a folder whose "ocrmypdf" is fake-ocrmypdf (and the
    // folders of the tools the fake itself runs).
    void useFakeOcr(const std::vector<std::pair<std::string, std::string>>& settings) {
        const fs::path bin = home() / "fake-bin";
        fs::create_directories(bin);
        fs::create_symlink(orvane::testing::built_program("fake-ocrmypdf"), bin / "ocrmypdf");
        ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
        ::setenv("FAKE_OCRMYPDF_RECORD", record().c_str(), 1);
        for (const auto& [name, value] : settings) ::setenv(name.c_str(), value.c_str(), 1);
    }
    fs::path record() const { return home() / "ocr-runs.txt"; }
    // The recorded runs, each its list of arguments.
    std::vector<std::vector<std::string>> runs() const {
        std::vector<std::vector<std::string>> out(1);
        std::istringstream in(readText(record()));
        for (std::string line; std::getline(in, line);) {
            if (line == "--") out.emplace_back();
            else out.back().push_back(line);
        }
        out.pop_back();
        return out;
    }
    // What the system's temporary folder and the app's private one hold.
    static std::vector<fs::path> temporaryFiles() {
        std::vector<fs::path> out;
        for (const QString& folder : {QDir::tempPath(), temporaryCopiesFolder()}) {
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(folder.toStdString(), ec)) out.push_back(entry.path());
        }
        return out;
    }
    static OcrResult ocr(const fs::path& pdf) { return runTask(optimizePdfOrientationAndOcr(q(pdf), kTag)); }

    fs::path inbox_;
    std::string savedPath_;
};

TEST_F(PdfOcrTest, ScannedGermanLetterGetsATextLayer) {
    const fs::path scan = inbox_ / "Überweisung Müller.pdf";
    orvane::app::test::writeFixturePdf(scan, {FixturePage::scan({"Überweisung an Dr. Müller", "Befund: Größere Lücke"})});
    const std::string before = readText(scan);
    ASSERT_EQ(readPageTexts(scan), std::vector<QString>{QString()});  // an image only

    const OcrResult result = ocr(scan);
    ASSERT_TRUE(result.ocrDone) << LogConsole::instance().lines().join('\n').toStdString();
    const QFileInfo output(result.path);
    // In the app's own folder, owner-only, and nothing of the document in the system's temporary folder.
    EXPECT_EQ(output.absolutePath(), QDir(temporaryCopiesFolder()).absolutePath());
    EXPECT_EQ(fs::status(output.filePath().toStdString()).permissions() & (fs::perms::group_all | fs::perms::others_all),
              fs::perms::none);
    EXPECT_EQ(fs::status(temporaryCopiesFolder().toStdString()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_TRUE(QDir(QDir::tempPath()).isEmpty());
    EXPECT_TRUE(output.fileName().endsWith(QStringLiteral("_Überweisung Müller_ocr_temp.pdf")));
    EXPECT_TRUE(output.fileName().contains(QStringLiteral("_ocr_temp")));
    const std::vector<QString> texts = readPageTexts(output.filePath().toStdString());
    ASSERT_EQ(texts.size(), 1u);
    for (const char* word : {"Überweisung", "Müller", "Befund", "Größere", "Lücke"}) {
        EXPECT_TRUE(texts[0].contains(QString::fromUtf8(word))) << word << " in " << texts[0].toStdString();
    }
    EXPECT_EQ(readText(scan), before);
    EXPECT_EQ(LogConsole::instance().lines().size(), 2);
    EXPECT_TRUE(logContains(kTag + QStringLiteral(" [1/4 OCR START] Optimiere PDF (Drehung, OCR erneuern)...")));
    EXPECT_TRUE(logContains(kTag + QStringLiteral(" [1/4 OCR FERTIG] PDF optimiert.")));
}

TEST_F(PdfOcrTest, ScannedDocumentWithABlankPageComesOutWithTwoTextPages) {
    const fs::path scan = inbox_ / "scan.pdf";
    orvane::app::test::writeFixturePdf(scan, {FixturePage::scan({"Laborbefund vom Montag"}), FixturePage::scan({}),
                                              FixturePage::scan({"Ergebnis: unauffällig"})});
    const OcrResult result = ocr(scan);
    ASSERT_TRUE(result.ocrDone);
    runTask(removeBlankPagesFromPdf(result.path, kTag));
    const std::vector<QString> texts = readPageTexts(result.path.toStdString());
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_TRUE(texts[0].contains(QStringLiteral("Laborbefund")));
    EXPECT_TRUE(texts[1].contains(QStringLiteral("unauffällig")));
    EXPECT_TRUE(logContains(kTag + QStringLiteral(" [2/4 CLEANUP] Entferne 1 leere Seite(n) (Indizes: [1])")));
    EXPECT_TRUE(orvane::app::test::qpdfCheck(result.path.toStdString()).ok);
}

TEST_F(PdfOcrTest, RefusedInputTakesTheFallbackAndThenStaysAsItWas) {
    const fs::path damaged = inbox_ / "kaputt.pdf";
    orvane::app::test::writeDamagedPdf(damaged);
    const fs::path plain = home() / "plain.pdf";
    orvane::app::test::writeFixturePdf(plain, {FixturePage::text({"Vertraulicher Arztbrief mit Text"})});
    const fs::path encrypted = inbox_ / "verschluesselt.pdf";
    orvane::app::test::writeEncryptedPdf(plain, encrypted);

    for (const fs::path& input : {damaged, encrypted}) {
        SCOPED_TRACE(input.filename().string());
        LogConsole::instance().clear();
        const std::string before = readText(input);
        const OcrResult result = ocr(input);
        EXPECT_FALSE(result.ocrDone);
        EXPECT_EQ(result.path, q(input));
        EXPECT_EQ(readText(input), before);
        EXPECT_EQ(logCount(kTag + QStringLiteral(" [1/4 OCR HINWEIS] --redo-ocr fehlgeschlagen: ExitCode ")), 1);
        EXPECT_TRUE(logContains(QStringLiteral(". Versuche Fallback (vorhandenen Text behalten, Scans begradigen)...")));
        EXPECT_EQ(logCount(kTag + QStringLiteral(" [1/4 OCR WARNUNG] OCR komplett fehlgeschlagen. (ExitCode ")), 1);
        EXPECT_FALSE(logContains(QStringLiteral("OCR FERTIG")));
        EXPECT_TRUE(temporaryFiles().empty());
    }
}

TEST_F(PdfOcrTest, MissingProgramWarnsWithTheSearchPathAndTriesNoFallback) {
    const fs::path empty = home() / "leer";
    fs::create_directories(empty);
    ::setenv("PATH", empty.c_str(), 1);
    const fs::path pdf = inbox_ / "brief.pdf";
    orvane::app::test::writeFixturePdf(pdf, {FixturePage::text({"Arztbrief"})});

    const OcrResult result = ocr(pdf);
    EXPECT_FALSE(result.ocrDone);
    EXPECT_EQ(result.path, q(pdf));
    const QStringList lines = LogConsole::instance().lines();
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[1].contains(kTag + QStringLiteral(" [1/4 OCR WARNUNG] OCR-Programm \"ocrmypdf\" konnte nicht "
                                                        "gestartet werden: ")))
        << lines[1].toStdString();
    const QString searchPath = orvane::app::ocrProcessEnvironment(orvane::app::backendDirectory(), q(empty))[0].second;
    EXPECT_TRUE(searchPath.endsWith(QLatin1Char(':') + q(empty)));
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral(". Suchpfad: ") + searchPath))
        << lines[1].toStdString();
    EXPECT_FALSE(logContains(QStringLiteral("HINWEIS")));
}

TEST_F(PdfOcrTest, AttemptsRunWithTheDocumentedArgumentsAndFallBackOnFailure) {
    const fs::path pdf = inbox_ / "Brief (Kopie) -l eng.pdf";  // blanks and an option-like text stay one argument
    orvane::app::test::writeFixturePdf(pdf, {FixturePage::text({"Arztbrief"})});
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> settings;
        bool done;
        std::size_t attempts;
        QString hint;
        QString last;
    } cases[] = {
        {"first attempt works", {}, true, 1, {}, QStringLiteral("[1/4 OCR FERTIG] PDF optimiert.")},
        {"first fails, fallback works",
         {{"FAKE_OCRMYPDF_FAIL", "--redo-ocr"}, {"FAKE_OCRMYPDF_EXIT", "6"}, {"FAKE_OCRMYPDF_STDERR", "  PriorOcrFoundError  "}},
         true, 2,
         QStringLiteral("[1/4 OCR HINWEIS] --redo-ocr fehlgeschlagen: ExitCode 6: PriorOcrFoundError. Versuche Fallback "
                        "(vorhandenen Text behalten, Scans begradigen)..."),
         QStringLiteral("[1/4 OCR FERTIG] PDF per Fallback optimiert.")},
        {"exit 0 without output counts as failed", {{"FAKE_OCRMYPDF_NO_OUTPUT", "1"}}, false, 2,
         QStringLiteral("[1/4 OCR HINWEIS] --redo-ocr fehlgeschlagen: ExitCode 0: . Versuche Fallback"),
         QStringLiteral("[1/4 OCR WARNUNG] OCR komplett fehlgeschlagen. (ExitCode 0: )")},
        {"both fail", {{"FAKE_OCRMYPDF_FAIL", "all"}, {"FAKE_OCRMYPDF_STDERR", "Seite 1 unlesbar"}}, false, 2,
         QStringLiteral("[1/4 OCR HINWEIS] --redo-ocr fehlgeschlagen: ExitCode 2: Seite 1 unlesbar. Versuche Fallback"),
         QStringLiteral("[1/4 OCR WARNUNG] OCR komplett fehlgeschlagen. (ExitCode 2: Seite 1 unlesbar)")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogConsole::instance().clear();
        fs::remove_all(home() / "fake-bin");
        fs::remove(record());
        for (const char* name : {"FAKE_OCRMYPDF_FAIL", "FAKE_OCRMYPDF_EXIT", "FAKE_OCRMYPDF_STDERR", "FAKE_OCRMYPDF_NO_OUTPUT"}) {
            ::unsetenv(name);
        }
        useFakeOcr(c.settings);

        const OcrResult result = ocr(pdf);
        EXPECT_EQ(result.ocrDone, c.done);
        const auto attempts = runs();
        ASSERT_EQ(attempts.size(), c.attempts);
        const std::string output = attempts[0].back();
        EXPECT_EQ(attempts[0], (std::vector<std::string>{"--redo-ocr", "--rotate-pages", "-l", "deu", pdf.string(), output}));
        if (c.attempts == 2) {
            EXPECT_EQ(attempts[1], (std::vector<std::string>{"--skip-text", "--rotate-pages", "--deskew", "-l", "deu",
                                                             pdf.string(), output}));
        }
        if (c.done) {
            EXPECT_EQ(result.path.toStdString(), output);
            EXPECT_EQ(readText(output), readText(pdf));
        } else {
            EXPECT_EQ(result.path, q(pdf));
            EXPECT_FALSE(fs::exists(output));
        }
        const QStringList lines = LogConsole::instance().lines();
        ASSERT_EQ(lines.size(), c.hint.isEmpty() ? 2 : 3);
        if (!c.hint.isEmpty()) {
            EXPECT_TRUE(lines[1].contains(kTag + QLatin1Char(' ') + c.hint)) << lines[1].toStdString();
        }
        EXPECT_TRUE(lines.back().endsWith(kTag + QLatin1Char(' ') + c.last)) << lines.back().toStdString();
        if (c.done) fs::remove(output);
    }
}

}  // namespace
