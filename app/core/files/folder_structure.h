#pragma once
// The exchange folders that the practice software shares with the app, laid
// out under one base folder, and the JSON document that describes them and
// the app's pipelines to the practice software.
#include <QCoro/QCoroTask>
#include <QString>

#include <nlohmann/json.hpp>

#include <functional>

#include "core/files/smb_shares.h"

class QWidget;

namespace orvane::app {

class DexmoraExportService {
public:
    // The trimmed `dexmora_network_base` of the live settings, or the default base.
    static QString getLocalBaseFolder();
    static QString getLocalBaseFolder(const nlohmann::ordered_json& settings);

    // Creates every missing exchange folder of the live settings (a blank
    // setting means its default sub-folder under the base), logging each one
    // created and each failure; a failure does not stop the others. Never throws.
    // The work runs on the practice-folder executor; a base that does not
    // answer in time is logged as not reachable.
    static QCoro::Task<> ensureFoldersExist();
    // The same, blocking the calling thread: for workers and tests only.
    static void ensureFoldersExist(const nlohmann::ordered_json& settings);

    // The folder-structure document of a settings map: keys in their fixed
    // order, every value a text.
    static nlohmann::ordered_json generateFolderConfig(const nlohmann::ordered_json& settings);
    static nlohmann::ordered_json generateFolderConfig();
    // The folder-structure document followed by "sourcePlatform" and the
    // mounted shares. "macos" and the share key "mac" stay as they are on
    // every platform: the practice software reads exactly these.
    static nlohmann::ordered_json generateSyncPayload(const nlohmann::ordered_json& settings, const SmbShareMap& shares);
    // The same from the live settings and the system's mount table.
    static QCoro::Task<nlohmann::ordered_json> generateSyncPayload();

    // Asks for a file (the save dialog shown over `context`, opened in the
    // base folder, else the home folder) and writes the sync document there
    // with two-space indentation; ".json" is appended when the chosen name
    // lacks it. A cancelled dialog writes nothing. While `context` is still
    // shown, a green notice confirms the export. A failed write throws
    // std::runtime_error naming the file.
    static QCoro::Task<> exportFoldersJson(QWidget* context);

    // The save dialog: the chosen path, or empty when cancelled. Tests put in
    // their own; an empty chooser restores the platform's dialog.
    using SaveFileChooser = std::function<QCoro::Task<QString>(QWidget* context, QString title, QString proposedName,
                                                               QString extension, QString startFolder)>;
    static void setSaveFileChooser(SaveFileChooser chooser);

    static constexpr int kExportNoticeMilliseconds = 12000;
};

}  // namespace orvane::app
