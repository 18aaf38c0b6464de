#include "core/files/folder_structure.h"

#include <QFileInfo>
#include <QStringList>

#include <filesystem>
#include <system_error>

#include "core/runtime/executors.h"
#include "core/settings/json_values.h"
#include "core/settings/settings_manager.h"
#include "core/shell/log_console.h"

namespace orvane::app {

QString DexmoraExportService::getLocalBaseFolder() {
    return getLocalBaseFolder(SettingsManager::instance().settings());
}

QString DexmoraExportService::getLocalBaseFolder(const nlohmann::ordered_json& settings) {
    return SettingsManager::folderStructureBase(settings);
}

namespace {

// Creates the missing folders and hands back the log lines; runs on the
// practice-folder executor, since the base usually sits on a share.
QStringList createMissingFolders(const nlohmann::ordered_json& settings) {
    QStringList lines;
    const QString base = DexmoraExportService::getLocalBaseFolder(settings);
    for (const auto& [key, name] : SettingsManager::folderTable()) {
        const QString configured = json_values::trimmedText(settings, key);
        const QString folder = configured.isEmpty() ? json_values::joinPath(base, name) : configured;
        if (QFileInfo::exists(folder)) continue;
        std::error_code ec;
        std::filesystem::create_directories(folder.toStdString(), ec);
        if (ec) {
            lines << QStringLiteral("[Ordner-Sync] Fehler beim Erstellen von ") + folder + QStringLiteral(": ") +
                         QString::fromStdString(ec.message());
        } else {
            lines << QStringLiteral("[Ordner-Sync] Erstellt: ") + folder;
        }
    }
    return lines;
}

}  // namespace

QCoro::Task<> DexmoraExportService::ensureFoldersExist() {
    const nlohmann::ordered_json settings = SettingsManager::instance().settings();
    auto creating = practiceFolders().call([settings] { return createMissingFolders(settings); });
    const std::optional<QStringList> lines = co_await creating;
    if (!lines) {
        customPrint(QStringLiteral("[Ordner-Sync] Ordnerstruktur nicht erreichbar: ") + getLocalBaseFolder(settings));
        co_return;
    }
    for (const QString& line : *lines) customPrint(line);
}

void DexmoraExportService::ensureFoldersExist(const nlohmann::ordered_json& settings) {
    for (const QString& line : createMissingFolders(settings)) customPrint(line);
}

}  // namespace orvane::app
