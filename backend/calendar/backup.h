#pragma once
// Dated backups of the appointment database, taken before every sync run.
//
// A backup is "termine_backup_YYYYMMDD_HHMMSS.db" (local time) directly in
// the backup folder, written by SQLite's online backup, so it is a
// consistent database even while a call books or the app edits the file.
// Backups whose modification time is more than 60 days old are removed
// afterwards; nothing else in the folder is touched. Failures are logged,
// never thrown: a sync run goes on without its backup.
#include "calendar/calendar_log.h"
#include "calendar/practice_clock.h"

#include <chrono>
#include <filesystem>
#include <string>

namespace orvane::calendar {

inline constexpr std::chrono::seconds kBackupRetention{5'184'000};  // 60 days
inline constexpr std::string_view kBackupPrefix = "termine_backup_";
inline constexpr std::string_view kBackupSuffix = ".db";

// Does nothing (and logs nothing) when `backup_dir` or `db_path` is empty or
// no file exists at `db_path`. Log lines go to `log` with the detail flag.
void create_database_backup(const std::string& db_path, const std::string& backup_dir, const CalendarLog& log,
                            const PracticeClock& clock = {});

// Whether `name` belongs to the backup set (case-sensitive prefix and suffix).
bool is_backup_name(std::string_view name);

}  // namespace orvane::calendar
