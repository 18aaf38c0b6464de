#include "core/shell/backend_runtime.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>

#include <exception>

#include "core/runtime/executors.h"
#include "core/settings/json_values.h"
#include "core/shell/app_version.h"
#include "core/shell/log_console.h"
#include "core/shell/platform.h"

namespace orvane::app {
namespace {

QString joinSearchPath(const QStringList& entries) {
    QStringList kept;
    for (const QString& e : entries) {
        if (!e.isEmpty() && !kept.contains(e)) kept.append(e);
    }
    return kept.join(QLatin1Char(':'));
}

QString configText(const nlohmann::ordered_json& config, const char* key) {
    if (!config.is_object() || !config.contains(key)) return QStringLiteral("null");
    const auto& v = config.at(key);
    return v.is_null() ? QStringLiteral("null") : json_values::text(v);
}

bool startNewerInstalledCopy() {
    const QString exe = platform::installedCopyExecutable();
    if (exe.isEmpty()) return false;
    QFile versionFile(platform::installedCopyVersionFile());
    if (!versionFile.open(QIODevice::ReadOnly)) return false;
    const QString installed = json_values::trimmed(QString::fromUtf8(versionFile.read(256)));
    if (installed.isEmpty() || AppVersion::compare(installed) <= 0) return false;

    const QFileInfo target(exe);
    if (!target.isFile() || !target.isExecutable()) return false;
    if (target.canonicalFilePath() == QFileInfo(platform::executablePath()).canonicalFilePath()) return false;

    qint64 pid = 0;
    if (!QProcess::startDetached(target.absoluteFilePath(), {}, QString(), &pid)) return false;
    customPrint(QStringLiteral("Neuere installierte Version ") + installed + QStringLiteral(" wird gestartet: ") +
                target.absoluteFilePath());
    return true;
}

}  // namespace

QString bundledBackendDirectory() { return platform::backendDirectory(); }

std::optional<QString> backendServerModulePath(const QString& directory) {
    if (directory.isEmpty()) return std::nullopt;
    const QFileInfo program(json_values::joinPath(directory, QStringLiteral("basion")));
    if (program.isFile() && program.isExecutable()) return program.filePath();
    return std::nullopt;
}

bool hasBackendServerModule(const QString& directory) { return backendServerModulePath(directory).has_value(); }

QString backendPythonExecutable(const QString& backendDirectory, const QString& configuredPath) {
    const QString configured = json_values::trimmed(configuredPath);
    if (!configured.isEmpty()) return configured;
    return json_values::joinPath(backendDirectory, QStringLiteral("basion"));
}

EnvironmentEntries sonvaleProcessEnvironment(const QString& whisperBinDirectory, const QString& backendBinDirectory,
                                             const nlohmann::ordered_json& config, const QString& currentPath,
                                             const QString& modelCacheDirectory) {
    return {
        {QStringLiteral("PYTHONUTF8"), QStringLiteral("1")},
        {QStringLiteral("PYTHONDONTWRITEBYTECODE"), QStringLiteral("1")},
        {QStringLiteral("WHISPER_CPP_BIN_DIR"), whisperBinDirectory},
        {QStringLiteral("WHISPER_SERVER_BINARY_NAME"), QStringLiteral("whisper-server")},
        {QStringLiteral("WHISPER_SERVER_PORT"), configText(config, "internalPort")},
        {QStringLiteral("WHISPER_MODEL"), configText(config, "model")},
        {QStringLiteral("WHISPER_LANGUAGE"), configText(config, "language")},
        {QStringLiteral("LLM_BASE_URL"), configText(config, "llmUrl")},
        {QStringLiteral("LLM_MODEL"), configText(config, "llmModel")},
        {QStringLiteral("MODEL_CACHE_DIR"), modelCacheDirectory},
        {QStringLiteral("PATH"), joinSearchPath({whisperBinDirectory, backendBinDirectory, currentPath})},
        // whisper-server's shared libraries ship beside it.
        {QStringLiteral("LD_LIBRARY_PATH"), whisperBinDirectory},
    };
}

EnvironmentEntries ocrProcessEnvironment(const QString& backendDirectory, const QString& currentPath) {
    QStringList entries{json_values::joinPath(backendDirectory, QStringLiteral("bin"))};
    entries += platform::extraProgramFolders();
    entries += currentPath.split(QLatin1Char(':'));
    return {{QStringLiteral("PATH"), joinSearchPath(entries)}};
}

QString backendToolIn(const QString& backendDirectory, const QString& name) {
    const QString bundled = json_values::joinPath(json_values::joinPath(backendDirectory, QStringLiteral("bin")), name);
    return QFileInfo(bundled).isFile() ? bundled : name;
}

QString bundledBackendTool() { return backendToolIn(bundledBackendDirectory(), QStringLiteral("ffmpeg")); }

QCoro::Task<bool> openNewerMacUserApp() {
    try {
        // Reads the installed copy's files off the UI thread.
        auto checking = appFiles().call([] { return startNewerInstalledCopy(); });
        const std::optional<bool> started = co_await checking;
        co_return started.value_or(false);
    } catch (const std::exception&) {
        co_return false;
    }
}

}  // namespace orvane::app
