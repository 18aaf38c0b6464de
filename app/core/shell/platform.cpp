#include "core/shell/platform.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <stdexcept>

#include "core/shell/backend_runtime.h"

namespace orvane::app::platform {
namespace {

QString homeFolder() { return qEnvironmentVariable("HOME"); }

}  // namespace

QString documentsFolder() {
    const QString docs = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (docs.isEmpty()) throw std::runtime_error("Der Dokumente-Ordner des Benutzers ist nicht bekannt.");
    return docs;
}

QString appFolder() { return documentsFolder() + QStringLiteral("/Orvane"); }

QString applicationSupportFolder() {
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (data.isEmpty()) throw std::runtime_error("Der Datenordner des Benutzers ist nicht bekannt.");
    return data + QStringLiteral("/Orvane");
}

QString defaultFolderStructureBase() { return QDir::homePath() + QStringLiteral("/Orvane_Ordnerstruktur"); }

QString executablePath() {
    // /proc/self/exe works before (and without) a QCoreApplication.
    const QString resolved = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    return resolved.isEmpty() ? QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget() : resolved;
}

QString executableFolder() { return QFileInfo(executablePath()).absolutePath(); }

QString installedBackendDirectory() { return QStringLiteral("/usr/lib/orvane"); }

QString backendDirectory() {
    const QString beside = executableFolder();
    if (hasBackendServerModule(beside)) return beside;
    return installedBackendDirectory();
}

QString defaultWhisperBinFolder() { return applicationSupportFolder() + QStringLiteral("/backend/bin"); }

QString defaultWhisperModelFolder() { return applicationSupportFolder() + QStringLiteral("/backend/models"); }

QString installedCopyExecutable() {
    const QString home = homeFolder();
    if (home.isEmpty()) return {};
    return home + QStringLiteral("/.local/opt/Orvane/bin/orvane");
}

QString installedCopyVersionFile() {
    const QString exe = installedCopyExecutable();
    if (exe.isEmpty()) return {};
    return QFileInfo(exe).absolutePath() + QStringLiteral("/VERSION");
}

bool isAbsolutePath(const QString& path) { return path.startsWith(QLatin1Char('/')); }

QStringList extraProgramFolders() { return {QStringLiteral("/usr/local/bin")}; }

// $XDG_CONFIG_HOME/Orvane/Orvane.conf: where QSettings keeps an application
// named "Orvane" of the organisation "Orvane" on Linux.
QString preferenceStoreFile() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/Orvane/Orvane.conf");
}

}  // namespace orvane::app::platform
