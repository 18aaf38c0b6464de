// The practice's database files and the browser's connection to one of them.
#include <gtest/gtest.h>

#include "core/files/database_files.h"
#include "core/files/practice_database.h"
#include "core/test_support/registry_test_support.h"
#include "core/test_support/test_support.h"
#include "orvane/common/sqlite.h"
#include "orvane/testing/isolated_home.h"

namespace orvane::app {
namespace {

using namespace test;
namespace sq = common::sqlite;

class DatabaseFilesTest : public orvane::testing::IsolatedHomeTest {};

// A file counts as existing by its name alone: the text in patienten.db is no database, yet it
// must survive byte for byte while the missing files around it are made.
TEST_F(DatabaseFilesTest, ExistingFileStaysAndTheRestAreCreatedValid) {
    const fs::path folder = home() / "basis" / "Datenbanken";
    writeText(folder / "patienten.db", "kein SQLite, aber nicht unsere Sache");

    testsupport::runTask(createDatabaseFiles(q(home() / "basis")));

    EXPECT_EQ(readText(folder / "patienten.db"), "kein SQLite, aber nicht unsere Sache");
    sq::Database registry(folder / "analysierte_dateien.db", sq::Database::Mode::ReadOnly);
    EXPECT_EQ(registry.userVersion(), 1);
    // The rows come in the order of the table's columns, so the comparison below fixes both names
    // and order.
    sq::Statement columns = registry.prepare("SELECT name FROM pragma_table_info('verarbeitete_dateien')");
    std::vector<std::string> names;
    while (columns.step()) names.push_back(columns.columnText(0));
    EXPECT_EQ(names, (std::vector<std::string>{"datei_hash", "datei_pfad", "dateiname", "dateigroesse", "zeitstempel"}));
    for (const char* name : {"benutzer.db", "emails.db", "logs.db", "termine.db"}) {
        sq::Database db(folder / name, sq::Database::Mode::ReadOnly);
        // Querying sqlite_master makes SQLite read the file, and a count of 0 means it holds no
        // tables yet.
        sq::Statement count = db.prepare("SELECT count(*) FROM sqlite_master");
        ASSERT_TRUE(count.step()) << name;
        EXPECT_EQ(count.columnInt(0), 0) << name;
    }

    // A second run changes nothing; a base that is a file fails.
    const auto before = fs::last_write_time(folder / "analysierte_dateien.db");
    testsupport::runTask(createDatabaseFiles(q(home() / "basis")));
    EXPECT_EQ(fs::last_write_time(folder / "analysierte_dateien.db"), before);
    // A plain file stands where the base folder should be, so no folder can be made below it.
    writeText(home() / "datei", "x");
    EXPECT_THROW(testsupport::runTask(createDatabaseFiles(q(home() / "datei"))), std::runtime_error);
}

TEST_F(DatabaseFilesTest, NamesFromTheFileAreQuotedAndValuesBound) {
    const fs::path file = home() / "odd.db";
    {
        sq::Database db(file);
        // A doubled quote inside a quoted SQL name stands for one quote, so the table is really
        // called x"; DROP TABLE keep; -- and its first column id"x. Pasted unquoted into a
        // statement, that name would drop the second table.
        db.exec("CREATE TABLE \"x\"\"; DROP TABLE keep; --\" (\"id\"\"x\" INTEGER, v TEXT);"
                "CREATE TABLE keep (id INTEGER);"
                "INSERT INTO \"x\"\"; DROP TABLE keep; --\" VALUES (1, 'a'), (2, 'b');"
                "INSERT INTO keep VALUES (1)");
    }
    PracticeDatabase db(q(file));
    const QStringList tables = db.tables();
    ASSERT_EQ(tables.size(), 2);
    // Index 0 holds only while tables() does not sort by ascending name, where "keep" would come
    // first.
    const QString odd = tables[0];
    EXPECT_EQ(odd, QStringLiteral("x\"; DROP TABLE keep; --"));
    const auto rows = db.rows(odd);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][0].first, QStringLiteral("id\"x"));
    EXPECT_EQ(db.deleteRows(odd, QStringLiteral("id\"x"), QVariant::fromValue<qint64>(1)), 1);
    // Bound as a value, the text is compared with v as a whole and matches no row. Spliced into
    // the statement, it would match every row.
    EXPECT_EQ(db.deleteRows(odd, QStringLiteral("v"), QStringLiteral("' OR 1=1 --")), 0);
    EXPECT_EQ(db.rows(odd).size(), 1u);
    // The row in keep shows that the DROP inside the name never ran.
    EXPECT_EQ(db.rows(QStringLiteral("keep")).size(), 1u);
    db.clear(odd);
    EXPECT_TRUE(db.rows(odd).empty());
    EXPECT_EQ(db.tables().size(), 2) << "emptying keeps the table";
}

TEST_F(DatabaseFilesTest, AFileThatIsNoDatabaseIsRefusedAndLeftAsItWas) {
    const fs::path file = home() / "nur" / "text.db";
    // SQLite takes an empty file for an empty database, so the file needs content that is longer
    // than the 100-byte header and wrong.
    writeText(file, std::string(4096, 'x'));
    EXPECT_THROW(PracticeDatabase(q(file)), std::runtime_error);
    EXPECT_EQ(readText(file), std::string(4096, 'x'));
    EXPECT_EQ(std::distance(fs::directory_iterator(home() / "nur"), fs::directory_iterator()), 1)
        << "no journal or other file was written";
}

}  // namespace
}  // namespace orvane::app
