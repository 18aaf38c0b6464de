#include "core/files/processed_file_registry.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <QDir>

#include <atomic>
#include <fstream>
#include <thread>

#include "core/shell/log_console.h"
#include "core/test_support/registry_test_support.h"
#include "orvane/testing/isolated_home.h"

namespace fs = std::filesystem;
namespace sq = orvane::common::sqlite;
using namespace orvane::app;
using namespace orvane::app::testsupport;
using orvane::testing::IsolatedHomeTest;
using orvane::testing::TempDir;

namespace {

struct Row {
    std::string hash, path, name;
    std::int64_t size;
    double time;
};

std::vector<Row> rows(const fs::path& db) {
    sq::Database d(db, sq::Database::Mode::ReadOnly);
    auto s = d.prepare(
        "SELECT datei_hash, datei_pfad, dateiname, dateigroesse, zeitstempel FROM verarbeitete_dateien ORDER BY "
        "datei_pfad");
    std::vector<Row> out;
    while (s.step()) out.push_back({s.columnText(0), s.columnText(1), s.columnText(2), s.columnInt(3), s.columnDouble(4)});
    return out;
}

bool logged(const QString& text) {
    for (const QString& l : logNotifier().lines()) {
        if (l.contains(text)) return true;
    }
    return false;
}

}  // namespace

TEST(Sha256OfFile, StreamsTheContentAndAnswersNoneForMissingFiles) {
    TempDir dir;
    writeFile(dir / "abc", "abc");
    writeFile(dir / "leer", "");
    std::string big(3 * 1024 * 1024 + 5, 'a');  // more than one chunk
    writeFile(dir / "gross", big);
    EXPECT_EQ(sha256OfFile(dir / "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256OfFile(dir / "leer"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256OfFile(dir / "gross")->size(), 64u);
    EXPECT_NE(sha256OfFile(dir / "gross"), sha256OfFile(dir / "abc"));
    EXPECT_FALSE(sha256OfFile(dir / "fehlt").has_value());
    EXPECT_FALSE(sha256OfFile(dir.path()).has_value());  // a folder is no file
}

TEST(RegistryFile, NewFileGetsTheExactTableAndVersionAndOldFilesGainTheirColumns) {
    TempDir dir;
    RegistryFile(dir / "neu" / "analysierte_dateien.db");
    {
        sq::Database d(dir / "neu" / "analysierte_dateien.db");
        EXPECT_EQ(d.userVersion(), 1);
        auto s = d.prepare("SELECT name, type, pk FROM pragma_table_info('verarbeitete_dateien') ORDER BY cid");
        std::vector<std::string> cols;
        while (s.step()) cols.push_back(s.columnText(0) + " " + s.columnText(1) + (s.columnInt(2) ? " PK" : ""));
        EXPECT_EQ(cols, (std::vector<std::string>{"datei_hash TEXT PK", "datei_pfad TEXT", "dateiname TEXT",
                                                  "dateigroesse INTEGER", "zeitstempel REAL"}));
    }
    {
        sq::Database old(dir / "alt.db");
        old.exec("CREATE TABLE verarbeitete_dateien (datei_hash TEXT PRIMARY KEY, datei_pfad TEXT, zeitstempel REAL)");
        old.prepare("INSERT INTO verarbeitete_dateien VALUES (?, ?, ?)").bindAll("h1", "/alt/a.pdf", 1.5).run();
    }
    RegistryFile upgraded(dir / "alt.db");
    EXPECT_TRUE(upgraded.containsHash("h1"));
    upgraded.upsert({"h2", "/neu/b.pdf", "b.pdf", 7, 2.5});
    EXPECT_TRUE(upgraded.containsPathAndSize("/neu/b.pdf", 7));
    EXPECT_FALSE(upgraded.containsPathAndSize("/neu/b.pdf", 8));
    EXPECT_EQ(upgraded.database().userVersion(), 1);
    RegistryFile again(dir / "alt.db");  // both column additions fail now, and that is fine
    EXPECT_TRUE(again.containsHash("h2"));
}

class Registry : public IsolatedHomeTest {
protected:
    TempDir dir;
    QString dbSetting = qpath(dir / "reg" / "analysierte_dateien.db");
    DatabaseManager manager{[this] { return dbSetting; }};
    bool known(const fs::path& p) { return runTask(manager.istInDatenbank(qpath(p))); }
    void add(const fs::path& p) { runTask(manager.registriereInDatenbank(qpath(p))); }
};

TEST_F(Registry, KnowsFilesByPathAndSizeOrByContent) {
    writeFile(dir / "in" / "a.pdf", "Arztbrief Inhalt");
    runTask(manager.initDatabase());
    EXPECT_FALSE(known(dir / "in" / "a.pdf"));
    add(dir / "in" / "a.pdf");
    EXPECT_TRUE(known(dir / "in" / "a.pdf"));

    // Moved unchanged: the quick check misses, the content check finds it.
    fs::create_directories(dir / "in" / "sub");
    fs::rename(dir / "in" / "a.pdf", dir / "in" / "sub" / "b.pdf");
    EXPECT_TRUE(known(dir / "in" / "sub" / "b.pdf"));

    // Same path and size, other content: the quick check answers before hashing.
    writeFile(dir / "in" / "a.pdf", "Arztbrief INHALT");
    EXPECT_TRUE(known(dir / "in" / "a.pdf"));

    writeFile(dir / "in" / "c.pdf", "anderer Inhalt");
    EXPECT_FALSE(known(dir / "in" / "c.pdf"));
    EXPECT_FALSE(known(dir / "in" / "fehlt.pdf"));
}

TEST_F(Registry, RegisteringKnownContentAgainMovesTheOneRow) {
    writeFile(dir / "in" / "a.pdf", "gleicher Inhalt");
    add(dir / "in" / "a.pdf");
    const Row first = rows(dir / "reg" / "analysierte_dateien.db").at(0);
    EXPECT_EQ(first.hash, *sha256OfFile(dir / "in" / "a.pdf"));
    EXPECT_EQ(first.path, (dir / "in" / "a.pdf").string());
    EXPECT_EQ(first.name, "a.pdf");
    EXPECT_EQ(first.size, 15);
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_NEAR(first.time, now, 60);
    EXPECT_DOUBLE_EQ(first.time * 1000, std::round(first.time * 1000));  // whole milliseconds

    writeFile(dir / "ziel" / "Befund.pdf", "gleicher Inhalt");
    add(dir / "ziel" / "Befund.pdf");
    const auto all = rows(dir / "reg" / "analysierte_dateien.db");
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].path, (dir / "ziel" / "Befund.pdf").string());
    EXPECT_EQ(all[0].name, "Befund.pdf");
    EXPECT_GE(all[0].time, first.time);
}

TEST_F(Registry, MissingFilesNeverOpenTheDatabase) {
    EXPECT_FALSE(known(dir / "fehlt.pdf"));
    add(dir / "fehlt.pdf");
    EXPECT_FALSE(fs::exists(dir / "reg"));
}

TEST_F(Registry, AChangedSettingSwitchesToTheNewRegistryFile) {
    writeFile(dir / "in" / "a.pdf", "Inhalt A");
    add(dir / "in" / "a.pdf");
    dbSetting = qpath(dir / "b" / "analysierte_dateien.db");  // as currentDbPath answers for the folder /b
    EXPECT_FALSE(known(dir / "in" / "a.pdf"));
    add(dir / "in" / "a.pdf");
    EXPECT_EQ(rows(dir / "b" / "analysierte_dateien.db").size(), 1u);
    EXPECT_EQ(rows(dir / "reg" / "analysierte_dateien.db").size(), 1u);
}

TEST_F(Registry, FailuresAreLoggedCountAsUnknownAndLeaveLaterOperationsAlone) {
    logNotifier().clear();
    writeFile(dir / "in" / "a.pdf", "Inhalt");
    writeFile(dir / "kaputt.db", std::string(4096, 'Z'));  // not a database
    dbSetting = qpath(dir / "kaputt.db");
    EXPECT_THROW(runTask(manager.initDatabase()), sq::SqliteError);
    EXPECT_FALSE(known(dir / "in" / "a.pdf"));
    add(dir / "in" / "a.pdf");
    EXPECT_TRUE(logged("[DB FEHLER] Schnell-Abfrage fehlgeschlagen (" + qpath(dir / "in" / "a.pdf") + "): "));
    EXPECT_TRUE(logged("[DB FEHLER] Hash-Abfrage fehlgeschlagen (" + qpath(dir / "in" / "a.pdf") + "): "));
    EXPECT_TRUE(logged("[DB FEHLER] Speichern fehlgeschlagen (" + qpath(dir / "in" / "a.pdf") + "): "));

    dbSetting = qpath(dir / "gut.db");
    add(dir / "in" / "a.pdf");
    EXPECT_TRUE(known(dir / "in" / "a.pdf"));

    DatabaseManager unconfigured;
    try {
        runTask(unconfigured.initDatabase());
        FAIL() << "opened without a path";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Datenbank konnte nicht geöffnet werden.");
    }
}

TEST_F(Registry, OperationsRunInTheOrderRequested) {
    std::vector<fs::path> files;
    for (int i = 0; i < 20; ++i) {
        files.push_back(dir / "in" / ("f" + std::to_string(i) + ".pdf"));
        writeFile(files.back(), "Datei " + std::to_string(i));
    }
    std::vector<QCoro::Task<>> adds;
    for (const auto& f : files) adds.push_back(manager.registriereInDatenbank(qpath(f)));
    for (auto& t : adds) runTask(std::move(t));
    std::vector<QCoro::Task<bool>> checks;
    for (const auto& f : files) checks.push_back(manager.istInDatenbank(qpath(f)));
    for (auto& t : checks) EXPECT_TRUE(runTask(std::move(t)));
    EXPECT_EQ(rows(dir / "reg" / "analysierte_dateien.db").size(), files.size());
    // Each write reaches the file in the order it was handed to the chain: the
    // time stamp taken at the hand-over never goes back along the rows.
    sq::Database d(dir / "reg" / "analysierte_dateien.db", sq::Database::Mode::ReadOnly);
    auto s = d.prepare("SELECT zeitstempel FROM verarbeitete_dateien ORDER BY rowid");
    std::vector<double> stamps;
    while (s.step()) stamps.push_back(s.columnDouble(0));
    ASSERT_EQ(stamps.size(), files.size());
    EXPECT_TRUE(std::is_sorted(stamps.begin(), stamps.end()));
}

// Two programs (or two app instances) write the same shared registry file.
TEST(RegistryConcurrency, TwoConnectionsRegisteringAtOnceLoseNoRow) {
    TempDir dir;
    const fs::path db = dir / "geteilt" / "analysierte_dateien.db";
    constexpr int kPerWriter = 150;
    std::atomic<int> failures{0};
    std::atomic<bool> go{false};
    auto writer = [&](int id) {
        try {
            RegistryFile reg(db);  // both may create the new file at the same moment
            while (!go) std::this_thread::yield();
            for (int i = 0; i < kPerWriter; ++i) {
                reg.upsert({"w" + std::to_string(id) + "-" + std::to_string(i), "/in/x.pdf", "x.pdf", i, 1.0});
                reg.upsert({"gemeinsam", "/in/w" + std::to_string(id) + ".pdf", "w.pdf", id, 1.0});
                (void)reg.containsHash("gemeinsam");
            }
        } catch (const std::exception& e) {
            ++failures;
            ADD_FAILURE() << "writer " << id << ": " << e.what();
        }
    };
    std::thread a(writer, 1), b(writer, 2);
    go = true;
    a.join();
    b.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(rows(db).size(), 2u * kPerWriter + 1);
}

TEST_F(Registry, TwoManagersRegisteringTheSameFileAtOnceKeepOneRow) {
    logNotifier().clear();
    DatabaseManager other{[this] { return dbSetting; }};
    writeFile(dir / "in" / "gleich.pdf", "derselbe Inhalt");
    writeFile(dir / "in" / "kopie.pdf", "derselbe Inhalt");
    writeFile(dir / "in" / "anders.pdf", "ein anderer Inhalt");
    auto t1 = manager.registriereInDatenbank(qpath(dir / "in" / "gleich.pdf"));
    auto t2 = other.registriereInDatenbank(qpath(dir / "in" / "kopie.pdf"));
    auto t3 = other.registriereInDatenbank(qpath(dir / "in" / "anders.pdf"));
    runTask(std::move(t1));
    runTask(std::move(t2));
    runTask(std::move(t3));
    EXPECT_EQ(rows(dir / "reg" / "analysierte_dateien.db").size(), 2u);
    EXPECT_FALSE(logged("[DB FEHLER]"));
    EXPECT_TRUE(known(dir / "in" / "kopie.pdf"));
}
