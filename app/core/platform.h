#pragma once
// Every operating-system specific path and program of the app lives here;
// nothing else names them.
#include <QString>

namespace orvane::app::platform {

// The user's documents folder as the desktop reports it (XDG on Linux).
QString documentsFolder();
// "Orvane" in the documents folder: settings.json, server-config.json, the registry.
QString appFolder();
// Per-user application data ($XDG_DATA_HOME/Orvane): ICD catalogue, whisper programs and models.
QString applicationSupportFolder();
// Base of the shared folder structure when no setting names one.
QString defaultFolderStructureBase();
// Folder of the running executable (resolved).
QString executableFolder();
// The backend folder: the executable's folder when it holds `basion`, else the installed one.
QString backendDirectory();
// Default whisper program and model folders (user-writable).
QString defaultWhisperBinFolder();
QString defaultWhisperModelFolder();
// The per-user installed copy that the start-up hands over to when it is newer.
QString installedCopyExecutable();
QString installedCopyVersionFile();
// The user's key-value preference file (the local account lives there).
QString preferenceStoreFile();

}  // namespace orvane::app::platform
