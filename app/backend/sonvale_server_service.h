#pragma once
// The app's one owner of the speech backend process (`basion`): keeps
// server-config.json, starts the backend or adopts one that already answers
// on the configured port, asks its health every two seconds, collects its
// output into a log of its own and stops the backend it started.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <QCoro/QCoroTask>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "backend/shared_operation.h"
#include "core/runtime/task_scope.h"
#include "core/shell/app_services.h"

class QNetworkAccessManager;
class QProcess;

namespace orvane::app::backend {

// The waits of the service and where it finds the backend; tests shorten
// the waits and name a backend folder of their own.
struct SonvaleServerOptions {
    // The backend folder; empty: bundledBackendDirectory().
    std::function<QString()> backendLocator;
    std::chrono::milliseconds healthInterval{2000};
    std::chrono::milliseconds healthTimeout{2000};
    std::chrono::milliseconds termGrace{15000};
    std::chrono::milliseconds killGrace{5000};
    std::chrono::milliseconds modelHealthTimeout{3000};
    std::chrono::milliseconds diagnosticTimeout{3000};
    std::chrono::milliseconds portProbe{200};
    std::chrono::milliseconds portPause{100};
    int portAttempts = 75;
    // Called right after the backend program was handed to the system, before
    // it has reported that it runs (tests stop here).
    std::function<void()> processStarting;
};

// The language-model address as the backend must get it: trimmed, "http://"
// in front when no scheme is written, one trailing "/" removed. A bare
// "localhost:11434" would otherwise be read as a scheme "localhost".
QString normalizedLlmBaseUrl(const QString& host);

// The line of a chunk of standard error that becomes the error text: the last
// non-blank line that is an error record or no log record at all; empty when
// there is none.
QString errorLineOf(const QString& chunk);

enum class ServerStatus { Online, Starting, Error, Stopped };

class SonvaleServerService final : public QObject, public SpeechBackendControl {
    Q_OBJECT
public:
    static constexpr int kDefaultPort = 8181;
    static constexpr int kDefaultInternalPort = 8188;
    static constexpr int kLogLimit = 1000;

    explicit SonvaleServerService(SonvaleServerOptions options = {}, QObject* parent = nullptr);
    // The owner calls shutdown() first; a backend still running then is
    // killed with its group so it never outlives the app.
    ~SonvaleServerService() override;

    // The app's one service, made on first use.
    static std::shared_ptr<SonvaleServerService> shared();

    QCoro::Task<> init() override;
    QCoro::Task<> saveConfig(nlohmann::ordered_json values);
    // Single flight: callers that come while a start runs share it.
    QCoro::Task<> startServer() override;
    // Single flight; its error reaches the caller.
    QCoro::Task<> stopServerForUpdate() override;
    // Starts the stop and returns; a failure becomes lastError.
    void stopServer() override;
    // Stops the backend when its whisper server uses `modelPath`, then waits
    // until the internal whisper port is free.
    QCoro::Task<> stopForWhisperModel(QString modelPath);
    QCoro::Task<QStringList> getLanIps();
    QCoro::Task<QString> runDiagnosticTest();
    void addLog(const QString& text);
    // Stops the health timer and awaits every task of the service.
    QCoro::Task<> shutdown();

    bool isRunning() const override { return isRunning_; }
    bool isReady() const override { return isReady_; }
    bool isStarting() const { return isStarting_; }
    const QString& lastError() const { return lastError_; }
    const nlohmann::ordered_json& config() const { return config_; }
    const QStringList& logs() const { return logs_; }
    const QString& backendDirectory() const { return backendDirectory_; }
    QString configFilePath() const { return configFile_; }
    // The process id of the backend this app started; 0 when none (or adopted).
    qint64 processId() const;
    ServerStatus status() const;
    int port() const;
    int internalPort() const;

signals:
    void stateChanged();
    void logsChanged();

private:
    struct Child;
    enum class Probe { NoBackend, Adopted, Refused };

    void notify() { emit stateChanged(); }
    QString locateBackend() const;
    void restartHealthTimer();
    void healthTick();
    QCoro::Task<> checkHealth();
    QCoro::Task<> startOperation();
    QCoro::Task<> startProper();
    QCoro::Task<> stopOperation();
    QCoro::Task<> stopProper();
    QCoro::Task<> stopAndReport();
    QCoro::Task<std::pair<Probe, QString>> probeExistingBackend(int port);
    QCoro::Task<> launch(QString program);
    void failStart(const QString& message);
    void onExit(const std::shared_ptr<Child>& child, int code);
    QCoro::Task<bool> waitForExit(std::shared_ptr<Child> child, std::chrono::milliseconds limit);
    QCoro::Task<> stopForModelProper(QString modelPath);
    QCoro::Task<> waitForFreeInternalPort();
    QCoro::Task<bool> internalPortTaken(int port);
    QCoro::Task<> writeConfig();

    SonvaleServerOptions options_;
    QNetworkAccessManager* network_;
    QTimer healthTimer_;
    TaskScope tasks_;
    SharedOperation startFlight_;
    SharedOperation stopFlight_;

    std::shared_ptr<Child> process_;
    QString backendDirectory_;
    bool isRunning_ = false;
    bool isStarting_ = false;
    bool isReady_ = false;
    bool stopRequested_ = false;
    // The last health answer said the backend gave up its start.
    bool backendGaveUp_ = false;
    QString lastError_;
    nlohmann::ordered_json config_;
    QString configFile_;
    QStringList logs_;
};

// The words of the badge for a status.
QString statusText(ServerStatus status);

}  // namespace orvane::app::backend
