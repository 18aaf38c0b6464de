#include "core/shell/platform.h"

#include <QByteArray>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <stdexcept>

#include "core/shell/backend_runtime.h"

namespace orvane::app::platform {

QString homeFolder() { return qEnvironmentVariable("HOME"); }

QString documentsFolder() {
    const QString docs = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (docs.isEmpty()) throw std::runtime_error("Der Dokumente-Ordner des Benutzers ist nicht bekannt.");
    return docs;
}

QString mountTableFile() { return QStringLiteral("/proc/mounts"); }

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

QString runtimeFolder() { return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation); }

QString temporaryCopiesFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) + QStringLiteral("/Orvane/temp");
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
bool openInBrowser(const QUrl& url) { return QDesktopServices::openUrl(url); }

QString preferenceStoreFile() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/Orvane/Orvane.conf");
}

std::vector<std::uint32_t> listeningSocketOwnersIn(const QByteArray& table, std::uint16_t port) {
    // Columns: sl, local_address (hex address ":" hex port), rem_address,
    // st (0A = LISTEN), tx:rx, tr:when, retrnsmt, uid, ...
    std::vector<std::uint32_t> owners;
    const QList<QByteArray> lines = table.split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QList<QByteArray> cols = lines[i].simplified().split(' ');
        if (cols.size() < 8) continue;
        const QByteArray& local = cols[1];
        const qsizetype colon = local.lastIndexOf(':');
        if (colon < 0 || cols[3] != "0A") continue;
        bool portOk = false;
        bool uidOk = false;
        const uint localPort = local.mid(colon + 1).toUInt(&portOk, 16);
        const uint uid = cols[7].toUInt(&uidOk, 10);
        if (portOk && uidOk && localPort == port) owners.push_back(uid);
    }
    return owners;
}

std::vector<std::uint32_t> listeningSocketOwners(std::uint16_t port) {
    std::vector<std::uint32_t> owners;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile file(QString::fromLatin1(table));
        if (!file.open(QIODevice::ReadOnly)) continue;
        const std::vector<std::uint32_t> found = listeningSocketOwnersIn(file.readAll(), port);
        owners.insert(owners.end(), found.begin(), found.end());
    }
    return owners;
}

}  // namespace orvane::app::platform
