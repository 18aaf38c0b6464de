/*
 * Checks that create_database_backup writes a consistent, dated copy of the appointment database
 * into a folder and removes copies past their retention. The tests prepare a source file and a
 * folder, pass an injected clock where the file name or the age matters, and judge the result by
 * the folder's contents, the rows in the copy and the log lines. The clock sets the name of a new
 * backup, but the age of an old one comes from its modification time and not from the date in its
 * name. Failures have to appear in the log and must not reach the caller as exceptions.
 */
#include "calendar/backup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "calendar_fixture.h"

namespace orvane::calendar {
namespace {

namespace fs = std::filesystem;
using orvane::common::sqlite::Database;
using test::at;
using test::CalendarTest;
using test::LogLines;

class Backup : public CalendarTest {
protected:
    fs::path dir() const { return home() / "backups"; }

    // Sorted, because a directory iterator promises no order. The folder must exist, since the
    // iterator throws otherwise.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir())) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    // Sets the modification time back by `age`. This has to come after the file is written, as
    // writing would set the time to now again. The value is converted because file times use their
    // own clock.
    void make_old(const fs::path& p, std::chrono::seconds age) const {
        const auto when = std::chrono::system_clock::now() - age;
        fs::last_write_time(p, std::chrono::file_clock::from_sys(when));
    }

    // Returns "ok" for a sound database, otherwise the first problem found. The file is opened
    // read-only, so the check cannot change the copy it judges.
    std::string integrity(const fs::path& p) const {
        Database db(p, Database::Mode::ReadOnly);
        auto s = db.prepare("PRAGMA integrity_check");
        s.step();
        return s.columnText(0);
    }
};

TEST_F(Backup, NothingHappensWithoutFolderOrDatabase) {
    LogLines log;
    // An empty folder, an empty database path and a missing database each end the call without a
    // log line, and the folder is not even created.
    create_database_backup(db_path(), "", log.fn());
    create_database_backup("", dir().string(), log.fn());
    create_database_backup((home() / "fehlt.db").string(), dir().string(), log.fn());
    EXPECT_TRUE(log.lines.empty());
    EXPECT_FALSE(fs::exists(dir()));
    // A missing database does not clean up old backups either.
    fs::create_directories(dir());
    std::ofstream(dir() / "termine_backup_20200101_000000.db") << "alt";
    // At 400 days this file is far past the retention, so only the early return for the missing
    // database can explain why it survives.
    make_old(dir() / "termine_backup_20200101_000000.db", std::chrono::hours(24 * 400));
    create_database_backup((home() / "fehlt.db").string(), dir().string(), log.fn());
    EXPECT_EQ(names().size(), 1u);
}

TEST_F(Backup, WritesADatedCopyWithThePermissionBits) {
    manager().book_appointment({"2026-10-26", "09:00", "Max Muster", "1980", "", ""});
    // Sets an explicit mode, so the check below shows that the bits were taken from the source and
    // are not just the default for new files.
    fs::permissions(db_path(), fs::perms(0640), fs::perm_options::replace);
    LogLines log;
    const auto clock = test::clock_at(at(2026, 3, 1, 14, 30, 5));
    // Neither `dir()` nor the folder below it exists yet; the backup creates both.
    create_database_backup(db_path(), (dir() / "tief").string(), log.fn(), clock);
    // The name is built from the injected clock: 2026-03-01 14:30:05 becomes 20260301_143005.
    const fs::path backup = dir() / "tief" / "termine_backup_20260301_143005.db";
    ASSERT_TRUE(fs::exists(backup));
    EXPECT_EQ(log.lines, (std::vector<std::string>{"[Kalender-Backup] Lokales Backup erstellt: " + backup.string()}));
    EXPECT_EQ(fs::status(backup).permissions() & fs::perms::all, fs::perms(0640));
    Database db(backup, Database::Mode::ReadOnly);
    auto s = db.prepare("SELECT patient_name FROM termine");
    ASSERT_TRUE(s.step());
    EXPECT_EQ(s.columnText(0), "Max Muster");
    // Nothing but the backup is left in the folder (no temporary or journal files).
    EXPECT_EQ(std::distance(fs::directory_iterator(dir() / "tief"), fs::directory_iterator()), 1);

    // A second run within the same second replaces it with the later state.
    manager().book_appointment({"2026-10-26", "09:15", "Erika Muster", "1981", "", ""});
    // The same clock gives the same file name, which forces the replacement. The empty log shows
    // that a caller may leave logging out.
    create_database_backup(db_path(), (dir() / "tief").string(), {}, clock);
    Database again(backup, Database::Mode::ReadOnly);
    auto n = again.prepare("SELECT COUNT(*) FROM termine");
    n.step();
    EXPECT_EQ(n.columnInt(0), 2);
}

TEST_F(Backup, CopyTakenWhileAnotherConnectionWritesIsAValidDatabase) {
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    std::thread writer([&] {
        // An exception that left the thread function would end the whole process, so it is turned
        // into a test failure here.
        try {
            auto db = open_appointment_db(db_path());
            auto insert = db.prepare("INSERT INTO termine (caldav_uid, patient_name, start_time) VALUES (?, ?, ?)");
            while (!stop.load()) {
                // Fifty rows share one transaction. A copy that caught a half-written one would
                // hold a row count that is not a multiple of 50.
                orvane::common::sqlite::Transaction tx(db);
                for (int i = 0; i < 50; ++i) {
                    const int n = written.fetch_add(1);
                    insert.bindAll("w-" + std::to_string(n), std::string(200, 'x'), std::string("2026-10-26T09:00:00"));
                    insert.run();
                    insert.reset();
                }
                tx.commit();
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    });
    while (written.load() < 2000) std::this_thread::yield();
    std::vector<std::string> failures;
    for (int i = 0; i < 5; ++i) {
        LogLines log;
        // The loop index becomes the seconds of the clock, so the five runs write five different
        // files and do not replace each other.
        const auto clock = test::clock_at(at(2026, 3, 1, 14, 30, i));
        create_database_backup(db_path(), dir().string(), log.fn(), clock);
        for (const auto& l : log.lines) {
            // Failures are collected here and checked after the writer has been joined.
            if (l.find("Fehler") != std::string::npos) failures.push_back(l);
        }
    }
    // The writer stops and is joined before any assertion that can leave the test early.
    // Destroying a thread that is still joinable would end the process.
    stop = true;
    writer.join();
    // front() is evaluated only when the expectation fails, that is, when the list has an entry.
    EXPECT_TRUE(failures.empty()) << failures.front();
    ASSERT_EQ(names().size(), 5u);
    for (const auto& name : names()) {
        EXPECT_EQ(integrity(dir() / name), "ok") << name;
        Database db(dir() / name, Database::Mode::ReadOnly);
        auto s = db.prepare("SELECT COUNT(*) FROM termine");
        s.step();
        // Whole transactions only: the writer commits 50 rows at a time.
        EXPECT_EQ(s.columnInt(0) % 50, 0) << name;
        // The first backup starts after 2000 numbers were handed out. At most the last 50 of them
        // were still uncommitted, so at least 1950 rows were there to copy.
        EXPECT_GT(s.columnInt(0), 0) << name;
    }
}

TEST_F(Backup, RemovesBackupsOlderThanTheRetentionAndSkipsAStrayFolder) {
    fs::create_directories(dir());
    // Writes first and ages afterwards. The content is no database, which does not matter, as the
    // clean-up goes by name and time.
    auto file = [&](const std::string& name, std::chrono::seconds age) {
        std::ofstream(dir() / name) << "x";
        make_old(dir() / name, age);
    };
    const std::chrono::seconds day(86400);
    // The retention is 60 days: 61 days is past it, while the file of 59 days below stays.
    file("termine_backup_20240101_000000.db", 61 * day);
    file("termine_backup_20240102_000000.db", 400 * day);
    file("termine_backup_20240301_000000.db", 59 * day);
    // Names that only resemble a backup stay, however old.
    file("Termine_backup_20240101_000000.db", 400 * day);
    file("termine_backup_20240101_000000.db.bak", 400 * day);
    file("andere.db", 400 * day);
    // A folder named like a backup is no backup: skipped, and the clean-up goes on.
    fs::create_directories(dir() / "termine_backup_20230101_000000.db");
    make_old(dir() / "termine_backup_20230101_000000.db", 400 * day);
    file("termine_backup_20240103_000000.db", 100 * day);

    LogLines log;
    create_database_backup(db_path(), dir().string(), log.fn());
    const auto left = names();
    EXPECT_TRUE(fs::exists(dir() / "termine_backup_20240301_000000.db"));
    EXPECT_TRUE(fs::is_directory(dir() / "termine_backup_20230101_000000.db"));
    for (const char* kept : {"Termine_backup_20240101_000000.db", "termine_backup_20240101_000000.db.bak", "andere.db"})
        EXPECT_TRUE(fs::exists(dir() / kept)) << kept;
    // Six entries remain: the file of 59 days, the three names that only resemble a backup, the
    // folder and the new backup.
    EXPECT_EQ(left.size(), 6u) << ::testing::PrintToString(left);  // the new backup among them
    std::vector<std::string> deleted;
    for (const auto& l : log.lines) {
        // The deletion line ends with the bare file name, which is cut out after the first ": ".
        if (l.rfind("[Kalender-Backup] Altes Backup gelöscht: ", 0) == 0) deleted.push_back(l.substr(l.find(": ") + 2));
        EXPECT_EQ(l.find("Fehler"), std::string::npos) << l;
    }
    // Sorted because the order of deletion follows the directory listing, which is not fixed.
    std::sort(deleted.begin(), deleted.end());
    EXPECT_EQ(deleted, (std::vector<std::string>{"termine_backup_20240101_000000.db", "termine_backup_20240102_000000.db",
                                                 "termine_backup_20240103_000000.db"}));
}

TEST_F(Backup, AgeIsMeasuredAgainstTheInjectedClockStrictly) {
    fs::create_directories(dir());
    // The time is read once, so that both file times and the later clock are derived from the same
    // instant.
    const auto now = std::chrono::system_clock::now();
    const auto file_now = std::chrono::file_clock::from_sys(now);
    std::ofstream(dir() / "termine_backup_20200101_000000.db") << "x";
    std::ofstream(dir() / "termine_backup_20200101_000001.db") << "x";
    fs::last_write_time(dir() / "termine_backup_20200101_000000.db", file_now);
    fs::last_write_time(dir() / "termine_backup_20200101_000001.db", file_now - std::chrono::seconds(1));
    // Sixty days later by the clock: the first sits exactly at the cut-off and stays.
    const auto later = now + kBackupRetention;
    // The clock stands still at now plus the retention, which puts the cut-off exactly at `now`. A
    // file with that time stays, and one a single second older goes.
    PracticeClock clock(practice_zone(), [later] { return later; });
    create_database_backup(db_path(), dir().string(), {}, clock);
    EXPECT_TRUE(fs::exists(dir() / "termine_backup_20200101_000000.db"));
    EXPECT_FALSE(fs::exists(dir() / "termine_backup_20200101_000001.db"));
}

TEST_F(Backup, FailuresAreLoggedNotThrown) {
    // A regular file in place of the parent folder makes it impossible to create the backup
    // folder.
    std::ofstream(home() / "kein-ordner") << "x";
    LogLines log;
    create_database_backup(db_path(), (home() / "kein-ordner" / "sub").string(), log.fn());
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].rfind("[Kalender-Backup] Fehler bei Backup-Erstellung: ", 0), 0u) << log.lines[0];

    // Here the target is fine but the source is no database, so the failure comes from the
    // copying.
    std::ofstream(home() / "kaputt.db") << std::string(4096, 'x');
    log.lines.clear();
    create_database_backup((home() / "kaputt.db").string(), dir().string(), log.fn());
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].rfind("[Kalender-Backup] Fehler bei Backup-Erstellung: ", 0), 0u) << log.lines[0];
    // The failed copy leaves no partial file behind. The folder itself exists by now, or names()
    // would throw.
    EXPECT_TRUE(names().empty());
}

}  // namespace
}  // namespace orvane::calendar
