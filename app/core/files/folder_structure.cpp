#include "core/files/folder_structure.h"

#include <QFileInfo>

#include <filesystem>
#include <system_error>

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

QCoro::Task<> DexmoraExportService::ensureFoldersExist() {
    ensureFoldersExist(SettingsManager::instance().settings());
    co_return;
}

void DexmoraExportService::ensureFoldersExist(const nlohmann::ordered_json& settings) {
    const QString base = getLocalBaseFolder(settings);
    for (const auto& [key, name] : SettingsManager::folderTable()) {
        const QString configured = json_values::trimmedText(settings, key);
        const QString folder = configured.isEmpty() ? json_values::joinPath(base, name) : configured;
        if (QFileInfo::exists(folder)) continue;
        std::error_code ec;
        std::filesystem::create_directories(folder.toStdString(), ec);
        if (ec) {
            customPrint(QStringLiteral("[Ordner-Sync] Fehler beim Erstellen von ") + folder + QStringLiteral(": ") +
                        QString::fromStdString(ec.message()));
        } else {
            customPrint(QStringLiteral("[Ordner-Sync] Erstellt: ") + folder);
        }
    }
}

}  // namespace orvane::app
