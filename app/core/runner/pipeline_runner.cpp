#include "core/runner/pipeline_runner.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/files/processed_file_registry.h"
#include "core/runner/pipeline_dispatcher.h"
#include "core/runner/task_queue.h"
#include "core/runtime/background_work.h"
#include "core/settings/json_values.h"
#include "core/settings/settings_manager.h"
#include "core/shell/log_console.h"

// Every awaited task or future is held in a named local first: GCC 12 mishandles
// temporaries with destructors inside a co_await expression.

namespace orvane::app {

using json = nlohmann::ordered_json;

namespace {

const QString kModeAudio = QStringLiteral("Callisk");
const QString kModeSplit = QStringLiteral("ki_pdf_trennen");
const QString kKeepAliveName = QStringLiteral(".kesto_keepalive");

const std::set<QString>& audioExtensions() {
    static const std::set<QString> set{".mp3", ".m4a", ".ogg", ".wav", ".flac"};
    return set;
}

const std::set<QString>& sideFileExtensions() {
    static const std::set<QString> set{".json", ".xml", ".txt", ".log", ".tmp", ".meta", ".diag"};
    return set;
}

// From the last "." on, lower case; a name whose only "." is its first character has none.
QString extensionOf(const QString& name) {
    const auto dot = name.lastIndexOf(QLatin1Char('.'));
    return dot <= 0 ? QString() : name.mid(dot).toLower();
}

bool isIgnoredName(const QString& name) {
    if (name.startsWith(QLatin1Char('.')) || name.startsWith(QLatin1Char('~'))) return true;
    const QString lower = name.toLower();
    return lower == QLatin1String("thumbs.db") || lower == QLatin1String("desktop.ini");
}

QString absolutePath(const QString& path) {
    return QDir::isAbsolutePath(path) ? path : QDir::current().absoluteFilePath(path);
}

QString quoted(const QString& text) { return QLatin1Char('"') + text + QLatin1Char('"'); }

std::vector<json> pipelinesOf(const json& settings) {
    std::vector<json> out;
    if (!settings.is_object()) return out;
    auto it = settings.find("konfigurationen");
    if (it == settings.end() || !it->is_array()) return out;
    for (const auto& entry : *it) out.push_back(entry);
    return out;
}

QString pipelineName(const json& pipeline) {
    if (pipeline.is_object()) {
        auto it = pipeline.find("name");
        if (it != pipeline.end() && !it->is_null()) return json_values::text(*it);
    }
    return json_values::text(pipeline, "modus");
}

// The text of max_parallel_workers as a whole number; 2 when missing or not a number.
int parseWorkerCount(const json& settings) {
    if (!settings.is_object() || !settings.contains("max_parallel_workers")) return 2;
    bool ok = false;
    const int n = json_values::trimmed(json_values::text(settings, "max_parallel_workers")).toInt(&ok, 10);
    return ok ? n : 2;
}

bool isDirectory(const QString& path) {
    std::error_code ec;
    return std::filesystem::is_directory(std::filesystem::path(QFile::encodeName(path).toStdString()), ec);
}

QString errorText(const std::exception& e) { return QString::fromUtf8(e.what()); }

struct FolderState {
    bool exists = false;
    std::optional<FolderIdentity> identity;
};

// The files of one input folder that the scan hands to the intake, sorted by name.
std::vector<QString> listInputFiles(const QString& folder, bool audio) {
    std::vector<QString> out;
    QDir dir(folder);
    const auto entries = dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo& info : entries) {
        if (!info.isFile()) continue;
        const QString name = info.fileName();
        if (isIgnoredName(name)) continue;
        const bool keep = audio ? audioExtensions().count(extensionOf(name)) > 0
                                : info.filePath().toLower().endsWith(QLatin1String(".pdf"));
        if (keep) out.push_back(info.filePath());
    }
    return out;
}

enum class KeepAliveOutcome { Written, Missing, Failed };
struct KeepAliveResult {
    KeepAliveOutcome outcome = KeepAliveOutcome::Written;
    QString error;
};

// Touches (or creates) the keep-alive file in place, so that the share sees a write.
KeepAliveResult touchKeepAlive(const QString& folder) {
    const QByteArray dir = QFile::encodeName(folder);
    struct stat st {};
    if (::stat(dir.constData(), &st) != 0 || !S_ISDIR(st.st_mode)) return {KeepAliveOutcome::Missing, {}};
    const QByteArray file = QFile::encodeName(json_values::joinPath(folder, kKeepAliveName));
    if (::access(file.constData(), F_OK) == 0) {
        if (::utime(file.constData(), nullptr) != 0) {
            return {KeepAliveOutcome::Failed, QString::fromLocal8Bit(std::strerror(errno))};
        }
        return {};
    }
    std::ofstream out(file.toStdString(), std::ios::binary | std::ios::trunc);
    out << "keepalive";
    out.close();
    if (!out) return {KeepAliveOutcome::Failed, QStringLiteral("Datei konnte nicht geschrieben werden")};
    return {};
}

}  // namespace

PipelineRunner::FileStamp PipelineRunner::FileStamp::of(const QString& path) {
    const QFileInfo info(path);
    if (!info.exists()) return {};
    return {info.size(), info.lastModified().toMSecsSinceEpoch()};
}

// Counts a coroutine of the runner as live from its first to its last line.
class PipelineRunner::LiveGuard {
public:
    explicit LiveGuard(PipelineRunner* r) : r_(r) { ++r_->live_; }
    ~LiveGuard() { --r_->live_; }
    LiveGuard(const LiveGuard&) = delete;
    LiveGuard& operator=(const LiveGuard&) = delete;

private:
    PipelineRunner* r_;
};

PipelineRunner& PipelineRunner::instance() {
    // Never destroyed: tasks may still be winding down while the process ends.
    static PipelineRunner* runner = new PipelineRunner();
    return *runner;
}

PipelineRunner::PipelineRunner(RunnerDependencies deps, QObject* parent) : QObject(parent), deps_(std::move(deps)) {
    if (!deps_.registry) deps_.registry = &DatabaseManager::instance();
    if (!deps_.dispatcher) deps_.dispatcher = &PipelineDispatcher::instance();
    if (!deps_.dbPath) deps_.dbPath = [] { return SettingsManager::instance().currentDbPath(); };
}

PipelineRunner::~PipelineRunner() {
    stop();
    QDeadlineTimer deadline(30000);
    while (live_ > 0 && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
}

RunnerTiming::Clock::time_point PipelineRunner::now() const {
    return deps_.timing.now ? deps_.timing.now() : RunnerTiming::Clock::now();
}

QString PipelineRunner::tag() const { return getTag(); }

StopQuery PipelineRunner::stopQuery() const {
    return [flag = stopEvent_] { return flag->load(); };
}

int PipelineRunner::workerCount() const { return queue_ ? queue_->workerCount() : 0; }

bool PipelineRunner::hasActiveTasks() const { return pendingChecks_ > 0 || (queue_ && queue_->hasPendingTasks()); }

QCoro::Task<> PipelineRunner::start(json settings) {
    if (running_ || starting_) co_return;
    starting_ = true;
    stopWhileStarting_ = false;
    try {
        customPrint(tag() + QStringLiteral(" [DEBUG] Initialisiere Datenbank (") + deps_.dbPath() +
                    QStringLiteral(")..."));
        auto opening = deps_.registry->initDatabase();
        co_await opening;
    } catch (...) {
        starting_ = false;
        throw;
    }
    starting_ = false;
    if (stopWhileStarting_) {
        // Stopped (signed out) while the registry was still opening: the
        // start is called off rather than leaving a runner nobody can stop.
        stopWhileStarting_ = false;
        customPrint(QStringLiteral("--- Pipeline gestoppt ---"));
        co_return;
    }
    stopEvent_->store(false);
    running_ = true;
    settings_ = std::move(settings);
    const int requested = parseWorkerCount(settings_);
    const int workers = std::max(requested, 1);
    customPrint(tag() + QStringLiteral(" [DEBUG] Starte parallele Task-Queue mit %1 Workern...").arg(workers));
    queue_ = TaskQueue::create(workers, deps_.timing.workerPause);
    startObserver();
    customPrint(QStringLiteral("--- Pipeline gestartet ---"));
    startMonitorAndRecover();
    emit runningChanged(true);
}

void PipelineRunner::stop() {
    if (starting_ && !stopWhileStarting_) {
        customPrint(tag() + QStringLiteral(" [DEBUG] Stopp-Signal empfangen. Beende Pipeline..."));
        stopWhileStarting_ = true;
        return;
    }
    if (!running_) return;
    customPrint(tag() + QStringLiteral(" [DEBUG] Stopp-Signal empfangen. Beende Pipeline..."));
    running_ = false;
    stopEvent_->store(true);
    cancelSubscriptions();
    monitorTimer_.reset();
    ++monitorGeneration_;
    if (queue_) {
        customPrint(tag() + QStringLiteral(" [DEBUG] Fahre Task-Queue herunter..."));
        // Dropped tasks give back their claims, so that the scan after a restart finds their files again.
        queue_->shutdown();
        queue_.reset();
    }
    customPrint(QStringLiteral("--- Pipeline gestoppt ---"));
    emit runningChanged(false);
}

void PipelineRunner::reloadSettings(json settings) {
    settings_ = std::move(settings);
    if (running_ && !stopEvent_->load()) startObserver();
}

void PipelineRunner::cancelSubscriptions() {
    // The watchers may be the sender of the signal being handled right now.
    for (auto& sub : subscriptions_) {
        QObject::disconnect(sub.watcher.get(), nullptr, this, nullptr);
        sub.watcher.release()->deleteLater();
    }
    subscriptions_.clear();
    watchedPaths_.clear();
}

void PipelineRunner::startObserver() {
    cancelSubscriptions();
    for (const json& entry : pipelinesOf(settings_)) {
        const QString pfad = json_values::text(entry, "pfad");
        const QString modus = json_values::text(entry, "modus");
        const QString name = pipelineName(entry);
        if (json_values::trimmed(pfad).isEmpty()) {
            customPrint(QStringLiteral("[WARNUNG] ") + tag() + QStringLiteral(" Pipeline ") + quoted(name) +
                        QStringLiteral(": Eingangsordner nicht konfiguriert (pfad ist leer)."));
            continue;
        }
        // A folder that cannot even be examined counts as missing; the monitor retries.
        if (!isDirectory(pfad)) {
            customPrint(QStringLiteral("[WARNUNG] ") + tag() + QStringLiteral(" Pipeline ") + quoted(name) +
                        QStringLiteral(": Ordner nicht gefunden oder kein Zugriff. Pfad: ") +
                        quoted(absolutePath(pfad)) + QStringLiteral(" (konfiguriert: ") + quoted(pfad) +
                        QStringLiteral(")."));
            continue;
        }
        try {
            auto watcher = std::make_unique<FolderWatcher>(pfad);
            connect(watcher.get(), &FolderWatcher::fileEvent, this,
                    [this, entry](FolderWatcher::EventKind kind, const QString& path) {
                        if (kind == FolderWatcher::EventKind::Remove) return;
                        processFile(path, entry);
                    });
            connect(watcher.get(), &FolderWatcher::error, this, [this, pfad, name](const QString& message) {
                watchedPaths_.erase(pfad);
                customPrint(QStringLiteral("[WARNUNG] ") + tag() + QStringLiteral(" Pipeline ") + quoted(name) +
                            QStringLiteral(": Ordnerueberwachung ausgefallen. Pfad: ") +
                            quoted(absolutePath(pfad)) + QStringLiteral(". ") + message);
            });
            // A vanished or unmounted folder stays listed as watched, so that the monitor's
            // next tick notices the difference, reports it and watches again once it is back.
            subscriptions_.push_back({pfad, std::move(watcher)});
            watchedPaths_.insert(pfad);
            customPrint(QStringLiteral("[*] ") + tag() + QStringLiteral(" Überwache Ordner: ") + pfad +
                        QStringLiteral(" (") + modus + QStringLiteral(")"));
        } catch (const std::exception& e) {
            customPrint(QStringLiteral("[WARNUNG] ") + tag() + QStringLiteral(" Konnte ") + pfad +
                        QStringLiteral(" nicht überwachen: ") + errorText(e));
        }
    }
}

void PipelineRunner::startMonitorAndRecover() {
    auto state = std::make_shared<MonitorState>();
    state->generation = ++monitorGeneration_;
    sendeKeepAliveAnLaufwerke(settings_);
    state->lastKeepAlive = now();
    state->lastCleanup = now();
    pruefeBestand(settings_);
    runCleanup(settings_);
    monitorTimer_ = std::make_unique<QTimer>();
    monitorTimer_->setInterval(deps_.timing.monitorPeriod);
    connect(monitorTimer_.get(), &QTimer::timeout, this, [this, state] { monitorTick(state); });
    monitorTimer_->start();
}

QCoro::Task<> PipelineRunner::monitorTick(std::shared_ptr<MonitorState> state) {
    LiveGuard live(this);
    if (stopEvent_->load() || state->generation != monitorGeneration_) co_return;
    if (state->busy) co_return;
    state->busy = true;
    try {
        std::vector<QString> folders;
        for (const json& entry : pipelinesOf(settings_)) {
            const QString pfad = json_values::text(entry, "pfad");
            if (!json_values::trimmed(pfad).isEmpty()) folders.push_back(pfad);
        }
        // A hanging share must not stall the event loop.
        auto examining = runInBackground([folders] {
            std::vector<FolderState> out;
            for (const QString& f : folders) {
                auto id = folderIdentity(f);
                out.push_back({id.has_value(), id});
            }
            return out;
        });
        const std::vector<FolderState> states = co_await examining;
        if (stopEvent_->load() || state->generation != monitorGeneration_) {
            state->busy = false;
            co_return;
        }
        for (std::size_t i = 0; i < folders.size(); ++i) {
            const bool watched = watchedPaths_.count(folders[i]) > 0;
            bool intact = true;
            if (watched && states[i].exists) {
                // A watch that died with its folder, or a folder that is not the one watched (re-mounted share).
                intact = false;
                for (const auto& sub : subscriptions_) {
                    if (sub.pfad == folders[i] && sub.watcher && sub.watcher->rootWatchAlive() &&
                        sub.watcher->identity() == states[i].identity) {
                        intact = true;
                    }
                }
            }
            if (states[i].exists != watched || !intact) {
                customPrint(tag() +
                            QStringLiteral(" [NETZWERK-STATUS] Änderung an Netzlaufwerken erkannt. Automatische "
                                           "Wiederherstellung..."));
                startObserver();
                break;
            }
        }
        auto scan = pruefeBestand(settings_);
        co_await scan;
        if (stopEvent_->load() || state->generation != monitorGeneration_) {
            state->busy = false;
            co_return;
        }
        if (now() - state->lastKeepAlive >= deps_.timing.keepAliveInterval) {
            const auto began = now();
            auto keepAlive = sendeKeepAliveAnLaufwerke(settings_);
            co_await keepAlive;
            state->lastKeepAlive = began;
        }
        if (now() - state->lastCleanup >= deps_.timing.cleanupInterval) {
            runCleanup(settings_);
            state->lastCleanup = now();
        }
    } catch (const std::exception& e) {
        customPrint(tag() + QStringLiteral(" [WARNUNG] Ordnerpruefung fehlgeschlagen: ") + errorText(e));
    }
    state->busy = false;
}

QCoro::Task<> PipelineRunner::runCleanup(json settings) {
    LiveGuard live(this);
    try {
        auto cleanup = deleteOldFilesGlobal(std::move(settings), stopQuery());
        co_await cleanup;
    } catch (const std::exception& e) {
        // Started without waiting: like every unawaited failure it goes to the log of uncaught errors.
        customPrint(QStringLiteral("UNCAUGHT ERROR: ") + errorText(e));
    }
}

QCoro::Task<> PipelineRunner::pruefeBestand(json settings) {
    LiveGuard live(this);
    // Kept as a named list and one coroutine per folder: GCC 12 destroys the
    // locals of a loop body twice when the body awaits inside a try block.
    const std::vector<json> pipelines = pipelinesOf(settings);
    for (std::size_t i = 0; i < pipelines.size() && !stopEvent_->load(); ++i) {
        auto scanning = scanFolder(pipelines[i]);
        co_await scanning;
    }
}

QCoro::Task<> PipelineRunner::scanFolder(json entry) {
    const QString pfad = json_values::text(entry, "pfad");
    const QString modus = json_values::text(entry, "modus");
    if (json_values::trimmed(pfad).isEmpty()) co_return;
    try {
        auto examining = runInBackground([pfad] { return isDirectory(pfad); });
        const bool exists = co_await examining;
        if (exists) {
            auto cleaning = cleanupFolderMetadata(pfad, modus);
            co_await cleaning;
            const bool audio = modus == kModeAudio;
            auto listing = runInBackground([pfad, audio] { return listInputFiles(pfad, audio); });
            const std::vector<QString> files = co_await listing;
            for (std::size_t i = 0; i < files.size() && !stopEvent_->load(); ++i) {
                auto intake = processFile(files[i], entry);
                co_await intake;
            }
        }
    } catch (const std::exception& e) {
        customPrint(tag() + QStringLiteral(" [WARNUNG] Fehler bei der Bestandsprüfung für ") + pfad +
                    QStringLiteral(": ") + errorText(e));
    }
}

bool PipelineRunner::retryPending(const QString& key, const QString& path) {
    auto it = retries_.find(key);
    if (it == retries_.end()) return false;
    const FileStamp stamp = FileStamp::of(path);
    // A file that was replaced or changed since its last attempt gets a fresh try at once.
    if (stamp.size != it->second.size || stamp.modified != it->second.modified) {
        retries_.erase(it);
        return false;
    }
    return now() < it->second.notBefore;
}

void PipelineRunner::scheduleRetry(const QString& key, const FileStamp& handedOver, const QString& fileTag) {
    RetryState& retry = retries_[key];
    const auto& t = deps_.timing;
    retry.pause = retry.pause.count() == 0 ? t.retryFirstPause : std::min(retry.pause * 2, t.retryMaxPause);
    retry.notBefore = now() + retry.pause;
    retry.size = handedOver.size;
    retry.modified = handedOver.modified;
    const auto seconds = (retry.pause.count() + 999) / 1000;
    customPrint(fileTag + QStringLiteral(" [INFO] Datei bleibt im Eingangsordner, nächster Versuch frühestens in %1 s.")
                              .arg(seconds));
}

QCoro::Task<> PipelineRunner::processFile(QString path, json pipeline) {
    LiveGuard live(this);
    if (stopEvent_->load()) co_return;
    const QString name = QFileInfo(path).fileName();
    if (isIgnoredName(name)) co_return;
    if (sideFileExtensions().count(extensionOf(name))) co_return;
    const QString key = ProcessingPaths::keyFor(path);
    if (!activeProcessingPaths().add(key)) co_return;

    ++pendingChecks_;
    bool enqueue = false;
    try {
        const bool split = json_values::text(pipeline, "modus") == kModeSplit;
        bool known = retryPending(key, path);
        if (!known && !split) {
            auto check = deps_.registry->istInDatenbank(path);
            known = co_await check;
        }
        enqueue = !known && !stopEvent_->load() && queue_ != nullptr;
    } catch (...) {
        enqueue = false;
    }
    --pendingChecks_;
    if (!enqueue) {
        activeProcessingPaths().remove(key);
        co_return;
    }
    customPrint(QStringLiteral("[*] [Main] Neue Datei erkannt, reihe in Warteschlange ein: ") + path);
    queue_->add({[this, path, pipeline, key](int workerId) { return fileTask(path, pipeline, key, workerId); },
                 [key] { activeProcessingPaths().remove(key); }});
}

QCoro::Task<> PipelineRunner::fileTask(QString path, json pipeline, QString key, int workerId) {
    LiveGuard live(this);
    const QString fileTag = getTag(path, workerId);
    const QString mode = json_values::text(pipeline, "modus");
    const bool split = mode == kModeSplit;
    std::optional<QString> ownHash;
    bool attempted = false;
    FileStamp handedOver;
    try {
        customPrint(fileTag + QStringLiteral(" [WORKER START] Prüfe Dateizugriff (warte auf Gerät/Netzwerk)..."));
        auto waiting = waitForFileCompletion(path, stopQuery(), deps_.timing.completion);
        const bool complete = co_await waiting;
        bool known = false;
        if (complete && !split) {
            auto check = deps_.registry->istInDatenbank(path);
            known = co_await check;
        }
        if (!complete) {
            customPrint(fileTag + QStringLiteral(" [ABBRUCH] Datei war nach Timeout nicht lesbar oder wurde gelöscht."));
        } else if (known) {
            customPrint(fileTag + QStringLiteral(" [INFO] Datei ist bereits in der Datenbank. Dopplung blockiert!"));
        } else {
            auto hashing = DatabaseManager::berechneDateiHash(path);
            const std::optional<QString> hash = co_await hashing;
            if (hash && !hashesInWork_.insert(*hash).second) {
                customPrint(fileTag + QStringLiteral(" [INFO] Datei mit identischem Inhalt wird bereits von einem "
                                                     "anderen Worker bearbeitet. Dopplung blockiert!"));
            } else {
                ownHash = hash;
                // What the pipeline got: a file changed while it worked is retried at once, not deferred.
                handedOver = FileStamp::of(path);
                auto handing = dispatch(path, pipeline, fileTag);
                attempted = co_await handing;
            }
        }
    } catch (const std::exception& e) {
        attempted = true;
        customPrint(fileTag + QStringLiteral(" [FEHLER] Fehler bei verzögerter Verarbeitung: ") + errorText(e));
    } catch (...) {
        attempted = true;
        customPrint(fileTag + QStringLiteral(" [FEHLER] Fehler bei verzögerter Verarbeitung: unbekannter Fehler"));
    }
    // Decided while the file is still claimed, so no scan can queue it in between.
    if (attempted && !stopEvent_->load()) {
        // istInDatenbank never fails: every error counts as not processed.
        bool leftOver = QFileInfo::exists(path);
        if (leftOver && !split) {
            auto check = deps_.registry->istInDatenbank(path);
            leftOver = !(co_await check);
        }
        if (leftOver) scheduleRetry(key, handedOver, fileTag);
        else retries_.erase(key);
    }
    if (ownHash) hashesInWork_.erase(*ownHash);
    activeProcessingPaths().remove(key);
}

QCoro::Task<bool> PipelineRunner::dispatch(QString path, json pipeline, QString fileTag) {
    const QString mode = json_values::text(pipeline, "modus");
    const QString ext = extensionOf(QFileInfo(path).fileName());
    const bool fits = mode == kModeAudio ? audioExtensions().count(ext) > 0 : ext == QLatin1String(".pdf");
    if (!fits) {
        customPrint(fileTag + QStringLiteral(" [INFO] Dateiformat passt nicht zum Modus '") + mode +
                    QStringLiteral("', überspringe."));
        co_return false;
    }
    std::shared_ptr<PipelineHandler> handler = deps_.dispatcher->handlerFor(mode);
    if (!handler) {
        customPrint(fileTag + QStringLiteral(" [WARNUNG] Pipeline für Modus \"") + mode +
                    QStringLiteral("\" ist in dieser Version nicht verfügbar – Datei bleibt unverändert."));
        co_return true;
    }
    // The pipeline gets its own copy of the settings: a reload must not change them under a running file.
    auto processing = handler->process(path, std::move(pipeline), settings_, stopQuery());
    co_await processing;
    co_return true;
}

QCoro::Task<> PipelineRunner::sendeKeepAliveAnLaufwerke(json settings) {
    LiveGuard live(this);
    std::vector<QString> folders;
    auto addFolder = [&folders](const json& object, const char* key) {
        if (!object.is_object() || !object.contains(key)) return;
        const QString text = json_values::text(object, key);
        if (!text.isEmpty() && std::find(folders.begin(), folders.end(), text) == folders.end()) {
            folders.push_back(text);
        }
    };
    for (const json& entry : pipelinesOf(settings)) {
        addFolder(entry, "pfad");
        addFolder(entry, "ziel_pfad");
        addFolder(entry, "gdt_ziel_pfad");
    }
    addFolder(settings, "gdt_ziel_pfad");
    for (std::size_t i = 0; i < folders.size() && !stopEvent_->load(); ++i) {
        auto touching = keepAliveFolder(folders[i]);
        co_await touching;
    }
}

QCoro::Task<> PipelineRunner::keepAliveFolder(QString folder) {
    try {
        auto touching = runInBackground([folder] { return touchKeepAlive(folder); });
        const KeepAliveResult result = co_await touching;
        if (result.outcome == KeepAliveOutcome::Missing) {
            customPrint(tag() + QStringLiteral(" [WARNUNG] KeepAlive: Ordner nicht gefunden oder kein Zugriff. Pfad: ") +
                        quoted(absolutePath(folder)) + QStringLiteral("."));
        } else if (result.outcome == KeepAliveOutcome::Failed) {
            customPrint(tag() + QStringLiteral(" [WARNUNG] KeepAlive fehlgeschlagen. Pfad: ") +
                        quoted(absolutePath(folder)) + QStringLiteral(". ") + result.error);
        }
    } catch (const std::exception& e) {
        customPrint(tag() + QStringLiteral(" [WARNUNG] KeepAlive fehlgeschlagen. Pfad: ") +
                    quoted(absolutePath(folder)) + QStringLiteral(". ") + errorText(e));
    }
}

}  // namespace orvane::app
