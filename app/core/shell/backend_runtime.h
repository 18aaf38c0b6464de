#pragma once
// Where the speech backend lives and how its processes are started: the
// backend folder, its server program, the environments of the backend and the
// OCR process, the bundled ffmpeg, and the start-up hand-over to a newer
// installed copy of the app. Free functions without state of their own.
#include <QCoro/QCoroTask>
#include <QString>

#include <nlohmann/json.hpp>

#include <optional>
#include <utility>
#include <vector>

namespace orvane::app {

// Environment variables in their order of insertion.
using EnvironmentEntries = std::vector<std::pair<QString, QString>>;

// The backend folder: the running executable's folder when it holds the
// server program, else the installed folder (returned without a check).
QString bundledBackendDirectory();
inline QString backendDirectory() { return bundledBackendDirectory(); }

// The server program `basion` in `directory` (a file that may be executed,
// links followed), or nothing.
std::optional<QString> backendServerModulePath(const QString& directory);
bool hasBackendServerModule(const QString& directory);

// The program that runs the backend: `configuredPath` trimmed when not blank
// (checked by the caller before it starts), else `basion` in the backend
// folder, whether it exists or not.
QString backendPythonExecutable(const QString& backendDirectory, const QString& configuredPath);

// What the backend process gets on top of the app's own environment. `config`
// is the server configuration; a missing value is passed as "null". PATH is
// the whisper program folder, the backend's bin folder and `currentPath` (one
// entry, not split), blanks and repeats dropped.
EnvironmentEntries sonvaleProcessEnvironment(const QString& whisperBinDirectory, const QString& backendBinDirectory,
                                             const nlohmann::ordered_json& config, const QString& currentPath,
                                             const QString& modelCacheDirectory);

// The single PATH entry of the OCR process: the backend's bin folder, the
// platform's local program folders, then `currentPath` split at ":", blanks
// and repeats dropped.
EnvironmentEntries ocrProcessEnvironment(const QString& backendDirectory, const QString& currentPath);

// `name` in the bin folder of `backendDirectory` when that file exists, else
// the bare name (found through PATH).
QString backendToolIn(const QString& backendDirectory, const QString& name);
// ffmpeg as the audio pipeline runs it.
QString bundledBackendTool();
inline QString backendTool() { return bundledBackendTool(); }

// Starts the per-user installed copy of the app, detached, when its version
// is newer than this one and it is not this very program; true when it was
// started (the caller then ends this process with exit code 0). Never throws.
QCoro::Task<bool> openNewerMacUserApp();

}  // namespace orvane::app
