#include "core/files/chooser_start_folder.h"

#include <QDir>
#include <QFileInfo>

#include "core/runtime/executors.h"
#include "core/settings/settings_manager.h"
#include "core/shell/platform.h"

namespace orvane::app {

QString folderNamedBy(const QString& fieldText) {
    const QString path = fieldText.trimmed();
    if (!platform::isAbsolutePath(path)) return {};
    const QFileInfo named(path);
    if (named.isDir()) return QDir::cleanPath(named.absoluteFilePath());
    const QFileInfo folder(named.absolutePath());
    return folder.isDir() ? QDir::cleanPath(folder.absoluteFilePath()) : QString();
}

QCoro::Task<QString> chooserStartFolder(QString fieldText) {
    auto resolving = chooserStartFolder(std::move(fieldText), SettingsManager::instance().settings());
    co_return co_await resolving;
}

QCoro::Task<QString> chooserStartFolder(QString fieldText, nlohmann::ordered_json settings) {
    const QString base = SettingsManager::folderStructureBase(settings);
    // Both looks start at once: a field on a share that hangs costs one time
    // limit, not one per folder.
    auto naming = practiceFolders().call([fieldText] { return folderNamedBy(fieldText); });
    auto lookingAtBase = practiceFolders().call([base] { return platform::isAbsolutePath(base) && QFileInfo(base).isDir(); });
    const std::optional<QString> named = co_await naming;
    const std::optional<bool> baseThere = co_await lookingAtBase;
    if (named && !named->isEmpty()) co_return *named;
    if (baseThere.value_or(false)) co_return QDir::cleanPath(base);
    co_return platform::homeFolder();
}

}  // namespace orvane::app
