#pragma once
// The app's settings: one JSON file, settings.json, in the app folder. The
// store supplies the defaults (with four ready-made pipelines), migrates files
// written by older versions, lays out the shared folder structure and derives
// the speech-recognition configuration.
#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <nlohmann/json.hpp>

#include "core/whisper_config.h"

namespace orvane::app {

class SettingsManager : public QObject {
    Q_OBJECT
public:
    static SettingsManager& instance();

    // Prepares paths and defaults and loads (and if needed migrates and
    // writes) the settings file. Called once by the start-up.
    QCoro::Task<> init();

    // The live settings map; key order is the file's order. Readers take it
    // by reference; writers change it and call saveSettings().
    nlohmann::ordered_json& settings();
    const nlohmann::ordered_json& defaultSettings() const;

    // Writes the whole map; never fails towards the caller (errors are logged).
    QCoro::Task<> saveSettings();

    // Fills the folder and database keys and the pipelines' folders; true when
    // anything changed.
    static bool applyDefaultFolderPaths(nlohmann::ordered_json& map);
    // Moves the whole folder structure to `root`; throws std::invalid_argument
    // ("Bitte einen absoluten lokalen oder Netzwerkpfad eingeben.") when `root`
    // is not absolute.
    static void useFolderRoot(nlohmann::ordered_json& map, const QString& root);
    // Creates the sub-folders of the default base.
    QCoro::Task<> createDefaultFolders();

    QString ollamaHost() const;
    QString kiModel() const;
    QString currentDbPath() const;
    WhisperConfig whisper() const;

    QString appFolder() const;
    QString settingsFilePath() const;

signals:
    void settingsSaved();
};

}  // namespace orvane::app
