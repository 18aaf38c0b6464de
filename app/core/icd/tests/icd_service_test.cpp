// The ICD catalogue: the code normalisation, the bundled catalogue copied out
// once, the schema learnt from a catalogue of another layout (with names that
// only work quoted), lookups by text and by code, and a catalogue that cannot
// be opened.
#include <gtest/gtest.h>

#include <QCoro/QCoroTask>

#include <filesystem>
#include <string>
#include <vector>

#include "core/icd/icd_service.h"
#include "core/shell/log_console.h"
#include "core/test_support/registry_test_support.h"
#include "core/test_support/test_support.h"
#include "orvane/common/sqlite.h"
#include "orvane/testing/isolated_home.h"

namespace fs = std::filesystem;
namespace sql = orvane::common::sqlite;
using namespace orvane::app;
using orvane::app::test::logContains;
using orvane::app::test::logCount;
using orvane::app::test::q;
using orvane::app::testsupport::runTask;

namespace {

TEST(IcdNormalisation, CleansTheWrittenCode) {
    // Pairs of written and expected form. "Z00.0--" shows that just one dash is dropped, "-" that
    // nothing may be left after it, and "AB123" that a second letter keeps the dot from being set.
    const std::pair<const char*, const char*> cases[] = {
        {"i10.90 ", "I10.90"}, {" e11.9 0", "E11.90"}, {"I10.90!", "I10.90"}, {"M54.5+*#", "M54.5"},
        {"K35.8-", "K35.8"},   {"I109", "I10.9"},      {"E1190", "E11.90"},   {"J00", "J00"},
        {"", ""},              {"unbekannt", ""},      {"n/a", ""},           {"-", ""},
        {"Z00.0--", "Z00.0-"}, {"AB123", "AB123"},
    };
    for (const auto& [written, normal] : cases) {
        EXPECT_EQ(IcdService::normalizedForm(QString::fromUtf8(written)), QString::fromUtf8(normal)) << written;
    }
}

// Gives each test a catalogue path of its own. The path is only a name at first: the test decides
// whether a file lies there before the service starts, and so whether init() copies or just opens.
class IcdServiceTest : public orvane::testing::IsolatedHomeTest {
protected:
    void SetUp() override {
        IsolatedHomeTest::SetUp();
        // The log console is one shared instance, so lines from an earlier test could otherwise
        // satisfy logContains() or raise logCount().
        LogConsole::instance().clear();
        catalog = home() / "support" / "icd_catalog.db";
    }
    // A catalogue of its own layout: tables the schema learning must pass
    // over, then the one with both columns under names that need quoting.
    fs::path writeCustomCatalog(const fs::path& file) {
        // SQLite creates a missing database file but not the folder it belongs in.
        fs::create_directories(file.parent_path());
        sql::Database db(file);
        // The order is part of the test. "notes" has a code column but no text column, and its
        // AUTOINCREMENT makes SQLite add sqlite_sequence; "later" would qualify but comes after
        // the table that should win. Among the rows, K35.8 stands before K35.2, so a word found in
        // both must give K35.8.
        db.exec(R"(CREATE TABLE Android_Metadata (locale TEXT);
                   CREATE TABLE notes (id INTEGER PRIMARY KEY AUTOINCREMENT, code TEXT);
                   INSERT INTO notes (code) VALUES ('X');
                   CREATE TABLE "Kat ""A""" ("ICD" TEXT, "Diagnose Text" TEXT);
                   INSERT INTO "Kat ""A""" VALUES ('K35.8', 'Akute Appendizitis, nicht näher bezeichnet');
                   INSERT INTO "Kat ""A""" VALUES ('K35.2', 'Akute Appendizitis mit generalisierter Peritonitis');
                   INSERT INTO "Kat ""A""" VALUES (NULL, 'Kopf ohne Code');
                   INSERT INTO "Kat ""A""" VALUES ('A09.0', 'Gastroenteritis o. n. A.');
                   INSERT INTO "Kat ""A""" VALUES ('I10.90', 'Essentielle Hypertonie');
                   CREATE TABLE later (code TEXT, text TEXT);)");
        return file;
    }
    fs::path catalog;
};

// Runs against the real bundled asset, so the expected codes below rely on its content: it must
// hold I10.90 and K35.8, but neither I10.9 nor Q99.9.
TEST_F(IcdServiceTest, BundledCatalogueIsCopiedOutOnceAndConfirmsCodes) {
    IcdService icd(q(catalog), IcdService::bundledAssetPath());
    runTask(icd.init());
    ASSERT_TRUE(fs::exists(catalog));
    EXPECT_TRUE(icd.isInitialized());
    EXPECT_TRUE(logContains(QStringLiteral("[ICD] Katalog-Datenbank erfolgreich extrahiert.")));
    EXPECT_TRUE(logContains(QStringLiteral("[ICD] Datenbank geladen.")));

    const std::pair<const char*, const char*> codes[] = {
        {"i10.90 ", "I10.90"},  // lower case with a trailing blank
        {"I109", "I10.90"},     // only the code with a trailing "0" is in the catalogue
        {"K35.8", "K35.8"},
        {"Q99.9", ""},          // not in the catalogue
        {"n/a", ""},
    };
    for (const auto& [written, confirmed] : codes) {
        EXPECT_EQ(runTask(icd.validateAndNormalizeIcd(QString::fromUtf8(written))), QString::fromUtf8(confirmed)) << written;
    }
    EXPECT_EQ(runTask(icd.findIcdCode(QStringLiteral("Appendizitis"))), QStringLiteral("K35.8"));

    // Never refreshed: a later service finds the file and only opens it.
    LogConsole::instance().clear();
    // The asset path leads nowhere on purpose: an attempt to copy again would log the warning that
    // the next check rules out.
    IcdService again(q(catalog), QStringLiteral("/nonexistent/asset.db"));
    runTask(again.init());
    EXPECT_FALSE(logContains(QStringLiteral("[ICD WARNUNG]")));
    EXPECT_TRUE(logContains(QStringLiteral("[ICD] Datenbank geladen.")));
}

TEST_F(IcdServiceTest, SchemaIsLearntFromTheFileAndSearchesAreBound) {
    writeCustomCatalog(catalog);
    IcdService icd(q(catalog), QStringLiteral("/nonexistent/asset.db"));
    runTask(icd.init());
    // The schema is empty until init() has finished, so it is read only after that.
    const IcdService::Schema schema = runTask(icd.schema());
    EXPECT_EQ(schema.table, QStringLiteral("Kat \"A\""));
    EXPECT_EQ(schema.codeColumn, QStringLiteral("ICD"));
    EXPECT_EQ(schema.textColumn, QStringLiteral("Diagnose Text"));

    struct Case {
        const char* search;
        std::optional<QString> code;
    };
    // In the last case the pieces are "x'", "OR", "1=1" and "--", none longer than three
    // characters, so the whole string is bound as one value. Were it read as SQL, the condition
    // would hold for every row and a code would come back.
    const Case cases[] = {
        {"Appendizitis", QStringLiteral("K35.8")},                   // the first row whose text holds the word
        {"Verdacht auf Peritonitis", QStringLiteral("K35.2")},       // "auf" is too short, the rest is searched
        {"o. n. A.", QStringLiteral("A09.0")},                       // only short words: the whole text
        {"Kopf", std::nullopt},                                      // the row has no code
        {"Fraktur", QStringLiteral("N/A")},
        {"x' OR 1=1 --", QStringLiteral("N/A")},                     // a value, never SQL
    };
    for (const Case& c : cases) {
        EXPECT_EQ(runTask(icd.findIcdCode(QString::fromUtf8(c.search))), c.code) << c.search;
    }
    // "I10.9" is not in the table, so the second candidate "I10.90" confirms it.
    EXPECT_EQ(runTask(icd.validateAndNormalizeIcd(QStringLiteral("i10.9"))), QStringLiteral("I10.90"));
    // Normalising removes the blanks but leaves the quotes, so they reach the query inside the
    // bound value and equal no code.
    EXPECT_EQ(runTask(icd.validateAndNormalizeIcd(QStringLiteral("K35.8' OR '1'='1"))), QString());
}

// The columns are recognised by name, not by content: the row holds a proper code and text, yet
// "a" and "b" do not qualify. The file still opens, so the service counts as initialised while
// both lookups find nothing.
TEST_F(IcdServiceTest, CatalogueWithoutCodeAndTextColumnsFindsNothing) {
    fs::create_directories(catalog.parent_path());
    {
        // The inner block closes this writing handle before the service opens the file.
        sql::Database db(catalog);
        db.exec("CREATE TABLE t (a TEXT, b TEXT); INSERT INTO t VALUES ('I10.90', 'Hypertonie');");
    }
    IcdService icd(q(catalog), QStringLiteral("/nonexistent/asset.db"));
    runTask(icd.init());
    EXPECT_TRUE(icd.isInitialized());
    EXPECT_EQ(runTask(icd.findIcdCode(QStringLiteral("Hypertonie"))), QStringLiteral("N/A"));
    EXPECT_EQ(runTask(icd.validateAndNormalizeIcd(QStringLiteral("I10.90"))), QString());
}

TEST_F(IcdServiceTest, UnreadableCatalogueOnlyMeansNoConfirmationAndIsTriedAgain) {
    fs::create_directories(catalog.parent_path());
    // The file exists, so the asset is not consulted; it lacks the SQLite header, so opening it
    // has to fail.
    orvane::app::test::writeText(catalog, std::string(4096, 'x'));
    IcdService icd(q(catalog), QStringLiteral("/nonexistent/asset.db"));
    runTask(icd.init());
    EXPECT_FALSE(icd.isInitialized());
    EXPECT_TRUE(logContains(QStringLiteral("[ICD FEHLER] Konnte Datenbank nicht öffnen: ")));
    EXPECT_EQ(runTask(icd.findIcdCode(QStringLiteral("Appendizitis"))), QStringLiteral("N/A"));
    EXPECT_EQ(runTask(icd.validateAndNormalizeIcd(QStringLiteral("K35.8"))), QString());

    // The junk must go first, because writeCustomCatalog() would otherwise open it as a database
    // itself.
    fs::remove(catalog);
    writeCustomCatalog(catalog);
    // The same service object is used again: after the failure initialized is still false, so this
    // call makes a full new attempt.
    runTask(icd.init());
    EXPECT_TRUE(icd.isInitialized());
    EXPECT_EQ(runTask(icd.validateAndNormalizeIcd(QStringLiteral("k35.8"))), QStringLiteral("K35.8"));
}

// The asset is opened before anything is written, so a missing one leaves no empty catalogue
// behind that a later init() would take for a real one.
TEST_F(IcdServiceTest, MissingAssetIsLogged) {
    IcdService icd(q(catalog), QStringLiteral("/nonexistent/asset.db"));
    runTask(icd.init());
    EXPECT_FALSE(icd.isInitialized());
    EXPECT_TRUE(logContains(QStringLiteral("[ICD WARNUNG] icd_catalog.db konnte nicht aus den Assets kopiert werden: ")));
    EXPECT_FALSE(fs::exists(catalog));
}

// QCoro tasks start running when they are called, so both init() calls are under way before the
// first is awaited. Awaiting each call directly would run them one after the other and test
// nothing about overlap. The service is taken by reference and must outlive the task, which
// runTask() sees to by running it to its end.
QCoro::Task<> initTwice(IcdService& icd) {
    auto first = icd.init();
    auto second = icd.init();
    co_await first;
    co_await second;
}

TEST_F(IcdServiceTest, OverlappingFirstInitsOpenOneHandle) {
    IcdService icd(q(catalog), IcdService::bundledAssetPath());
    runTask(initTwice(icd));
    // One line each proves that the second call did no work, whether it stopped at the check
    // before the job or at the one inside it.
    EXPECT_EQ(logCount(QStringLiteral("[ICD] Datenbank geladen.")), 1);
    EXPECT_EQ(logCount(QStringLiteral("[ICD] Katalog-Datenbank erfolgreich extrahiert.")), 1);
}

// Uses the process-wide instance, whose paths are fixed at the first instance() call, instead of
// the fixture's catalog path.
TEST_F(IcdServiceTest, AppCatalogueLiesInTheApplicationSupportFolder) {
    EXPECT_TRUE(IcdService::instance().catalogPath().endsWith(QStringLiteral("/Orvane/icd_catalog.db")));
    runTask(IcdService::instance().init());
    EXPECT_TRUE(fs::exists(IcdService::instance().catalogPath().toStdString()));
}

}  // namespace
