#pragma once
// The pipeline runner turns the configured pipelines into work: it watches
// every input folder, takes new files that the registry does not know yet,
// claims each once and queues it to a bounded pool of workers, which wait
// until the file is complete and hand it to the pipeline of its mode. A
// 5-second monitor re-creates lost folder watches (network shares), scans
// the folders for files the watcher missed, keeps shares awake with a
// keep-alive file and runs the retention clean-up once a day.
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
    RunnerTiming timing;
};

class PipelineRunner : public QObject {
    Q_OBJECT
public:
    static PipelineRunner& instance();

    explicit PipelineRunner(RunnerDependencies deps = {}, QObject* parent = nullptr);
    // Stops and lets the running tasks wind down before the object goes.
    ~PipelineRunner() override;

    // Opens the registry (its failure reaches the caller and nothing starts),
    // then watches, scans and queues. Does nothing while running or starting.
    QCoro::Task<> start(nlohmann::ordered_json settings);
    // Returns at once: watches and monitor end, waiting tasks are dropped and
    // their files released; running tasks end at their next stop check.
    void stop();
    // Takes new settings; while running the folder watches are rebuilt. The
    // worker count changes with the next start.
    void reloadSettings(nlohmann::ordered_json settings);
    // An intake check is under way, a task waits or a worker is busy.
    bool hasActiveTasks() const;
    bool isRunning() const { return running_; }
    // True once stop() was called; handed to every helper and pipeline.
    StopQuery stopQuery() const;

    // Coroutines of this runner that have not finished yet (intake checks,
    // file tasks, scans, monitor ticks). Lets tests and shut-down wait.
    int liveCoroutines() const { return live_; }
    // The `pfad` texts that are watched right now.
    const std::set<QString>& watchedPaths() const { return watchedPaths_; }
    int workerCount() const;

signals:
    void runningChanged(bool running);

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
        static FileStamp of(const QString& path);
    };
    struct RetryState {
        RunnerTiming::Clock::time_point notBefore;
        std::chrono::milliseconds pause{0};
        qint64 size = -1;
        qint64 modified = 0;
    };
    class LiveGuard;

    RunnerTiming::Clock::time_point now() const;
    QString tag() const;
    void startObserver();
    void cancelSubscriptions();
    void startMonitorAndRecover();
    QCoro::Task<> monitorTick(std::shared_ptr<MonitorState> state);
    QCoro::Task<> pruefeBestand(nlohmann::ordered_json settings);
    QCoro::Task<> scanFolder(nlohmann::ordered_json pipeline);
    QCoro::Task<> processFile(QString path, nlohmann::ordered_json pipeline);
    QCoro::Task<> fileTask(QString path, nlohmann::ordered_json pipeline, QString key, int workerId);
    QCoro::Task<bool> dispatch(QString path, nlohmann::ordered_json pipeline, QString tag);
    QCoro::Task<> sendeKeepAliveAnLaufwerke(nlohmann::ordered_json settings);
    QCoro::Task<> keepAliveFolder(QString folder);
    QCoro::Task<> runCleanup(nlohmann::ordered_json settings);
    bool retryPending(const QString& key, const QString& path);
    void scheduleRetry(const QString& key, const FileStamp& handedOver, const QString& tag);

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
    std::set<QString> hashesInWork_;
    std::map<QString, RetryState> retries_;
    int live_ = 0;
};

}  // namespace orvane::app
