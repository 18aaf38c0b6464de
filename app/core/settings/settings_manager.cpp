#include "core/settings/settings_manager.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <orvane/common/atomic_file.h>
#include <orvane/common/json_text.h>

#include <stdexcept>

#include "core/files/filesystem_helpers.h"
#include "core/runtime/executors.h"
#include "core/settings/json_values.h"
#include "core/settings/pipeline_prompts.h"
#include "core/shell/log_console.h"
#include "core/shell/platform.h"
#include "orvane/common/json_limits.h"

namespace orvane::app {
namespace {

using json_values::joinPath;
using json_values::text;
using json_values::toJson;
using json_values::trimmedText;
using Json = nlohmann::ordered_json;

// Folder values written by an early development layout on a Windows machine;
// they are moved to the same sub-folder under the current base.
const QString kLegacyDevelopmentRoot = QStringLiteral("C:\\Orvane_Ordnerstruktur");

const QString kRegistryFileName = QStringLiteral("analysierte_dateien.db");

// A Windows path in a comparable form: "\" and "/" alike, "." and ".." resolved,
// repeated and trailing separators dropped, letters in lower case.
QString comparableWindowsPath(const QString& path) {
    QString p = path;
    p.replace(QLatin1Char('/'), QLatin1Char('\\'));
    const bool rooted = p.startsWith(QLatin1Char('\\'));
    QStringList parts = p.split(QLatin1Char('\\'), Qt::SkipEmptyParts);
    QString drive;
    if (!parts.isEmpty() && parts.front().size() == 2 && parts.front()[1] == QLatin1Char(':')) {
        drive = parts.takeFirst();
    }
    QStringList kept;
    for (const QString& part : parts) {
        if (part == QLatin1String(".")) continue;
        if (part == QLatin1String("..")) {
            if (!kept.isEmpty() && kept.back() != QLatin1String("..")) {
                kept.removeLast();
            } else if (drive.isEmpty() && !rooted) {
                kept.append(part);
            }
            continue;
        }
        kept.append(part);
    }
    QString result = drive + ((rooted || !drive.isEmpty()) ? QStringLiteral("\\") : QString()) +
                     kept.join(QLatin1Char('\\'));
    return result.toLower();
}

// The legacy rewrite of one folder value: base/<sub-folder> when the value is
// the legacy development root joined with one of the structure's sub-folders.
std::optional<QString> rewriteLegacyFolder(const Json& value, const QString& base) {
    if (!value.is_string()) return std::nullopt;
    const QString path = json_values::trimmed(text(value));
    if (path.isEmpty()) return std::nullopt;
    const QString comparable = comparableWindowsPath(path);
    for (const auto& [key, name] : SettingsManager::folderTable()) {
        if (comparable == comparableWindowsPath(kLegacyDevelopmentRoot + QLatin1Char('\\') + name)) {
            return joinPath(base, name);
        }
    }
    return std::nullopt;
}

bool isAudioMode(const QString& mode) {
    return mode == QLatin1String("Callisk") || mode == QLatin1String("audio_transkription");
}

bool isDocumentMode(const QString& mode) {
    return mode == QLatin1String("Dokuorganizer") || mode == QLatin1String("ki_pdf_inhalt");
}

// The settings keys that hold a pipeline's input and target folder, for the
// two modes whose folders belong to the shared structure.
std::optional<std::pair<const char*, const char*>> pipelineFolderKeys(const QString& mode) {
    if (isAudioMode(mode)) return std::pair{"dexmora_callisk_in", "dexmora_callisk_out"};
    if (isDocumentMode(mode)) return std::pair{"dexmora_doku_personal", "dexmora_doku_pvs"};
    return std::nullopt;
}

Json pipeline(const char* name, const char* mode, const std::string& prompt, const std::string* detail = nullptr) {
    Json p = Json::object();
    p["name"] = name;
    p["pfad"] = "";
    p["ziel_pfad"] = "";
    p["gdt_ziel_pfad"] = "";
    p["windows_ziel_pfad"] = "";
    p["modus"] = mode;
    p["anweisung"] = prompt;
    if (detail) p["anweisung_detail"] = *detail;
    return p;
}

QString timeStamp() { return QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss")); }

}  // namespace

SettingsManager::SettingsManager() { (void)defaultPipelines(); }

SettingsManager& SettingsManager::instance() {
    static SettingsManager* manager = new SettingsManager();  // lives as long as the process
    return *manager;
}

nlohmann::ordered_json& SettingsManager::settings() { return settings_; }
const nlohmann::ordered_json& SettingsManager::defaultSettings() const { return defaults_; }

QString SettingsManager::appFolder() const { return appFolder_.isEmpty() ? platform::appFolder() : appFolder_; }

QString SettingsManager::settingsFilePath() const {
    return settingsFile_.isEmpty() ? joinPath(appFolder(), QStringLiteral("settings.json")) : settingsFile_;
}

QString SettingsManager::defaultRegistryPath() const {
    return registryPath_.isEmpty() ? joinPath(appFolder(), kRegistryFileName) : registryPath_;
}

const SettingsManager::KeyNameTable& SettingsManager::folderTable() {
    static const KeyNameTable table{
        {"gdt_ziel_pfad", QStringLiteral("GDT_Import")},
        {"dexmora_gdt_export", QStringLiteral("GDT_Export")},
        {"dexmora_doku_arzt", QStringLiteral("Doku_Arzt")},
        {"dexmora_doku_personal", QStringLiteral("Doku_Personal")},
        {"dexmora_doku_pvs", QStringLiteral("Doku_PVS")},
        {"dexmora_callisk_in", QStringLiteral("Callisk_Eingang")},
        {"dexmora_callisk_out", QStringLiteral("Callisk_Ausgang")},
        {"dexmora_email_in", QStringLiteral("Email_Eingang")},
        {"dexmora_email_archiv", QStringLiteral("Email_Archiv")},
        {"dexmora_papyra_templates", QStringLiteral("Papyra_Templates")},
        {"dexmora_papyra_transfer", QStringLiteral("Papyra_Transfer")},
    };
    return table;
}

const SettingsManager::KeyNameTable& SettingsManager::databaseTable() {
    static const KeyNameTable table{
        {"db_ordner", kRegistryFileName},
        {"dexmora_patient_db", QStringLiteral("patienten.db")},
        {"dexmora_user_db", QStringLiteral("benutzer.db")},
        {"dexmora_email_db", QStringLiteral("emails.db")},
        {"dexmora_log_db", QStringLiteral("logs.db")},
        {"dexmora_appointment_db", QStringLiteral("termine.db")},
    };
    return table;
}

QString SettingsManager::folderStructureBase(const nlohmann::ordered_json& map) {
    const QString base = trimmedText(map, "dexmora_network_base");
    return base.isEmpty() ? platform::defaultFolderStructureBase() : base;
}

const nlohmann::ordered_json& SettingsManager::defaultPipelines() {
    static const Json pipelines = [] {
        Json list = Json::array();
        list.push_back(pipeline("Audio-Transkription", "Callisk", PipelinePrompts::defaultAudioPrompt()));
        list.push_back(pipeline("Scans- und Faxe", "Dokuorganizer", PipelinePrompts::defaultDocumentPrompt()));
        list.push_back(pipeline("Patientenakten Splitting Pipeline", "ki_pdf_trennen",
                                PipelinePrompts::defaultSplittingPrompt(),
                                &PipelinePrompts::defaultSplittingDetailPrompt()));
        list.push_back(pipeline("Geräte-Exporte (LZRR+EKG)", "ki_dateiname", PipelinePrompts::defaultDeviceExportPrompt()));
        return list;
    }();
    return pipelines;
}

nlohmann::ordered_json SettingsManager::buildDefaultSettings() {
    Json d = Json::object();
    d["db_ordner"] = "";
    d["global_system_prompt"] = PipelinePrompts::defaultGlobalPrompt();
    d["ollama_host"] = "http://localhost:11434";
    d["ki_modell"] = "gemma4:31b-mlx";
    d["max_parallel_workers"] = 2;
    d["gdt_cooldown_sekunden"] = 1;
    d["gdt_dateiname_modus"] = "GDTIMP_<Zeitstempel>.GDT";
    d["gdt_ziel_pfad"] = "";
    d["gdt_zeichensatz"] = "cp437";
    d["gdt_empfaenger_id"] = "T2MED_PX";
    d["gdt_sender_id"] = "GDTIMP";
    d["gdt_kennfeld"] = "ALLG00";
    d["gdt_kategorie"] = "Befund Formulare";
    d["loesche_nach_tagen"] = 100;
    d["whisper_model_id"] = "large-v3";
    d["whisper_language"] = "de";
    d["whisper_bin_dir"] = "";
    d["whisper_model_dir"] = "";
    d["dexmora_network_base"] = "";
    for (const char* key : {"dexmora_gdt_export", "dexmora_doku_arzt", "dexmora_doku_personal", "dexmora_doku_pvs",
                            "dexmora_callisk_in", "dexmora_callisk_out", "dexmora_email_in", "dexmora_email_archiv",
                            "dexmora_papyra_templates", "dexmora_papyra_transfer", "dexmora_patient_db",
                            "dexmora_user_db", "dexmora_email_db", "dexmora_log_db", "dexmora_appointment_db"}) {
        d[key] = "";
    }
    d["konfigurationen"] = defaultPipelines();
    return d;
}

bool SettingsManager::applyDefaultFolderPaths(nlohmann::ordered_json& map) {
    if (!map.is_object()) return false;
    const QString base = folderStructureBase(map);
    bool changed = false;

    for (const auto& [key, name] : folderTable()) {
        if (!trimmedText(map, key).isEmpty()) {
            if (const auto rewritten = rewriteLegacyFolder(map[key], base)) {
                map[key] = toJson(*rewritten);
                changed = true;
            }
        } else {
            map[key] = toJson(joinPath(base, name));
            changed = true;
        }
    }
    for (const auto& [key, file] : databaseTable()) {
        if (trimmedText(map, key).isEmpty()) {
            map[key] = toJson(joinPath(joinPath(base, QStringLiteral("Datenbanken")), file));
            changed = true;
        }
    }

    auto konf = map.find("konfigurationen");
    if (konf == map.end() || !konf->is_array()) return changed;
    for (Json& entry : *konf) {
        if (!entry.is_object()) continue;
        for (const char* field : {"pfad", "ziel_pfad", "gdt_ziel_pfad", "windows_ziel_pfad"}) {
            const auto it = entry.find(field);
            if (it == entry.end()) continue;
            if (const auto rewritten = rewriteLegacyFolder(*it, base)) {
                *it = toJson(*rewritten);
                changed = true;
            }
        }
        const auto keys = pipelineFolderKeys(text(entry, "modus"));
        if (!keys) continue;
        if (trimmedText(entry, "pfad").isEmpty()) {
            entry["pfad"] = map.value(keys->first, Json(""));
            changed = true;
        }
        if (trimmedText(entry, "ziel_pfad").isEmpty()) {
            entry["ziel_pfad"] = map.value(keys->second, Json(""));
            changed = true;
        }
    }
    return changed;
}

void SettingsManager::useFolderRoot(nlohmann::ordered_json& map, const QString& root) {
    const QString base = json_values::trimmed(root);
    if (base.isEmpty() || !platform::isAbsolutePath(base)) {
        throw std::invalid_argument("Bitte einen absoluten lokalen oder Netzwerkpfad eingeben.");
    }
    map["dexmora_network_base"] = toJson(base);
    for (const auto& [key, name] : folderTable()) map[key] = toJson(joinPath(base, name));
    for (const auto& [key, file] : databaseTable()) {
        map[key] = toJson(joinPath(joinPath(base, QStringLiteral("Datenbanken")), file));
    }
    auto konf = map.find("konfigurationen");
    if (konf == map.end() || !konf->is_array()) return;
    for (Json& entry : *konf) {
        if (!entry.is_object()) continue;
        if (const auto keys = pipelineFolderKeys(text(entry, "modus"))) {
            entry["pfad"] = map[keys->first];
            entry["ziel_pfad"] = map[keys->second];
        }
    }
}

nlohmann::ordered_json SettingsManager::completeLoaded(nlohmann::ordered_json loaded,
                                                       const nlohmann::ordered_json& defaults) {
    for (const auto& [key, value] : defaults.items()) {
        if (!loaded.contains(key)) loaded[key] = value;
    }
    if (text(loaded, "gdt_dateiname_modus") == QLatin1String("GDTIMP.GDT (Standard)")) {
        loaded["gdt_dateiname_modus"] = "GDTIMP_<Zeitstempel>.GDT";
    }

    const Json& konf = loaded["konfigurationen"];
    if (!konf.is_null() && !konf.is_array()) throw std::runtime_error("\"konfigurationen\" ist keine Liste.");
    Json pipelines = Json::array();
    for (const Json& source : konf.is_array() ? konf : Json::array()) {
        if (!source.is_object()) throw std::runtime_error("Ein Eintrag in \"konfigurationen\" ist kein Objekt.");
        if (text(source, "name") == QLatin1String("Rechnungen")) continue;
        const QString mode = text(source, "modus");
        if (mode == QLatin1String("ki_diagnosen_extraktion")) continue;
        Json entry = source;
        if (mode == QLatin1String("audio_transkription")) entry["modus"] = "Callisk";
        if (mode == QLatin1String("ki_pdf_inhalt")) entry["modus"] = "Dokuorganizer";
        if (!entry.contains("windows_ziel_pfad")) entry["windows_ziel_pfad"] = "";
        if (!entry.contains("gdt_ziel_pfad")) entry["gdt_ziel_pfad"] = "";
        if (mode == QLatin1String("ki_pdf_trennen") && !entry.contains("anweisung_detail")) {
            for (const Json& d : defaultPipelines()) {
                if (d["modus"] == "ki_pdf_trennen") {
                    entry["anweisung_detail"] = d["anweisung_detail"];
                    break;
                }
            }
        }
        pipelines.push_back(std::move(entry));
    }
    loaded["konfigurationen"] = std::move(pipelines);
    return loaded;
}

nlohmann::ordered_json SettingsManager::readServerConfig(const QString& folder) {
    QFile file(joinPath(folder, QStringLiteral("server-config.json")));
    if (!file.open(QIODevice::ReadOnly)) return Json::object();
    const QByteArray bytes = file.readAll();
    Json parsed = orvane::common::parse_json_or_discarded<Json>(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    return parsed.is_object() ? parsed : Json::object();
}

namespace {

// What the start-up reads from the app folder, read in one go off the UI thread.
struct StoredFiles {
    bool folderReady = false;
    nlohmann::ordered_json serverConfig = nlohmann::ordered_json::object();
    bool settingsExist = false;
    QByteArray settingsBytes;
    QString readError;
};

StoredFiles readStoredFiles(const QString& appFolder, const QString& settingsFile) {
    StoredFiles out;
    out.folderReady = QDir().mkpath(appFolder);
    if (!out.folderReady) return out;
    out.serverConfig = SettingsManager::readServerConfig(appFolder);
    out.settingsExist = QFileInfo::exists(settingsFile);
    if (!out.settingsExist) return out;
    QFile file(settingsFile);
    if (!file.open(QIODevice::ReadOnly)) {
        out.readError = QStringLiteral("Datei kann nicht gelesen werden: ") + file.errorString();
        return out;
    }
    out.settingsBytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        out.readError = QStringLiteral("Datei kann nicht gelesen werden: ") + file.errorString();
    }
    return out;
}

}  // namespace

SettingsManager::LoadOutcome SettingsManager::loadFile(const QByteArray& bytes, const QString& readError,
                                                      const nlohmann::ordered_json& serverConfig) {
    try {
        if (!readError.isEmpty()) throw std::runtime_error(readError.toStdString());
        Json loaded = orvane::common::parse_json<Json>(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
        if (!loaded.is_object()) throw std::runtime_error("Die Datei enthält kein JSON-Objekt.");
        const bool migrated = WhisperConfig::migrateLegacySettings(loaded, serverConfig);
        settings_ = completeLoaded(std::move(loaded), defaults_);
        const bool changed = applyDefaultFolderPaths(settings_);
        return (changed || migrated) ? LoadOutcome::LoadedChanged : LoadOutcome::Loaded;
    } catch (const std::exception& e) {
        customPrint(QStringLiteral("[WARNUNG] Fehler beim Laden der Einstellungen: ") + QString::fromUtf8(e.what()));
        return LoadOutcome::Unreadable;
    }
}

// An unreadable file may still hold the user's work (a half-edited file, a
// newer version's format): it is renamed aside before the defaults take its
// place, and never overwritten when that fails.
QCoro::Task<bool> SettingsManager::setAsideUnreadableFile() {
    const QString file = settingsFile_;
    const QString stem = settingsFile_ + QStringLiteral(".unlesbar-") + timeStamp();
    const FileRenamer renamer = renameFile_;
    auto renaming = appFiles().call([file, stem, renamer] { return renameToFreeName(file, stem, renamer); });
    const std::optional<QString> target = co_await renaming;
    if (!target || target->isEmpty()) {
        customPrint(QStringLiteral("[FEHLER] Die unlesbare Einstellungsdatei ") + settingsFile_ +
                    QStringLiteral(" konnte nicht beiseitegelegt werden; sie bleibt unverändert, die "
                                   "Standardeinstellungen gelten nur bis zum Beenden der App."));
        co_return false;
    }
    customPrint(QStringLiteral("[WARNUNG] Die unlesbare Einstellungsdatei wurde aufbewahrt als ") + *target);
    co_return true;
}

QCoro::Task<> SettingsManager::init() {
    unreadableFileKept_ = false;
    appFolder_ = platform::appFolder();
    settingsFile_ = joinPath(appFolder_, QStringLiteral("settings.json"));
    registryPath_ = joinPath(appFolder_, kRegistryFileName);
    defaults_ = buildDefaultSettings();
    applyDefaultFolderPaths(defaults_);

    // Off the UI thread, on the executor of the app's own files.
    auto reading = appFiles().call(
        [folder = appFolder_, file = settingsFile_] { return readStoredFiles(folder, file); });
    const std::optional<StoredFiles> stored = co_await reading;
    if (!stored) throw std::runtime_error("Der App-Ordner antwortet nicht: " + appFolder_.toStdString());
    if (!stored->folderReady) {
        throw std::runtime_error("Der App-Ordner kann nicht angelegt werden: " + appFolder_.toStdString());
    }
    const Json& serverConfig = stored->serverConfig;
    const LoadOutcome outcome = stored->settingsExist
                                    ? loadFile(stored->settingsBytes, stored->readError, serverConfig)
                                    : LoadOutcome::Missing;
    bool save = outcome == LoadOutcome::LoadedChanged;
    if (outcome == LoadOutcome::Missing || outcome == LoadOutcome::Unreadable) {
        settings_ = defaults_;
        WhisperConfig::migrateLegacySettings(settings_, serverConfig);
        save = outcome == LoadOutcome::Missing;
        if (!save) {
            auto settingAside = setAsideUnreadableFile();
            save = co_await settingAside;
        }
        unreadableFileKept_ = !save;
    }
    if (save) {
        QCoro::Task<bool> saving = saveSettings();
        co_await saving;
    }

    if (trimmedText(settings_, "dexmora_network_base").isEmpty()) {
        QCoro::Task<> creating = createDefaultFolders();
        co_await creating;
    }
}

QCoro::Task<bool> SettingsManager::saveSettings() {
    if (unreadableFileKept_) {
        // The file that could not be read, and could not be set aside, may be the user's only copy.
        customPrint(QStringLiteral("[WARNUNG] Einstellungen nicht gespeichert: Die unlesbare Einstellungsdatei ") +
                    settingsFile_ +
                    QStringLiteral(" konnte nicht beiseitegelegt werden und wird nicht überschrieben. Änderungen "
                                   "gelten nur bis zum Beenden der App."));
        co_return false;
    }
    auto locking = saveLock_.acquire();
    co_await locking;
    Mutex::Guard guard(saveLock_);
    // The map as it is once this save holds the lock: a save that overtakes
    // older waiting ones writes what they would have written, and they then
    // write it again, so the file never falls back to an older state.
    const std::string path = settingsFilePath().toStdString();
    const std::string text = common::app_json_text(settings_);
    QString failure;
    try {
        if (beforeWrite_) {
            auto holding = beforeWrite_();
            co_await holding;
        }
        auto writing = appFiles().perform([path, text] { common::write_file_atomic(path, text); },
                                                 FileSystemExecutor::kNoLimit);
        co_await writing;
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }
    if (!failure.isEmpty()) {
        customPrint(QStringLiteral("[FEHLER] Fehler beim Speichern der Einstellungen: ") + failure);
        co_return false;
    }
    emit settingsSaved();
    co_return true;
}

QCoro::Task<> SettingsManager::createDefaultFolders() {
    const QString base = platform::defaultFolderStructureBase();
    // The folder structure is shared with the practice software: its calls go where share calls go.
    auto creating = practiceFolders().call([base] {
        for (const auto& [key, name] : folderTable()) {
            const QString folder = joinPath(base, name);
            if (!QDir().mkpath(folder)) return folder;
        }
        return QString();
    });
    const std::optional<QString> failed = co_await creating;
    if (!failed) throw std::runtime_error("Ordnerstruktur nicht erreichbar: " + base.toStdString());
    if (!failed->isEmpty()) throw std::runtime_error("Ordner kann nicht angelegt werden: " + failed->toStdString());
}

QString SettingsManager::ollamaHost() const {
    const QString host = trimmedText(settings_, "ollama_host");
    return host.isEmpty() ? QStringLiteral("http://localhost:11434") : host;
}

QString SettingsManager::kiModel() const { return trimmedText(settings_, "ki_modell"); }

QString SettingsManager::currentDbPath() const {
    const QString configured = trimmedText(settings_, "db_ordner");
    if (configured.isEmpty()) return defaultRegistryPath();
    const QString lower = configured.toLower();
    if (lower.endsWith(QLatin1String(".db")) || lower.endsWith(QLatin1String(".sqlite"))) return configured;
    return joinPath(configured, kRegistryFileName);
}

WhisperConfig SettingsManager::whisper() const { return WhisperConfig::fromSettings(settings_); }

}  // namespace orvane::app
