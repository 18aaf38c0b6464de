#pragma once
// The folder "Datenbanken" under the practice folder structure's base with
// the six database files the settings point to: the processed-file registry
// (its table, user version 1) and five empty databases for the practice
// software. Files that exist are left untouched.
#include <QCoro/QCoroTask>
#include <QString>

namespace orvane::app {

// Creates the folder and every missing file, in the order of the settings'
// database table. Throws std::runtime_error when the folder, a file or the
// registry's table cannot be created (files created before stay). Runs on
// the practice-folder executor.
QCoro::Task<> createDatabaseFiles(QString baseFolder);

// The same, blocking the calling thread.
void createDatabaseFilesNow(const QString& baseFolder);

}  // namespace orvane::app
