#include "core/runner/pipeline_runner.h"

#include <QCoro/QCoroSignal>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/files/processed_file_registry.h"
#include "core/runner/pipeline_dispatcher.h"
#include "core/runner/task_queue.h"
#include "orvane/common/unique_fd.h"
#include "core/runtime/executors.h"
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

// max_parallel_workers read as Python's int() reads its text; 2 when missing
// or not a whole number.
int parseWorkerCount(const json& settings) {
    if (!settings.is_object() || !settings.contains("max_parallel_workers")) return 2;
    return json_values::wholeNumber(json_values::text(settings, "max_parallel_workers")).value_or(2);
}

// Blocks: for executor threads only.
bool isDirectory(const QString& path) {
    std::error_code ec;
    return std::filesystem::is_directory(std::filesystem::path(QFile::encodeName(path).toStdString()), ec);
}

QString errorText(const std::exception& e) { return QString::fromUtf8(e.what()); }

struct FolderState {
    bool reachable = true;
    std::optional<FolderIdentity> identity;
};

// The regular files directly in an input folder that the scan hands to the
// intake, in the order the folder lists them. Sub-folders are not entered.
std::vector<QString> listInputFiles(const QString& folder, bool audio) {
    std::vector<QString> out;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        if (!info.isFile()) continue;
        const QString name = info.fileName();
        if (isIgnoredName(name)) continue;
        const bool keep = audio ? isAudioExtension(lowerExtension(name))
                                : path.toLower().endsWith(QLatin1String(".pdf"));
        if (keep) out.push_back(path);
    }
    return out;
}

QString folderKeyOf(const QString& file) { return ProcessingPaths::keyFor(QFileInfo(file).absolutePath()); }

// Clears the in-flight mark of a folder listing once the listing's job is
// gone, whether it ran or was dropped unstarted.
struct ListingMark {
    explicit ListingMark(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
    ~ListingMark() { flag_->store(false); }
    ListingMark(const ListingMark&) = delete;
    ListingMark& operator=(const ListingMark&) = delete;

private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

// True when `key` names something below the folder with key `folderKey`.
bool isBelowKey(const QString& key, const QString& folderKey) {
    return key.size() > folderKey.size() && key.startsWith(folderKey) &&
           (folderKey.endsWith(QLatin1Char('/')) || key.at(folderKey.size()) == QLatin1Char('/'));
}

enum class KeepAliveOutcome { Written, Missing, Failed };
struct KeepAliveResult {
    KeepAliveOutcome outcome = KeepAliveOutcome::Written;
    QString error;
};

KeepAliveResult keepAliveFailure(const QString& text) { return {KeepAliveOutcome::Failed, text}; }
KeepAliveResult keepAliveErrno() { return keepAliveFailure(QString::fromLocal8Bit(std::strerror(errno))); }

// Touches (or creates) the keep-alive file in place, so that the share sees a
// write. The folder may be a link to the share; the file itself is never
// followed: a link, a pipe or a folder under that name is left alone and
// reported, so nothing is ever written outside the share.
KeepAliveResult touchKeepAlive(const QString& folder) {
    const common::UniqueFd dir(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        if (errno == ENOENT || errno == ENOTDIR || errno == EACCES) return {KeepAliveOutcome::Missing, {}};
        return keepAliveErrno();
    }
    const QByteArray name = QFile::encodeName(kKeepAliveName);
    constexpr int kFlags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    common::UniqueFd file(::openat(dir.get(), name.constData(), kFlags | O_CREAT | O_EXCL, 0644));
    const bool created = file.valid();
    if (!created) {
        if (errno != EEXIST) return keepAliveErrno();
        file.reset(::openat(dir.get(), name.constData(), kFlags));
        if (!file) return keepAliveErrno();  // a link answers ELOOP
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return keepAliveErrno();
    if (!S_ISREG(st.st_mode)) return keepAliveFailure(QStringLiteral("keine reguläre Datei"));
    if (created) {
        static constexpr char kText[] = "keepalive";
        if (::write(file.get(), kText, sizeof kText - 1) != static_cast<ssize_t>(sizeof kText - 1)) {
            return keepAliveErrno();
        }
    } else if (::futimens(file.get(), nullptr) != 0) {
        return keepAliveErrno();
    }
    if (file.close() != 0) return keepAliveErrno();
    return {};
}

}  // namespace


PipelineRunner& PipelineRunner::instance() {
    // Never destroyed: its owner is the process, whose end stops everything.
    static PipelineRunner* runner = new PipelineRunner();
    return *runner;
}

PipelineRunner::PipelineRunner(RunnerDependencies deps, QObject* parent) : QObject(parent), deps_(std::move(deps)) {
    if (!deps_.registry) deps_.registry = &DatabaseManager::instance();
    if (!deps_.dispatcher) deps_.dispatcher = &PipelineDispatcher::instance();
    if (!deps_.dbPath) deps_.dbPath = [] { return SettingsManager::instance().currentDbPath(); };
    if (!deps_.listFolder) deps_.listFolder = listInputFiles;
}

PipelineRunner::~PipelineRunner() {
    // Whatever still runs gets no further work; the scope says in the log if the owner did not await stop().
    stopEvent_->store(true);
    cancelSubscriptions();
    monitorTimer_.reset();
    if (queue_) queue_->shutdown();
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
    // The tasks of an earlier run end first: they must not see this run's stop flag cleared.
    auto winding = tasks_.join();
    co_await winding;
    std::exception_ptr failure;
    try {
        customPrint(tag() + QStringLiteral(" [DEBUG] Initialisiere Datenbank (") + deps_.dbPath() +
                    QStringLiteral(")..."));
        auto opening = deps_.registry->initDatabase();
        co_await opening;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        starting_ = false;
        stopWhileStarting_ = false;
        emit startEnded();
        std::rethrow_exception(failure);
    }
    if (stopWhileStarting_) {
        // Stopped (signed out) while the registry was still opening: the
        // start is called off rather than leaving a runner nobody can stop.
        starting_ = false;
        stopWhileStarting_ = false;
        customPrint(QStringLiteral("--- Pipeline gestoppt ---"));
        emit startEnded();
        co_return;
    }
    stopEvent_->store(false);
    running_ = true;
    settings_ = std::move(settings);
    const int requested = parseWorkerCount(settings_);
    const int workers = std::max(requested, 1);
    customPrint(tag() + QStringLiteral(" [DEBUG] Starte parallele Task-Queue mit %1 Workern...").arg(workers));
    queue_ = TaskQueue::create(workers, deps_.timing.workerPause, &tasks_);
    // Watching before the start counts as done: a file written right after it is seen.
    auto watching = rebuildWatches();
    co_await watching;
    starting_ = false;
    if (stopWhileStarting_) {
        // stop() waits for this and takes down what was set up.
        stopWhileStarting_ = false;
        emit startEnded();
        co_return;
    }
    customPrint(QStringLiteral("--- Pipeline gestartet ---"));
    startMonitorAndRecover();
    emit runningChanged(true);
    emit startEnded();
}

QCoro::Task<> PipelineRunner::stop() {
    bool announced = false;
    if (starting_) {
        if (!stopWhileStarting_) {
            customPrint(tag() + QStringLiteral(" [DEBUG] Stopp-Signal empfangen. Beende Pipeline..."));
            stopWhileStarting_ = true;
        }
        announced = true;
        if (running_) {
            // The start is watching the folders already: that ends now.
            stopEvent_->store(true);
            ++watchGeneration_;
        }
        auto ending = qCoro(this, &PipelineRunner::startEnded);
        co_await ending;
    }
    if (running_) {
        if (!announced) customPrint(tag() + QStringLiteral(" [DEBUG] Stopp-Signal empfangen. Beende Pipeline..."));
        running_ = false;
        stopEvent_->store(true);
        ++watchGeneration_;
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
    auto winding = tasks_.join();
    co_await winding;
}

void PipelineRunner::reloadSettings(json settings) {
    settings_ = std::move(settings);
    if (running_ && !stopEvent_->load()) tasks_.spawn(rebuildWatches());
}

void PipelineRunner::cancelSubscriptions() {
    for (auto& sub : subscriptions_) {
        QObject::disconnect(sub.watcher.get(), nullptr, this, nullptr);
        // The watcher may be the sender of the signal being handled right now,
        // and its walks must end before it goes.
        auto closing = [](std::unique_ptr<FolderWatcher> watcher) -> QCoro::Task<> {
            auto walks = watcher->close();
            co_await walks;
            watcher.release()->deleteLater();
        };
        tasks_.spawn(closing(std::move(sub.watcher)));
    }
    subscriptions_.clear();
    watchedPaths_.clear();
}

QCoro::Task<> PipelineRunner::rebuildWatches() {
    const int generation = ++watchGeneration_;
    cancelSubscriptions();
    // Kept as a named list and one coroutine per folder: GCC 12 destroys the
    // locals of a loop body twice when the body awaits inside a try block.
    const std::vector<json> pipelines = pipelinesOf(settings_);
    for (std::size_t i = 0; i < pipelines.size() && generation == watchGeneration_ && !stopEvent_->load(); ++i) {
        auto watching = watchFolder(pipelines[i], generation);
        co_await watching;
    }
}

QCoro::Task<> PipelineRunner::watchFolder(json entry, int generation) {
    const QString pfad = json_values::text(entry, "pfad");
    const QString modus = json_values::text(entry, "modus");
    const QString name = pipelineName(entry);
    if (json_values::trimmed(pfad).isEmpty()) {
        customPrint(QStringLiteral("[WARNUNG] ") + tag() + QStringLiteral(" Pipeline ") + quoted(name) +
                    QStringLiteral(": Eingangsordner nicht konfiguriert (pfad ist leer)."));
        co_return;
    }
    auto examining = practiceFolders().call([pfad] { return isDirectory(pfad); });
    const std::optional<bool> exists = co_await examining;
    if (generation != watchGeneration_ || stopEvent_->load()) co_return;
    if (!exists) {
        customPrint(QStringLiteral("[WARNUNG] ") + tag() + QStringLiteral(" Pipeline ") + quoted(name) +
                    QStringLiteral(": Ordner nicht erreichbar (Netzlaufwerk antwortet nicht). Pfad: ") +
                    quoted(absolutePath(pfad)) + QStringLiteral("."));
        co_return;
    }
    // A folder that cannot even be examined counts as missing; the monitor retries.
    if (!*exists) {
        customPrint(QStringLiteral("[WARNUNG] ") + tag() + QStringLiteral(" Pipeline ") + quoted(name) +
                    QStringLiteral(": Ordner nicht gefunden oder kein Zugriff. Pfad: ") + quoted(absolutePath(pfad)) +
                    QStringLiteral(" (konfiguriert: ") + quoted(pfad) + QStringLiteral(")."));
        co_return;
    }
    std::unique_ptr<FolderWatcher> watcher;
    QString failure;
    try {
        auto opening = FolderWatcher::open(pfad);
        watcher = co_await opening;
    } catch (const std::exception& e) {
        failure = errorText(e);
    }
    if (generation != watchGeneration_ || stopEvent_->load()) {
        if (watcher) {
            auto closing = watcher->close();
            co_await closing;
        }
        co_return;
    }
    if (!watcher) {
        customPrint(QStringLiteral("[WARNUNG] ") + tag() + QStringLiteral(" Konnte ") + pfad +
                    QStringLiteral(" nicht überwachen: ") + failure);
        co_return;
    }
    connect(watcher.get(), &FolderWatcher::fileEvent, this,
            [this, entry](FolderWatcher::EventKind kind, const QString& path) { onFileEvent(kind, path, entry); });
    connect(watcher.get(), &FolderWatcher::error, this, [this, pfad, name](const QString& message) {
        watchedPaths_.erase(pfad);
        customPrint(QStringLiteral("[WARNUNG] ") + tag() + QStringLiteral(" Pipeline ") + quoted(name) +
                    QStringLiteral(": Ordnerueberwachung ausgefallen. Pfad: ") + quoted(absolutePath(pfad)) +
                    QStringLiteral(". ") + message);
    });
    // A vanished or unmounted folder stays listed as watched, so that the monitor's
    // next tick notices the difference, reports it and watches again once it is back.
    subscriptions_.push_back({pfad, std::move(watcher)});
    watchedPaths_.insert(pfad);
    customPrint(QStringLiteral("[*] ") + tag() + QStringLiteral(" Überwache Ordner: ") + pfad + QStringLiteral(" (") +
                modus + QStringLiteral(")"));
}

void PipelineRunner::onFileEvent(FolderWatcher::EventKind kind, const QString& path, const json& entry) {
    if (kind == FolderWatcher::EventKind::Remove) {
        // A file that left needs no further attempt.
        retries_.erase(ProcessingPaths::keyFor(path));
        return;
    }
    // The outer folder's watcher sees the inner pipeline's files too; they
    // are the inner pipeline's, whose own watcher reports them.
    if (belongsToInnerPipeline(path, json_values::text(entry, "pfad"))) return;
    tasks_.spawn(processFile(path, entry));
}

bool PipelineRunner::belongsToInnerPipeline(const QString& path, const QString& pfad) const {
    const QString own = ProcessingPaths::keyFor(pfad);
    const QString file = ProcessingPaths::keyFor(path);
    for (const json& other : pipelinesOf(settings_)) {
        const QString folder = json_values::text(other, "pfad");
        if (json_values::trimmed(folder).isEmpty()) continue;
        const QString inner = ProcessingPaths::keyFor(folder);
        if (isBelowKey(inner, own) && isBelowKey(file, inner)) return true;
    }
    return false;
}

void PipelineRunner::startMonitorAndRecover() {
    auto state = std::make_shared<MonitorState>();
    state->generation = ++monitorGeneration_;
    tasks_.spawn(sendeKeepAliveAnLaufwerke(settings_));
    state->lastKeepAlive = now();
    state->lastCleanup = now();
    tasks_.spawn(pruefeBestand(settings_));
    tasks_.spawn(runCleanup(settings_));
    monitorTimer_ = std::make_unique<QTimer>();
    monitorTimer_->setInterval(deps_.timing.monitorPeriod);
    connect(monitorTimer_.get(), &QTimer::timeout, this, [this, state] {
        if (!state->busy) tasks_.spawn(monitorTick(state));
    });
    monitorTimer_->start();
}

namespace {

QCoro::Task<FolderState> examineFolder(QString folder) {
    auto examining = practiceFolders().call([folder] { return folderIdentity(folder); });
    const std::optional<std::optional<FolderIdentity>> identity = co_await examining;
    if (!identity) co_return FolderState{false, std::nullopt};
    co_return FolderState{true, *identity};
}

// One folder after the other, outside any try block (see pruefeBestand).
QCoro::Task<std::vector<FolderState>> examineFolders(std::vector<QString> folders) {
    std::vector<FolderState> states;
    for (std::size_t i = 0; i < folders.size(); ++i) {
        auto examining = examineFolder(folders[i]);
        const FolderState state = co_await examining;
        states.push_back(state);
    }
    co_return states;
}

}  // namespace

QCoro::Task<> PipelineRunner::monitorTick(std::shared_ptr<MonitorState> state) {
    if (stopEvent_->load() || state->generation != monitorGeneration_) co_return;
    if (state->busy) co_return;
    state->busy = true;
    try {
        std::vector<QString> folders;
        for (const json& entry : pipelinesOf(settings_)) {
            const QString pfad = json_values::text(entry, "pfad");
            if (!json_values::trimmed(pfad).isEmpty()) folders.push_back(pfad);
        }
        auto examining = examineFolders(folders);
        const std::vector<FolderState> states = co_await examining;
        if (stopEvent_->load() || state->generation != monitorGeneration_) {
            state->busy = false;
            co_return;
        }
        bool changed = false;
        for (std::size_t i = 0; i < folders.size(); ++i) {
            const bool exists = states[i].identity.has_value();
            const bool watched = watchedPaths_.count(folders[i]) > 0;
            if (!states[i].reachable && watched) {
                customPrint(QStringLiteral("[WARNUNG] ") + tag() +
                            QStringLiteral(" [NETZWERK-STATUS] Ordner antwortet nicht: ") + quoted(folders[i]) +
                            QStringLiteral("."));
            }
            bool intact = true;
            if (watched && exists) {
                // A watch that died with its folder, or a folder that is not the one watched (re-mounted share).
                intact = false;
                for (const auto& sub : subscriptions_) {
                    if (sub.pfad == folders[i] && sub.watcher && sub.watcher->rootWatchAlive() &&
                        sub.watcher->identity() == states[i].identity) {
                        intact = true;
                    }
                }
            }
            changed = changed || exists != watched || !intact;
        }
        if (changed) {
            customPrint(tag() + QStringLiteral(" [NETZWERK-STATUS] Änderung an Netzlaufwerken erkannt. Automatische "
                                               "Wiederherstellung..."));
            auto rebuilding = rebuildWatches();
            co_await rebuilding;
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
            tasks_.spawn(runCleanup(settings_));
            state->lastCleanup = now();
        }
    } catch (const std::exception& e) {
        customPrint(tag() + QStringLiteral(" [WARNUNG] Ordnerpruefung fehlgeschlagen: ") + errorText(e));
    }
    state->busy = false;
}

QCoro::Task<> PipelineRunner::runCleanup(json settings) {
    try {
        auto cleanup = deleteOldFilesGlobal(std::move(settings), stopQuery());
        co_await cleanup;
    } catch (const std::exception& e) {
        // Started without waiting: like every unawaited failure it goes to the log of uncaught errors.
        customPrint(QStringLiteral("UNCAUGHT ERROR: ") + errorText(e));
    }
}

QCoro::Task<> PipelineRunner::pruefeBestand(json settings) {
    // Kept as a named list and one coroutine per folder: GCC 12 destroys the
    // locals of a loop body twice when the body awaits inside a try block.
    const std::vector<json> pipelines = pipelinesOf(settings);
    // Retries of folders that are no longer configured would never be looked at again.
    std::vector<QString> folderKeys;
    for (const json& entry : pipelines) {
        const QString pfad = json_values::text(entry, "pfad");
        if (!json_values::trimmed(pfad).isEmpty()) folderKeys.push_back(ProcessingPaths::keyFor(pfad));
    }
    for (auto it = retries_.begin(); it != retries_.end();) {
        const bool configured =
            std::find(folderKeys.begin(), folderKeys.end(), it->second.pipelineKey) != folderKeys.end() &&
            isBelowKey(it->first, it->second.pipelineKey);
        if (configured) ++it;
        else it = retries_.erase(it);
    }
    for (std::size_t i = 0; i < pipelines.size() && !stopEvent_->load(); ++i) {
        auto scanning = scanFolder(pipelines[i]);
        co_await scanning;
    }
}

QCoro::Task<> PipelineRunner::scanFolder(json entry) {
    const QString pfad = json_values::text(entry, "pfad");
    const QString modus = json_values::text(entry, "modus");
    if (json_values::trimmed(pfad).isEmpty()) co_return;
    const auto inFlight = listingsInFlight_.find(ProcessingPaths::keyFor(pfad));
    // The last listing of this folder has not come back yet (a share that stalls): no second one.
    if (inFlight != listingsInFlight_.end() && inFlight->second->load()) co_return;
    try {
        auto examining = practiceFolders().call([pfad] { return isDirectory(pfad); });
        const std::optional<bool> exists = co_await examining;
        if (exists.value_or(false)) {
            auto cleaning = cleanupFolderMetadata(pfad, modus);
            co_await cleaning;
            auto listing = listInputFolder(pfad, modus == kModeAudio);
            const std::optional<std::vector<QString>> files = co_await listing;
            if (files) {
                std::set<QString> present;
                for (const QString& f : *files) present.insert(ProcessingPaths::keyFor(f));
                dropLeftRetries(pfad, present);
                auto intake = processFiles(*files, entry);
                co_await intake;
                auto retrying = retryBelow(pfad, entry);
                co_await retrying;
            }
        }
    } catch (const std::exception& e) {
        customPrint(tag() + QStringLiteral(" [WARNUNG] Fehler bei der Bestandsprüfung für ") + pfad +
                    QStringLiteral(": ") + errorText(e));
    }
}

QCoro::Task<std::optional<std::vector<QString>>> PipelineRunner::listInputFolder(QString pfad, bool audio) {
    auto flag = std::make_shared<std::atomic<bool>>(true);
    listingsInFlight_[ProcessingPaths::keyFor(pfad)] = flag;
    auto mark = std::make_shared<ListingMark>(flag);
    auto listing = practiceFolders().call(
        [pfad, audio, list = deps_.listFolder, mark] { return list(pfad, audio); });
    mark.reset();  // the job's copy alone keeps the folder marked
    std::optional<std::vector<QString>> files = co_await listing;
    if (!files) {
        const double seconds = static_cast<double>(practiceFolders().callLimit().count()) / 1000.0;
        customPrint(tag() + QStringLiteral(" [WARNUNG] Bestandsprüfung für ") + pfad +
                    QStringLiteral(" abgebrochen: Der Ordner hat nicht innerhalb von %1 s geantwortet.")
                        .arg(QString::number(seconds, 'g', 3)));
    }
    co_return files;
}

QCoro::Task<> PipelineRunner::retryBelow(QString pfad, json pipeline) {
    const QString folderKey = ProcessingPaths::keyFor(pfad);
    std::vector<QString> paths;
    for (const auto& [key, retry] : retries_) {
        // Only this pipeline's own retries: an inner pipeline's go back to it.
        if (retry.pipelineKey == folderKey && folderKeyOf(retry.path) != folderKey) paths.push_back(retry.path);
    }
    if (paths.empty()) co_return;
    auto probing = practiceFolders().call([paths] {
        std::vector<bool> present;
        for (const QString& path : paths) present.push_back(QFileInfo(path).isFile());
        return present;
    });
    // A share that does not answer keeps its retries for a later scan.
    const std::optional<std::vector<bool>> present = co_await probing;
    if (!present) co_return;
    std::vector<QString> due;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if ((*present)[i]) due.push_back(paths[i]);
        else retries_.erase(ProcessingPaths::keyFor(paths[i]));
    }
    // processFile itself leaves a retry alone whose pause has not ended yet.
    auto intake = processFiles(std::move(due), std::move(pipeline));
    co_await intake;
}

QCoro::Task<bool> PipelineRunner::knownToRegistry(QString path, bool split) {
    // A hash that a stop overtakes is abandoned; the caller sees the stop.
    auto check = split ? deps_.registry->isRegisteredAtItsPath(path, stopQuery())
                       : deps_.registry->istInDatenbank(path, stopQuery());
    const bool known = co_await check;
    co_return known;
}

QCoro::Task<> PipelineRunner::processFiles(std::vector<QString> files, json pipeline) {
    // Outside any try block: GCC 12 destroys the locals of a loop body twice
    // when the body awaits inside one.
    for (std::size_t i = 0; i < files.size() && !stopEvent_->load(); ++i) {
        auto intake = processFile(files[i], pipeline);
        co_await intake;
    }
}

void PipelineRunner::dropLeftRetries(const QString& folder, const std::set<QString>& presentKeys) {
    const QString folderKey = ProcessingPaths::keyFor(folder);
    for (auto it = retries_.begin(); it != retries_.end();) {
        if (folderKeyOf(it->second.path) == folderKey && !presentKeys.count(it->first)) it = retries_.erase(it);
        else ++it;
    }
}

QCoro::Task<std::optional<PipelineRunner::FileStamp>> PipelineRunner::stampOf(QString path) {
    auto reading = practiceFolders().call([path]() -> std::optional<FileStamp> {
        const QFileInfo info(path);
        if (!info.exists()) return std::nullopt;
        return FileStamp{info.size(), info.lastModified().toMSecsSinceEpoch()};
    });
    const std::optional<std::optional<FileStamp>> stamp = co_await reading;
    co_return stamp.value_or(std::nullopt);
}

QCoro::Task<bool> PipelineRunner::retryPending(QString key, QString path) {
    if (!retries_.count(key)) co_return false;
    auto reading = stampOf(path);
    const std::optional<FileStamp> stamp = co_await reading;
    auto it = retries_.find(key);
    if (it == retries_.end()) co_return false;
    // Gone, or on a share that does not answer: nothing to try now.
    if (!stamp) co_return true;
    // A file that was replaced or changed since its last attempt gets a fresh try at once.
    if (stamp->size != it->second.size || stamp->modified != it->second.modified) {
        retries_.erase(it);
        co_return false;
    }
    co_return now() < it->second.notBefore;
}

void PipelineRunner::scheduleRetry(const QString& key, const QString& path, const QString& pipelineKey,
                                   const std::optional<FileStamp>& handedOver, const QString& fileTag) {
    RetryState& retry = retries_[key];
    retry.path = path;
    retry.pipelineKey = pipelineKey;
    const auto& t = deps_.timing;
    retry.pause = retry.pause.count() == 0 ? t.retryFirstPause : std::min(retry.pause * 2, t.retryMaxPause);
    retry.notBefore = now() + retry.pause;
    retry.size = handedOver ? handedOver->size : -1;
    retry.modified = handedOver ? handedOver->modified : 0;
    const auto seconds = (retry.pause.count() + 999) / 1000;
    customPrint(fileTag + QStringLiteral(" [INFO] Datei bleibt im Eingangsordner, nächster Versuch frühestens in %1 s.")
                              .arg(seconds));
}

void PipelineRunner::rememberAsDue(const QString& key, const QString& path, const QString& pipelineKey) {
    // A file in a sub-folder, which the scan does not reach, is taken up
    // again after a restart without a new event.
    retries_[key] = RetryState{path, pipelineKey, now(), std::chrono::milliseconds(0), -1, 0};
}

QCoro::Task<> PipelineRunner::processFile(QString path, json pipeline) {
    if (stopEvent_->load()) co_return;
    const QString name = QFileInfo(path).fileName();
    if (isIgnoredName(name)) co_return;
    if (isSideFileExtension(lowerExtension(name))) co_return;
    const QString mode = json_values::text(pipeline, "modus");
    // A mode that no pipeline of this build serves: its files are left alone, silently.
    if (!deps_.dispatcher->handlerFor(mode)) co_return;
    const QString key = ProcessingPaths::keyFor(path);
    if (!activeProcessingPaths().add(key)) co_return;

    ++pendingChecks_;
    bool enqueue = false;
    bool calledOff = false;
    try {
        auto checkingRetry = retryPending(key, path);
        bool known = co_await checkingRetry;
        if (!known) {
            auto check = knownToRegistry(path, mode == kModeSplit);
            known = co_await check;
        }
        calledOff = !known && stopEvent_->load();
        enqueue = !known && !stopEvent_->load() && queue_ != nullptr;
    } catch (...) {
        enqueue = false;
    }
    --pendingChecks_;
    // A stop that came during the check: the file is looked at again after the next start.
    if (calledOff) rememberAsDue(key, path, ProcessingPaths::keyFor(json_values::text(pipeline, "pfad")));
    if (!enqueue) {
        activeProcessingPaths().remove(key);
        co_return;
    }
    customPrint(QStringLiteral("[*] [Main] Neue Datei erkannt, reihe in Warteschlange ein: ") + path);
    const QString pipelineKey = ProcessingPaths::keyFor(json_values::text(pipeline, "pfad"));
    queue_->add({[this, path, pipeline, key](int workerId) { return fileTask(path, pipeline, key, workerId); },
                 [this, path, key, pipelineKey] {
                     rememberAsDue(key, path, pipelineKey);
                     activeProcessingPaths().remove(key);
                 }});
}

QCoro::Task<> PipelineRunner::fileTask(QString path, json pipeline, QString key, int workerId) {
    const QString fileTag = getTag(path, workerId);
    const QString mode = json_values::text(pipeline, "modus");
    const bool split = mode == kModeSplit;
    std::optional<QString> ownHash;
    bool attempted = false;
    // Set when a stop came before the pipeline got the file: it is taken again later.
    bool abandoned = false;
    std::optional<FileStamp> handedOver;
    try {
        customPrint(fileTag + QStringLiteral(" [WORKER START] Prüfe Dateizugriff (warte auf Gerät/Netzwerk)..."));
        auto waiting = waitForFileCompletion(path, stopQuery(), deps_.timing.completion, workerId);
        const bool complete = co_await waiting;
        bool known = false;
        if (complete) {
            auto check = knownToRegistry(path, split);
            known = co_await check;
        }
        if (stopEvent_->load() && !known) {
            abandoned = true;
        } else if (!complete) {
            customPrint(fileTag + QStringLiteral(" [ABBRUCH] Datei war nach Timeout nicht lesbar oder wurde gelöscht."));
        } else if (known) {
            customPrint(fileTag + QStringLiteral(" [INFO] Datei ist bereits in der Datenbank. Dopplung blockiert!"));
        } else {
            // A share that stalls in the middle of the file holds this hash,
            // never the stop: a stop abandons it.
            auto hashing = DatabaseManager::berechneDateiHash(path, stopQuery());
            const std::optional<QString> hash = co_await hashing;
            if (stopEvent_->load()) {
                abandoned = true;
            } else if (hash && !hashesInWork_.insert(*hash).second) {
                customPrint(fileTag + QStringLiteral(" [INFO] Datei mit identischem Inhalt wird bereits von einem "
                                                     "anderen Worker bearbeitet. Dopplung blockiert!"));
            } else {
                ownHash = hash;
                // What the pipeline got: a file changed while it worked is retried at once, not deferred.
                auto stamping = stampOf(path);
                handedOver = co_await stamping;
                auto handing = dispatch(path, pipeline, fileTag, workerId);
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
        auto probing = practiceFolders().call([path] { return QFileInfo::exists(path); });
        // A share that does not answer keeps the file as left over: it is looked at again later.
        const std::optional<bool> present = co_await probing;
        bool leftOver = present.value_or(true);
        if (leftOver) {
            // The registry's checks never fail: every error counts as not processed.
            auto check = knownToRegistry(path, split);
            const bool known = co_await check;
            leftOver = !known;
        }
        if (leftOver) {
            scheduleRetry(key, path, ProcessingPaths::keyFor(json_values::text(pipeline, "pfad")), handedOver, fileTag);
        }
        else retries_.erase(key);
    }
    if (abandoned) rememberAsDue(key, path, ProcessingPaths::keyFor(json_values::text(pipeline, "pfad")));
    if (ownHash) hashesInWork_.erase(*ownHash);
    activeProcessingPaths().remove(key);
}

QCoro::Task<bool> PipelineRunner::dispatch(QString path, json pipeline, QString fileTag, int workerId) {
    const QString mode = json_values::text(pipeline, "modus");
    const QString ext = lowerExtension(QFileInfo(path).fileName());
    const bool fits = mode == kModeAudio ? isAudioExtension(ext) : ext == QLatin1String(".pdf");
    if (!fits) {
        customPrint(fileTag + QStringLiteral(" [INFO] Dateiformat passt nicht zum Modus '") + mode +
                    QStringLiteral("', überspringe."));
        co_return false;
    }
    std::shared_ptr<PipelineHandler> handler = deps_.dispatcher->handlerFor(mode);
    // The mode's pipeline went away since the intake: the file stays as it is.
    if (!handler) co_return false;
    // The pipeline gets its own copy of the settings: a reload must not change them under a running file.
    auto processing = handler->process(path, std::move(pipeline), settings_, stopQuery(), workerId);
    co_await processing;
    co_return true;
}

QCoro::Task<> PipelineRunner::sendeKeepAliveAnLaufwerke(json settings) {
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
        auto touching = practiceFolders().call([folder] { return touchKeepAlive(folder); });
        const std::optional<KeepAliveResult> reached = co_await touching;
        const KeepAliveResult result =
            reached.value_or(KeepAliveResult{KeepAliveOutcome::Failed, QStringLiteral("Netzlaufwerk antwortet nicht")});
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
