#pragma once
// Every operating-system specific path and program of the app lives here;
// nothing else names them.
#include <QString>
#include <QStringList>
#include <QUrl>

#include <cstdint>
#include <vector>

namespace orvane::app::platform {

// The user's home folder ($HOME).
QString homeFolder();
// The user's documents folder as the desktop reports it (XDG on Linux).
QString documentsFolder();
// "Orvane" in the documents folder: settings.json, server-config.json, the registry.
QString appFolder();
// Per-user application data ($XDG_DATA_HOME/Orvane): ICD catalogue, whisper programs and models.
QString applicationSupportFolder();
// Base of the shared folder structure when no setting names one.
QString defaultFolderStructureBase();
// Path of the running executable and its folder (links resolved).
QString executablePath();
QString executableFolder();
// The backend folder: the executable's folder when it holds `basion`, else the installed one.
QString backendDirectory();
// The installed backend folder, used when none lies beside the executable.
QString installedBackendDirectory();
// The user's private runtime folder ($XDG_RUNTIME_DIR): the single-instance lock.
QString runtimeFolder();
// The app's own folder for temporary copies of documents and recordings
// ($XDG_CACHE_HOME/Orvane/temp), never the system's shared temporary folder.
QString temporaryCopiesFolder();
// Default whisper program and model folders (user-writable).
QString defaultWhisperBinFolder();
QString defaultWhisperModelFolder();
// The per-user installed copy that the start-up hands over to when it is newer.
QString installedCopyExecutable();
QString installedCopyVersionFile();
// The user's key-value preference file (the local account lives there).
QString preferenceStoreFile();

// Opens `url` in the user's default browser; false when no program took it.
bool openInBrowser(const QUrl& url);

// Whether `path` is absolute by this platform's path rules.
bool isAbsolutePath(const QString& path);
// The kernel's table of mounted file systems (network shares among them).
QString mountTableFile();
// Folders of locally installed programs that the OCR step searches before PATH.
QStringList extraProgramFolders();

// The uids owning the TCP sockets that listen on `port` (IPv4 and IPv6
// tables of the kernel). Blocking: callers run it on an executor.
std::vector<std::uint32_t> listeningSocketOwners(std::uint16_t port);
// The same, read from one table's text (/proc/net/tcp or tcp6 format).
std::vector<std::uint32_t> listeningSocketOwnersIn(const QByteArray& table, std::uint16_t port);

}  // namespace orvane::app::platform
