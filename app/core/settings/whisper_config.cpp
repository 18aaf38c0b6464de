#include "core/settings/whisper_config.h"

#include <QFileInfo>
#include <QRegularExpression>

#include "core/settings/json_values.h"
#include "core/shell/platform.h"

namespace orvane::app {
namespace {

using json_values::joinPath;
using json_values::toJson;
using json_values::trimmedText;

const QString kDefaultModel = QStringLiteral("large-v3");

bool isBlank(const nlohmann::ordered_json& map, const char* key) { return trimmedText(map, key).isEmpty(); }

// POSIX dirname: trailing separators ignored, "/" for a top-level file.
QString posixDirname(const QString& path) {
    QString p = path;
    while (p.size() > 1 && p.endsWith(QLatin1Char('/'))) p.chop(1);
    const qsizetype slash = p.lastIndexOf(QLatin1Char('/'));
    if (slash < 0) return QStringLiteral(".");
    if (slash == 0) return QStringLiteral("/");
    QString dir = p.left(slash);
    while (dir.size() > 1 && dir.endsWith(QLatin1Char('/'))) dir.chop(1);
    return dir;
}

QString posixBasename(const QString& path) {
    QString p = path;
    while (p.size() > 1 && p.endsWith(QLatin1Char('/'))) p.chop(1);
    return p.mid(p.lastIndexOf(QLatin1Char('/')) + 1);
}

}  // namespace

const std::vector<std::pair<QString, QString>>& WhisperConfig::supportedModels() {
    static const std::vector<std::pair<QString, QString>> models{
        {QStringLiteral("small"), QStringLiteral("Whisper Small (schnell, geringere Genauigkeit)")},
        {QStringLiteral("large-v3-turbo"), QStringLiteral("Whisper Large v3 Turbo (schnell, gute Genauigkeit)")},
        {QStringLiteral("large-v3"), QStringLiteral("Whisper Large v3 (beste Genauigkeit)")},
    };
    return models;
}

bool WhisperConfig::isSupportedModel(const QString& id) {
    for (const auto& [modelId, label] : supportedModels()) {
        if (modelId == id) return true;
    }
    return false;
}

WhisperConfig WhisperConfig::fromSettings(const nlohmann::ordered_json& map) {
    WhisperConfig c;
    const QString id = trimmedText(map, "whisper_model_id");
    c.modelId = isSupportedModel(id) ? id : kDefaultModel;
    const QString language = trimmedText(map, "whisper_language");
    c.language = language.isEmpty() ? QStringLiteral("de") : language;
    const QString bin = trimmedText(map, "whisper_bin_dir");
    c.programFolder = bin.isEmpty() ? platform::defaultWhisperBinFolder() : bin;
    const QString models = trimmedText(map, "whisper_model_dir");
    c.modelFolder = models.isEmpty() ? platform::defaultWhisperModelFolder() : models;
    return c;
}

bool WhisperConfig::migrateLegacySettings(nlohmann::ordered_json& settings, const nlohmann::ordered_json& serverConfig) {
    if (!settings.is_object()) return false;
    const QString legacyModel = trimmedText(settings, "whisper_model");
    const QString legacyBinary = trimmedText(settings, "whisper_binary");
    bool changed = !legacyModel.isEmpty() || !legacyBinary.isEmpty();
    settings.erase("whisper_model");
    settings.erase("whisper_binary");

    if (isBlank(settings, "whisper_model_id")) {
        QStringList candidates;
        static const QRegularExpression legacyName(QStringLiteral("^ggml-(.+)\\.bin$"));
        const auto match = legacyName.match(posixBasename(legacyModel));
        if (match.hasMatch()) candidates.append(match.captured(1));
        candidates.append(trimmedText(serverConfig, "model"));
        QString chosen = kDefaultModel;
        for (const QString& c : candidates) {
            if (isSupportedModel(c)) {
                chosen = c;
                break;
            }
        }
        settings["whisper_model_id"] = toJson(chosen);
        changed = true;
    }

    // A blank folder key takes the server config's folder, else the folder of
    // the legacy absolute path.
    const auto fillFolder = [&](const char* key, const char* serverKey, const QString& legacyPath) {
        if (!isBlank(settings, key)) return;
        QString dir = trimmedText(serverConfig, serverKey);
        if (dir.isEmpty() && platform::isAbsolutePath(legacyPath)) dir = posixDirname(legacyPath);
        if (dir.isEmpty()) return;
        settings[key] = toJson(dir);
        changed = true;
    };
    fillFolder("whisper_bin_dir", "whisperBinDir", legacyBinary);
    fillFolder("whisper_model_dir", "modelCacheDir", legacyModel);

    if (!isBlank(settings, "whisper_language")) return changed;
    const QString language = trimmedText(serverConfig, "language");
    settings["whisper_language"] = toJson(language.isEmpty() ? QStringLiteral("de") : language);
    return true;
}

QString WhisperConfig::modelFileName() const { return QStringLiteral("ggml-") + modelId + QStringLiteral(".bin"); }

QString WhisperConfig::modelFile() const { return joinPath(modelFolder, modelFileName()); }

QString WhisperConfig::cliBinary() const {
    const QString cli = joinPath(programFolder, QStringLiteral("whisper-cli"));
    return QFileInfo(cli).isFile() ? cli : QStringLiteral("whisper-cli");
}

}  // namespace orvane::app
