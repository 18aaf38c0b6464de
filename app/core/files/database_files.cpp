#include "core/files/database_files.h"

#include <QFileInfo>

#include <exception>
#include <filesystem>
#include <stdexcept>

#include "core/files/processed_file_registry.h"
#include "core/runtime/executors.h"
#include "core/settings/json_values.h"
#include "core/settings/settings_manager.h"
#include "orvane/common/sqlite.h"

namespace orvane::app {

void createDatabaseFilesNow(const QString& baseFolder) {
    namespace sq = common::sqlite;
    const QString folder = json_values::joinPath(baseFolder, QStringLiteral("Datenbanken"));
    std::error_code ec;
    std::filesystem::create_directories(folder.toStdString(), ec);
    if (ec) {
        throw std::runtime_error(("Ordner " + folder + " kann nicht angelegt werden: ").toStdString() + ec.message());
    }
    for (const auto& [key, name] : SettingsManager::databaseTable()) {
        const QString path = json_values::joinPath(folder, name);
        if (QFileInfo::exists(path)) continue;
        try {
            sq::Database db(path.toStdString(), sq::Database::Mode::ReadWriteCreate);
            if (key == "db_ordner") {
                RegistryFile::ensureSchema(db);
            } else {
                db.exec("VACUUM");  // leaves a valid, empty database file
            }
        } catch (const std::exception& e) {
            throw std::runtime_error(("Datenbank " + path + " kann nicht angelegt werden: ").toStdString() + e.what());
        }
    }
}

QCoro::Task<> createDatabaseFiles(QString baseFolder) {
    auto creating = practiceFolders().call([baseFolder] {
        try {
            createDatabaseFilesNow(baseFolder);
            return QString();
        } catch (const std::exception& e) {
            return QString::fromUtf8(e.what());
        }
    });
    const std::optional<QString> failure = co_await creating;
    if (!failure) throw std::runtime_error(("Ordner " + baseFolder + " antwortet nicht").toStdString());
    if (!failure->isEmpty()) throw std::runtime_error(failure->toStdString());
}

}  // namespace orvane::app
