#pragma once
// The exchange folders that the practice software shares with the app, laid
// out under one base folder.
#include <QCoro/QCoroTask>
#include <QString>

#include <nlohmann/json.hpp>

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
};

}  // namespace orvane::app
