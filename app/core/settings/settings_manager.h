#pragma once
// The app's settings: one JSON file, settings.json, in the app folder. The
// store supplies the defaults (with four ready-made pipelines), migrates files
// written by older versions, lays out the shared folder structure and derives
// the speech-recognition configuration.
#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/runtime/async_mutex.h"
#include "core/settings/whisper_config.h"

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

    // Writes the whole map; never throws (errors are logged) and answers
    // whether the file was written. Writes nothing (and logs why) while an
    // unreadable settings file that could not be set aside is still in place.
    QCoro::Task<bool> saveSettings();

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
    // "analysierte_dateien.db" in the app folder.
    QString defaultRegistryPath() const;

    // Sub-folders of the shared folder structure (key → name under the base)
    // and its database files (key → name under <base>/Datenbanken), in order.
    using KeyNameTable = std::vector<std::pair<std::string, QString>>;
    static const KeyNameTable& folderTable();
    static const KeyNameTable& databaseTable();
    // The trimmed `dexmora_network_base`, or the default base when blank.
    static QString folderStructureBase(const nlohmann::ordered_json& map);

    // The four ready-made pipelines, folders still empty.
    static const nlohmann::ordered_json& defaultPipelines();
    // Every key with its default, in file order, folders still empty.
    static nlohmann::ordered_json buildDefaultSettings();
    // Completes a loaded settings object: missing keys from `defaults`, the
    // outdated GDT file-name mode, and the pipelines of older versions (entries
    // dropped, modes renamed, missing fields added). Throws std::runtime_error
    // when `konfigurationen` is no list or an entry is no object.
    static nlohmann::ordered_json completeLoaded(nlohmann::ordered_json loaded, const nlohmann::ordered_json& defaults);
    // The object in "server-config.json" of `folder`; empty when missing or unusable.
    static nlohmann::ordered_json readServerConfig(const QString& folder);

    // How an unreadable file is renamed aside; tests make it fail. Empty: QFile::rename.
    using FileRenamer = std::function<bool(const QString& from, const QString& to)>;
    void setFileRenamer(FileRenamer renamer) { renameFile_ = std::move(renamer); }
    // Awaited by every save between taking its snapshot and writing it, with
    // the save lock held; tests hold a save there. Empty: none.
    using SaveHook = std::function<QCoro::Task<>()>;
    void setBeforeWriteHook(SaveHook hook) { beforeWrite_ = std::move(hook); }

signals:
    void settingsSaved();

private:
    SettingsManager();
    enum class LoadOutcome { Loaded, LoadedChanged, Missing, Unreadable };
    LoadOutcome loadFile(const QByteArray& bytes, const QString& readError, const nlohmann::ordered_json& serverConfig);
    QCoro::Task<bool> setAsideUnreadableFile();

    nlohmann::ordered_json settings_ = nlohmann::ordered_json::object();
    nlohmann::ordered_json defaults_ = nlohmann::ordered_json::object();
    QString appFolder_;
    QString settingsFile_;
    QString registryPath_;
    bool unreadableFileKept_ = false;
    Mutex saveLock_;
    FileRenamer renameFile_;
    SaveHook beforeWrite_;
};

}  // namespace orvane::app
