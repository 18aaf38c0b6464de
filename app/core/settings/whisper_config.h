#pragma once
// Speech-recognition configuration derived from the settings; built on demand,
// never stored.
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <utility>
#include <vector>

namespace orvane::app {

struct WhisperConfig {
    QString modelId;
    QString language;
    QString programFolder;
    QString modelFolder;

    // Supported model ids with their labels, in display order.
    static const std::vector<std::pair<QString, QString>>& supportedModels();
    static bool isSupportedModel(const QString& id);

    static WhisperConfig fromSettings(const nlohmann::ordered_json& map);
    // Moves legacy whisper keys into the current ones; true when `settings` changed.
    static bool migrateLegacySettings(nlohmann::ordered_json& settings, const nlohmann::ordered_json& serverConfig);

    QString modelFileName() const;
    QString modelFile() const;
    QString cliBinary() const;
};

}  // namespace orvane::app
