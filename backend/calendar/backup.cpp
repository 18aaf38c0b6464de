/*
 * Writes a dated copy of the database into the backup folder and then prunes old copies. The copy
 * is built under a temporary name beside its target and renamed only when complete, so an
 * unfinished copy does not carry a backup's name. Pruning runs after a successful copy, so a
 * failed run removes no earlier backups. The helpers report problems by throwing, and the public
 * entry point turns those exceptions into log lines.
 */
#include "calendar/backup.h"

#include <sqlite3.h>

#include <random>
#include <system_error>
#include <thread>

#include "calendar/appointment_db.h"
#include "calendar/date_text.h"
#include "orvane/common/sqlite.h"

namespace orvane::calendar {
namespace {

namespace fs = std::filesystem;
using orvane::common::sqlite::Database;
using orvane::common::sqlite::SqliteError;

// The temporary file sits in the target's own folder so that the later rename stays on one file
// system. Its leading dot also makes is_backup_name() reject it.
fs::path temporary_beside(const fs::path& target) {
    std::random_device rd;
    return target.parent_path() / ("." + target.filename().string() + ".tmp-" + std::to_string(rd()));
}

// Errors are dropped because this runs while another exception is being handled, and that one
// should reach the caller. SQLite names a rollback journal by appending "-journal" to the database
// name, so both files go.
void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
    fs::remove(fs::path(p.string() + "-journal"), ec);
}

// Copies the database page by page under one read lock; the source's busy
// timeout covers a writer that holds the file at that moment.
void online_copy(const fs::path& source, const fs::path& target) {
    Database src(source, Database::Mode::ReadOnly, kBusyTimeout);
    const fs::path tmp = temporary_beside(target);
    try {
        {
            Database dst(tmp, Database::Mode::ReadWriteCreate, kBusyTimeout);
            sqlite3_backup* backup = sqlite3_backup_init(dst.handle(), "main", src.handle(), "main");
            if (!backup) throw SqliteError(sqlite3_errcode(dst.handle()), sqlite3_errmsg(dst.handle()));
            const auto deadline = std::chrono::steady_clock::now() + kBusyTimeout;
            int rc = SQLITE_OK;
            do {
                // A page count of -1 copies all remaining pages in one call. The deadline is
                // checked between calls only, so waiting inside a call comes on top of it.
                rc = sqlite3_backup_step(backup, -1);
                if ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                else if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED)
                    break;
            } while (rc != SQLITE_DONE && (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED));
            // The backup handle must be released on failure too, hence before rc is examined.
            // After a timeout rc still holds the busy or locked code, which is then thrown.
            sqlite3_backup_finish(backup);
            if (rc != SQLITE_DONE) throw SqliteError(rc, sqlite3_errstr(rc));
        }
        fs::permissions(tmp, fs::status(source).permissions(), fs::perm_options::replace);
        fs::rename(tmp, target);  // a backup of the same second is replaced
    } catch (...) {
        remove_quietly(tmp);
        throw;
    }
}

// Removes backups older than the cut-off. An entry that is not a regular file
// (a folder named like a backup) is not a backup and is skipped; a failure on
// one entry is logged and the others are still examined.
void remove_old_backups(const fs::path& dir, std::chrono::system_clock::time_point cutoff, const CalendarLog& log) {
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (!is_backup_name(name)) continue;
        try {
            // symlink_status() does not follow links, so a link named like a backup is skipped as
            // well.
            if (entry.symlink_status().type() != fs::file_type::regular) {
                log_detail(log, "[Kalender-Backup] Keine Backup-Datei, übersprungen: " + name);
                continue;
            }
            const auto modified = std::chrono::file_clock::to_sys(fs::last_write_time(entry.path()));
            if (modified < cutoff) {
                fs::remove(entry.path());
                log_detail(log, "[Kalender-Backup] Altes Backup gelöscht: " + name);
            }
        } catch (const std::exception& e) {
            log_detail(log, std::string("[Kalender-Backup] Fehler bei Backup-Erstellung: ") + e.what());
        }
    }
}

}  // namespace

bool is_backup_name(std::string_view name) {
    // The length test keeps prefix and suffix from sharing characters. The part between them is
    // not examined: "termine_backup_.db" passes.
    return name.size() >= kBackupPrefix.size() + kBackupSuffix.size() && name.starts_with(kBackupPrefix) &&
           name.ends_with(kBackupSuffix);
}

void create_database_backup(const std::string& db_path, const std::string& backup_dir, const CalendarLog& log,
                            const PracticeClock& clock) {
    if (backup_dir.empty() || db_path.empty()) return;
    std::error_code ec;
    // With the error code overload, a path that cannot be examined counts as missing instead of
    // throwing.
    if (!fs::exists(db_path, ec)) return;
    try {
        fs::create_directories(backup_dir);
        const fs::path target =
            fs::path(backup_dir) /
            (std::string(kBackupPrefix) + stamp_text(clock.now_local()) + std::string(kBackupSuffix));
        online_copy(db_path, target);
        log_detail(log, "[Kalender-Backup] Lokales Backup erstellt: " + target.string());
        remove_old_backups(backup_dir, clock.now_utc() - kBackupRetention, log);
    } catch (const std::exception& e) {
        log_detail(log, std::string("[Kalender-Backup] Fehler bei Backup-Erstellung: ") + e.what());
    }
}

}  // namespace orvane::calendar
