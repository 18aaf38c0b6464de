#include "core/files/folder_structure.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QPointer>
#include <QStringList>
#include <QCoro/QCoroSignal>

#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "orvane/common/atomic_file.h"
#include "orvane/common/json_text.h"

#include "core/files/chooser_start_folder.h"
#include "core/runtime/executors.h"
#include "core/settings/json_values.h"
#include "core/settings/settings_manager.h"
#include "core/shell/dialog_outcome.h"
#include "core/shell/log_console.h"
#include "core/shell/transient_notice.h"

namespace orvane::app {

QString DexmoraExportService::getLocalBaseFolder() {
    return getLocalBaseFolder(SettingsManager::instance().settings());
}

QString DexmoraExportService::getLocalBaseFolder(const nlohmann::ordered_json& settings) {
    return SettingsManager::folderStructureBase(settings);
}

namespace {

// Creates the missing folders and hands back the log lines; runs on the
// practice-folder executor, since the base usually sits on a share.
QStringList createMissingFolders(const nlohmann::ordered_json& settings) {
    QStringList lines;
    const QString base = DexmoraExportService::getLocalBaseFolder(settings);
    for (const auto& [key, name] : SettingsManager::folderTable()) {
        const QString configured = json_values::trimmedText(settings, key);
        const QString folder = configured.isEmpty() ? json_values::joinPath(base, name) : configured;
        if (QFileInfo::exists(folder)) continue;
        std::error_code ec;
        std::filesystem::create_directories(folder.toStdString(), ec);
        if (ec) {
            lines << QStringLiteral("[Ordner-Sync] Fehler beim Erstellen von ") + folder + QStringLiteral(": ") +
                         QString::fromStdString(ec.message());
        } else {
            lines << QStringLiteral("[Ordner-Sync] Erstellt: ") + folder;
        }
    }
    return lines;
}

}  // namespace

QCoro::Task<> DexmoraExportService::ensureFoldersExist() {
    const nlohmann::ordered_json settings = SettingsManager::instance().settings();
    auto creating = practiceFolders().call([settings] { return createMissingFolders(settings); });
    const std::optional<QStringList> lines = co_await creating;
    if (!lines) {
        customPrint(QStringLiteral("[Ordner-Sync] Ordnerstruktur nicht erreichbar: ") + getLocalBaseFolder(settings));
        co_return;
    }
    for (const QString& line : *lines) customPrint(line);
}

void DexmoraExportService::ensureFoldersExist(const nlohmann::ordered_json& settings) {
    for (const QString& line : createMissingFolders(settings)) customPrint(line);
}

namespace {

using nlohmann::ordered_json;

ordered_json textOf(const ordered_json& object, std::string_view key) { return json_values::toJson(json_values::text(object, key)); }

ordered_json pipelineEntries(const ordered_json& settings, const ordered_json& pipelines) {
    ordered_json entries = ordered_json::array();
    const QString globalGdt = json_values::text(settings, "gdt_ziel_pfad");
    for (const ordered_json& pipeline : pipelines) {
        const QString ownGdt = json_values::text(pipeline, "gdt_ziel_pfad");
        ordered_json entry = ordered_json::object();
        for (const char* key : {"name", "modus", "pfad", "ziel_pfad", "gdt_ziel_pfad"}) entry[key] = textOf(pipeline, key);
        entry["effective_gdt_ziel_pfad"] = json_values::toJson(json_values::trimmed(ownGdt).isEmpty() ? globalGdt : ownGdt);
        entry["windows_ziel_pfad"] = textOf(pipeline, "windows_ziel_pfad");
        entries.push_back(std::move(entry));
    }
    return entries;
}

bool isAudioPipeline(const QString& mode) {
    return mode == QLatin1String("Callisk") || mode == QLatin1String("audio_transkription");
}

bool isDocumentPipeline(const QString& mode) {
    return mode == QLatin1String("Dokuorganizer") || mode == QLatin1String("ki_pdf_inhalt");
}

std::mutex chooserMutex;
DexmoraExportService::SaveFileChooser& chooserOverride() {
    static DexmoraExportService::SaveFileChooser chooser;
    return chooser;
}

// The platform's save dialog, shown without a nested event loop. The dialog
// is this coroutine's: the chosen file is read while it still exists, and it
// is deleted only afterwards.
QCoro::Task<QString> platformSaveDialog(QWidget* context, QString title, QString proposedName, QString extension,
                                        QString startFolder) {
    QPointer<QFileDialog> dialog = new QFileDialog(context, title);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setNameFilter(QStringLiteral("JSON (*.%1)").arg(extension));
    if (!startFolder.isEmpty()) dialog->setDirectory(startFolder);
    dialog->selectFile(proposedName);
    QString chosen;
    DialogOutcome outcome(dialog, [files = dialog.data(), &chosen](int result) {
        if (result != QDialog::Accepted) return;
        const QStringList selected = files->selectedFiles();
        if (!selected.isEmpty()) chosen = selected.first();
    });
    dialog->open();
    auto answering = outcome.result();
    co_await answering;
    if (dialog) dialog->deleteLater();
    co_return chosen;
}

}  // namespace

nlohmann::ordered_json DexmoraExportService::generateFolderConfig(const nlohmann::ordered_json& settings) {
    const ordered_json pipelines =
        settings.is_object() && settings.contains("konfigurationen") && settings["konfigurationen"].is_array()
            ? settings["konfigurationen"]
            : ordered_json::array();

    QString calliskIn = json_values::text(settings, "dexmora_callisk_in");
    QString calliskOut = json_values::text(settings, "dexmora_callisk_out");
    QString dokuPersonal = json_values::text(settings, "dexmora_doku_personal");
    QString dokuPvs = json_values::text(settings, "dexmora_doku_pvs");
    // The first pipeline with a value fills each folder the settings leave empty.
    for (const ordered_json& pipeline : pipelines) {
        const QString mode = json_values::text(pipeline, "modus");
        if (isAudioPipeline(mode)) {
            if (calliskIn.isEmpty()) calliskIn = json_values::text(pipeline, "pfad");
            if (calliskOut.isEmpty()) calliskOut = json_values::text(pipeline, "ziel_pfad");
        } else if (isDocumentPipeline(mode)) {
            if (dokuPersonal.isEmpty()) dokuPersonal = json_values::text(pipeline, "pfad");
            if (dokuPvs.isEmpty()) dokuPvs = json_values::text(pipeline, "ziel_pfad");
        }
    }

    ordered_json doc = ordered_json::object();
    doc["pipelines"] = pipelineEntries(settings, pipelines);
    doc["core"] = ordered_json{{"gdtImportDir", textOf(settings, "gdt_ziel_pfad")},
                               {"gdtExportDir", textOf(settings, "dexmora_gdt_export")},
                               {"gdtReceiver", textOf(settings, "gdt_empfaenger_id")},
                               {"gdtSender", textOf(settings, "gdt_sender_id")},
                               {"gdtEncoding", textOf(settings, "gdt_zeichensatz")},
                               {"gdtKennfeld", textOf(settings, "gdt_kennfeld")},
                               {"gdtKategorie", textOf(settings, "gdt_kategorie")}};
    doc["callisk"] = ordered_json{{"input", json_values::toJson(calliskIn)}, {"output", json_values::toJson(calliskOut)}};
    doc["doku"] = ordered_json{{"arzt", textOf(settings, "dexmora_doku_arzt")},
                               {"personal", json_values::toJson(dokuPersonal)},
                               {"pvs", json_values::toJson(dokuPvs)}};
    doc["email"] = ordered_json{{"inbox", textOf(settings, "dexmora_email_in")},
                                {"archiv", textOf(settings, "dexmora_email_archiv")}};
    doc["papyra"] = ordered_json{{"templates", textOf(settings, "dexmora_papyra_templates")},
                                 {"transfer", textOf(settings, "dexmora_papyra_transfer")}};
    doc["databases"] = ordered_json{{"patients", textOf(settings, "dexmora_patient_db")},
                                    {"users", textOf(settings, "dexmora_user_db")},
                                    {"logs", textOf(settings, "dexmora_log_db")},
                                    {"emails", textOf(settings, "dexmora_email_db")},
                                    {"pipeline", textOf(settings, "db_ordner")}};
    return doc;
}

nlohmann::ordered_json DexmoraExportService::generateFolderConfig() {
    return generateFolderConfig(SettingsManager::instance().settings());
}

nlohmann::ordered_json DexmoraExportService::generateSyncPayload(const nlohmann::ordered_json& settings,
                                                                const SmbShareMap& shares) {
    ordered_json doc = generateFolderConfig(settings);
    doc["sourcePlatform"] = "macos";
    ordered_json list = ordered_json::array();
    for (const auto& [mountPoint, unc] : shares) {
        list.push_back(ordered_json{{"mac", json_values::toJson(mountPoint)}, {"unc", json_values::toJson(unc)}});
    }
    doc["shares"] = std::move(list);
    return doc;
}

QCoro::Task<nlohmann::ordered_json> DexmoraExportService::generateSyncPayload() {
    const SmbShareMap shares = co_await getSmbShares();
    // The settings are read after the shares, so the document is as fresh as the request.
    co_return generateSyncPayload(SettingsManager::instance().settings(), shares);
}

void DexmoraExportService::setSaveFileChooser(SaveFileChooser chooser) {
    const std::lock_guard lock(chooserMutex);
    chooserOverride() = std::move(chooser);
}

QCoro::Task<> DexmoraExportService::exportFoldersJson(QWidget* context) {
    QPointer<QWidget> screen = context;
    const ordered_json payload = co_await generateSyncPayload();
    SaveFileChooser chooser;
    {
        const std::lock_guard lock(chooserMutex);
        chooser = chooserOverride();
    }
    if (!chooser) chooser = platformSaveDialog;
    // Named arguments: GCC 12 mishandles temporaries inside an awaited call.
    const QString title = QStringLiteral("Ordnerstruktur für Dexmora exportieren");
    const QString proposedName = QStringLiteral("dexmora_ordner_sync.json");
    const QString extension = QStringLiteral("json");
    auto resolving = chooserStartFolder(QString());
    const QString startFolder = co_await resolving;
    QCoro::Task<QString> choosing = chooser(screen.data(), title, proposedName, extension, startFolder);
    QString path = co_await choosing;
    if (path.isEmpty()) co_return;
    if (!path.toLower().endsWith(QStringLiteral(".json"))) path += QStringLiteral(".json");

    const std::string text = common::app_json_text(payload);
    // The chosen file may sit on a share; its write gets no time limit of
    // the share kind, but never blocks the event loop.
    auto writing = practiceFolders().call(
        [path, text]() -> QString {
            try {
                common::write_file_atomic(path.toStdString(), text);
                return {};
            } catch (const std::exception& e) {
                return QString::fromStdString(e.what());
            }
        },
        FileSystemExecutor::kNoLimit);
    const std::optional<QString> failure = co_await writing;
    if (!failure || !failure->isEmpty()) {
        throw std::runtime_error(("Export nach " + path + " fehlgeschlagen: " + failure.value_or(QString())).toStdString());
    }
    if (screen && screen->isVisible()) {
        showTransientNotice(screen.data(), QStringLiteral("Pipeline-Ordner als .json erfolgreich exportiert!"), noticeGreen(),
                            kExportNoticeMilliseconds);
    }
}

}  // namespace orvane::app
