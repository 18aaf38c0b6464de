#include "orvane/common/sqlite.h"

#include <gtest/gtest.h>

#include <fstream>

#include "orvane/testing/isolated_home.h"

namespace sq = orvane::common::sqlite;
using orvane::testing::TempDir;

TEST(Sqlite, BoundValuesRoundTripAndNeverBecomeSql) {
    TempDir dir;
    sq::Database db(dir / "t.db");
    db.exec("CREATE TABLE t (k TEXT PRIMARY KEY, i INTEGER, r REAL, n TEXT)");
    const std::string hostile = "x'); DROP TABLE t; --";
    db.prepare("INSERT INTO t VALUES (?, ?, ?, ?)").bindAll(hostile, std::int64_t{1} << 40, 0.125, nullptr).run();

    auto s = db.prepare("SELECT k, i, r, n FROM t WHERE k = ?");
    s.bind(1, hostile);
    ASSERT_TRUE(s.step());
    EXPECT_EQ(s.columnText(0), hostile);
    EXPECT_EQ(s.columnInt(1), std::int64_t{1} << 40);
    EXPECT_DOUBLE_EQ(s.columnDouble(2), 0.125);
    EXPECT_FALSE(s.columnOptionalText(3).has_value());
    EXPECT_FALSE(s.step());
}

TEST(Sqlite, ErrorsCarrySqlitesMessage) {
    TempDir dir;
    sq::Database db(dir / "t.db");
    try {
        db.prepare("SELECT * FROM missing_table");
        FAIL() << "no error";
    } catch (const sq::SqliteError& e) {
        EXPECT_NE(std::string(e.what()).find("no such table: missing_table"), std::string::npos) << e.what();
    }
    db.exec("CREATE TABLE u (k TEXT PRIMARY KEY)");
    db.prepare("INSERT INTO u VALUES (?)").bindAll("a").run();
    auto dup = db.prepare("INSERT INTO u VALUES (?)");
    dup.bindAll("a");
    EXPECT_THROW(dup.run(), sq::SqliteError);
}

TEST(Sqlite, NotADatabaseFailsAtOpen) {
    TempDir dir;
    std::ofstream(dir / "junk.db") << "this is not a database file, just some text that is long enough";
    EXPECT_THROW(sq::Database(dir / "junk.db"), sq::SqliteError);
    EXPECT_THROW(sq::Database(dir / "absent.db", sq::Database::Mode::ReadWrite), sq::SqliteError);
}

TEST(Sqlite, TransactionRollsBackUnlessCommittedAndUserVersionPersists) {
    TempDir dir;
    {
        sq::Database db(dir / "t.db");
        db.exec("CREATE TABLE t (v INTEGER)");
        {
            sq::Transaction tx(db);
            db.prepare("INSERT INTO t VALUES (?)").bindAll(std::int64_t{1}).run();
        }
        {
            sq::Transaction tx(db);
            db.prepare("INSERT INTO t VALUES (?)").bindAll(std::int64_t{2}).run();
            tx.commit();
        }
        EXPECT_EQ(db.userVersion(), 0);
        db.setUserVersion(1);
    }
    sq::Database db(dir / "t.db");
    EXPECT_EQ(db.userVersion(), 1);
    auto s = db.prepare("SELECT group_concat(v) FROM t");
    ASSERT_TRUE(s.step());
    EXPECT_EQ(s.columnText(0), "2");
}

TEST(Sqlite, SecondWriterWaitsForTheBusyTimeoutThenFailsAsBusy) {
    TempDir dir;
    sq::Database a(dir / "t.db");
    a.exec("CREATE TABLE t (v INTEGER)");
    sq::Database b(dir / "t.db");
    b.setBusyTimeout(std::chrono::milliseconds(50));
    sq::Transaction holding(a);
    try {
        sq::Transaction tx(b);
        FAIL() << "second writer got the lock";
    } catch (const sq::SqliteError& e) {
        EXPECT_TRUE(e.isBusy()) << e.what();
    }
}
