#pragma once
// The pipeline runner turns the configured pipelines into work: it watches
// every input folder, takes new files that the registry does not know yet,
// claims each once and queues it to a bounded pool of workers, which wait
// until the file is complete and hand it to the pipeline of its mode. A
// 5-second monitor re-creates lost folder watches (network shares), scans
// each input folder's own entries for files the watcher missed or whose
// retry is due (files in sub-folders come through the watcher and are retried
// from the runner's own list), keeps shares awake with a keep-alive file and
// runs the retention clean-up once a day. Every call on the folders goes
// through the practice-folder executor: a share that hangs is reported as not
// reachable and never holds the event loop.
#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "core/files/filesystem_helpers.h"
#include "core/files/folder_watcher.h"
#include "core/runtime/task_scope.h"

class QTimer;

namespace orvane::app {

class DatabaseManager;
class PipelineDispatcher;
class TaskQueue;

struct RunnerTiming {
    using Clock = std::chrono::steady_clock;
    std::chrono::milliseconds monitorPeriod{5000};
    std::chrono::milliseconds keepAliveInterval{45000};
    // "More than 24 whole hours": the clean-up runs again once 25 h have passed.
    std::chrono::milliseconds cleanupInterval{std::chrono::hours(25)};
    std::chrono::milliseconds workerPause{2000};
    // A file that its pipeline left unprocessed is tried again after this
    // pause, doubled after every further failure up to the cap.
    std::chrono::milliseconds retryFirstPause{30000};
    std::chrono::milliseconds retryMaxPause{std::chrono::minutes(15)};
    CompletionWaitTiming completion;
    std::function<Clock::time_point()> now;  // default: steady clock
};

struct RunnerDependencies {
    DatabaseManager* registry = nullptr;      // default: DatabaseManager::instance()
    PipelineDispatcher* dispatcher = nullptr;  // default: PipelineDispatcher::instance()
    std::function<QString()> dbPath;           // for the log; default: the settings store's currentDbPath()
    // The files of one input folder that the scan hands to the intake, in
    // listing order; runs on a practice-folder thread. Default: the folder's
    // own regular files of the mode (no sub-folders, no hidden or system files).
    std::function<std::vector<QString>(const QString& folder, bool audio)> listFolder;
    RunnerTiming timing;
};

class PipelineRunner : public QObject {
    Q_OBJECT
public:
    static PipelineRunner& instance();

    explicit PipelineRunner(RunnerDependencies deps = {}, QObject* parent = nullptr);
    // Await stop() first: the runner's tasks refer to it.
    ~PipelineRunner() override;

    // Opens the registry (its failure reaches the caller and nothing starts),
    // then watches, scans and queues. Does nothing while running or starting.
    QCoro::Task<> start(nlohmann::ordered_json settings);
    // Watches and monitor end at once, waiting tasks are dropped and their
    // files released; running tasks end at their next stop check, and stop()
    // ends once every task of the runner has ended. Stopping while the start
    // still opens the registry calls the start off and waits for it.
    QCoro::Task<> stop();
    // Takes new settings; while running the folder watches are rebuilt. The
    // worker count changes with the next start.
    void reloadSettings(nlohmann::ordered_json settings);
    // An intake check is under way, a task waits or a worker is busy.
    bool hasActiveTasks() const;
    bool isRunning() const { return running_; }
    // True once stop() was called; handed to every helper and pipeline.
    StopQuery stopQuery() const;

    // Tasks of this runner that have not finished yet (intake checks, file
    // tasks, scans, monitor ticks, watch rebuilds).
    int activeTasks() const { return tasks_.active(); }
    // Files that wait for their next attempt.
    std::size_t pendingRetries() const { return retries_.size(); }
    // The settings the runner works with (its own copy).
    const nlohmann::ordered_json& settings() const { return settings_; }
    // The `pfad` texts that are watched right now.
    const std::set<QString>& watchedPaths() const { return watchedPaths_; }
    int workerCount() const;

signals:
    void runningChanged(bool running);
    // The start has ended, whether it started, was called off or failed.
    void startEnded();

private:
    struct Subscription {
        QString pfad;
        std::unique_ptr<FolderWatcher> watcher;
    };
    struct MonitorState {
        int generation = 0;
        bool busy = false;
        RunnerTiming::Clock::time_point lastKeepAlive;
        RunnerTiming::Clock::time_point lastCleanup;
    };
    struct FileStamp {
        qint64 size = -1;
        qint64 modified = 0;
        bool operator==(const FileStamp&) const = default;
    };
    struct RetryState {
        QString path;
        // The key of the input folder of the pipeline that took the file: a
        // retry goes back to that pipeline, also when its folder lies inside
        // another pipeline's.
        QString pipelineKey;
        RunnerTiming::Clock::time_point notBefore;
        std::chrono::milliseconds pause{0};
        qint64 size = -1;
        qint64 modified = 0;
    };
    RunnerTiming::Clock::time_point now() const;
    QString tag() const;
    // Watches every input folder anew; a newer rebuild or a stop makes an
    // older one drop what it set up.
    QCoro::Task<> rebuildWatches();
    QCoro::Task<> watchFolder(nlohmann::ordered_json entry, int generation);
    void cancelSubscriptions();
    void onFileEvent(FolderWatcher::EventKind kind, const QString& path, const nlohmann::ordered_json& entry);
    void startMonitorAndRecover();
    QCoro::Task<> monitorTick(std::shared_ptr<MonitorState> state);
    QCoro::Task<> pruefeBestand(nlohmann::ordered_json settings);
    QCoro::Task<> scanFolder(nlohmann::ordered_json pipeline);
    // The folder's listing; none when it did not answer in time or the
    // previous listing of the folder still runs.
    QCoro::Task<std::optional<std::vector<QString>>> listInputFolder(QString pfad, bool audio);
    // Retries of files in sub-folders of `pfad`, which the listing does not
    // reach: the due ones go to the intake, those of vanished files are dropped.
    QCoro::Task<> retryBelow(QString pfad, nlohmann::ordered_json pipeline);
    // Whether the registry counts the file as done. In the split mode only the
    // split's own outputs count (a row with this path and this content): a
    // batch that a user drops again is split again.
    QCoro::Task<bool> knownToRegistry(QString path, bool split);
    QCoro::Task<> processFile(QString path, nlohmann::ordered_json pipeline);
    QCoro::Task<> processFiles(std::vector<QString> files, nlohmann::ordered_json pipeline);
    QCoro::Task<> fileTask(QString path, nlohmann::ordered_json pipeline, QString key, int workerId);
    QCoro::Task<bool> dispatch(QString path, nlohmann::ordered_json pipeline, QString tag, int workerId);
    QCoro::Task<> sendeKeepAliveAnLaufwerke(nlohmann::ordered_json settings);
    QCoro::Task<> keepAliveFolder(QString folder);
    QCoro::Task<> runCleanup(nlohmann::ordered_json settings);
    // The size and time of a file; none when it is gone or its share does not answer.
    static QCoro::Task<std::optional<FileStamp>> stampOf(QString path);
    QCoro::Task<bool> retryPending(QString key, QString path);
    void scheduleRetry(const QString& key, const QString& path, const QString& pipelineKey,
                       const std::optional<FileStamp>& handedOver, const QString& tag);
    // True when the input folder of another configured pipeline lies inside
    // `pfad` and holds `path`: the file is that pipeline's.
    bool belongsToInnerPipeline(const QString& path, const QString& pfad) const;
    // Remembers a file that a stop kept from its pipeline as due at once.
    void rememberAsDue(const QString& key, const QString& path, const QString& pipelineKey);
    // Drops the retries of the files directly in `folder` that its listing no longer holds.
    void dropLeftRetries(const QString& folder, const std::set<QString>& presentKeys);

    RunnerDependencies deps_;
    bool running_ = false;
    bool starting_ = false;
    bool stopWhileStarting_ = false;
    std::shared_ptr<std::atomic<bool>> stopEvent_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<TaskQueue> queue_;
    int pendingChecks_ = 0;
    nlohmann::ordered_json settings_ = nlohmann::ordered_json::object();
    std::vector<Subscription> subscriptions_;
    std::set<QString> watchedPaths_;
    std::unique_ptr<QTimer> monitorTimer_;
    int monitorGeneration_ = 0;
    int watchGeneration_ = 0;
    std::set<QString> hashesInWork_;
    std::map<QString, RetryState> retries_;
    // Per input folder (by key): set while a listing of it runs on a
    // practice-folder thread, also after its caller stopped waiting for it.
    std::map<QString, std::shared_ptr<std::atomic<bool>>> listingsInFlight_;
    // Declared last: it goes first, while everything its tasks use still exists.
    TaskScope tasks_;
};

}  // namespace orvane::app
