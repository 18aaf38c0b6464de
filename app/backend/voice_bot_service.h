#pragma once
// The app's client of the voice bot inside the speech backend: start and
// stop, the 500-ms poll of status, previews and log, the check that a
// backend with the current voice routes answers (starting or restarting it
// through SonvaleServerService), speech output and the calendar requests.
// Everything runs on the UI event loop; the service owns its tasks.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <QCoro/QCoroTask>

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "backend/shared_operation.h"
#include "backend/voice_bot_config.h"
#include "backend/voice_bot_http.h"
#include "core/runtime/task_scope.h"
#include "core/shell/app_services.h"

namespace orvane::app::backend {

class SonvaleServerService;
class VoiceBotConfigManager;

// A failure of the backend's state (outdated, module missing, start failed)
// as opposed to a request that got no answer.
class BackendStateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An error reply of the backend, in the one form of HTTP errors ("<fixed>:
// <sentence> (<detail>)"); a screen that knows more than the status says
// (a speech model not installed) puts its own sentence in with the same
// opening words and detail.
class HttpStatusError : public std::runtime_error {
public:
    HttpStatusError(QString fixed, int status, QString detail);
    const QString& fixed() const { return fixed_; }
    int status() const { return status_; }
    const QString& detail() const { return detail_; }

private:
    QString fixed_;
    int status_;
    QString detail_;
};

struct VoiceBotServiceOptions {
    std::chrono::milliseconds pollInterval{500};
    int connectAttempts = 30;
    std::chrono::milliseconds attemptPause{1000};
    // Player programs looked up on PATH, in this order.
    QStringList players{QStringLiteral("paplay"), QStringLiteral("aplay")};
};

// Model id to installed, in the backend's order.
using TtsModelInventory = std::vector<std::pair<QString, bool>>;

class VoiceBotService final : public QObject, public VoiceBotControl {
    Q_OBJECT
public:
    static constexpr int kDefaultPort = 8181;
    static constexpr int kLogLimit = 500;

    // `backend` may be null: then the port is 8181 and no backend is started.
    VoiceBotService(SonvaleServerService* backend, std::shared_ptr<VoiceBotConfigManager> configs,
                    VoiceBotServiceOptions options = {}, QObject* parent = nullptr);
    ~VoiceBotService() override;

    // The app's one client, over the shared backend service and configuration.
    static std::shared_ptr<VoiceBotService> shared();

    // Control and polling.
    QCoro::Task<> startBot() override;
    QCoro::Task<> stopBot() override;
    QCoro::Task<> ensureTtsBackend();
    QCoro::Task<QStringList> fetchOllamaModels(QString host);
    void addLog(const QString& text);
    // One poll tick now, as the timer runs it; nothing when a tick is running.
    QCoro::Task<> pollOnce();

    // Speech output.
    QCoro::Task<TtsModelInventory> fetchTtsModels(VoiceBotConfig config);
    QCoro::Task<> configureTtsLibrary(VoiceBotConfig config);
    QCoro::Task<QStringList> selectTtsPreviews(VoiceBotConfig config);
    bool previewsMatch(const VoiceBotConfig& config) const;
    QCoro::Task<> previewVoice(QString modelId, QString voiceId, VoiceBotConfig config);
    QCoro::Task<> synthesizeAndPlay(QString text, VoiceBotConfig config);
    QCoro::Task<> triggerTtsDownload(QString modelId, VoiceBotConfig config);

    // Calendar: the backend's answer, or {"success": false, "message": …}; never an error.
    QCoro::Task<nlohmann::ordered_json> triggerCaldavSync(VoiceBotConfig config);
    // Tests the calendar of `shown` (its provider, CalDAV and Outlook values)
    // as given, whatever the backend's configuration holds.
    QCoro::Task<nlohmann::ordered_json> testCaldavConnection(VoiceBotConfig shown);

    // Stops the poll and awaits every task of the service.
    QCoro::Task<> shutdown();

    VoiceBotStatus status() const override { return status_; }
    const QString& errorMessage() const { return errorMessage_; }
    bool pollingActive() const { return pollTimer_.isActive(); }
    bool pollInProgress() const { return pollInProgress_; }
    const VoiceBotAudioDebug& audioDebug() const { return audioDebug_; }
    bool liveAudioConnected() const { return liveAudioConnected_; }
    bool previewBusy() const { return previewBusy_; }
    const std::vector<TtsPreviewState>& previews() const { return previews_; }
    const nlohmann::ordered_json& selectedTtsSettings() const { return selectedTtsSettings_; }
    const VoiceBotConfig* previewConfig() const { return previewConfig_.get(); }
    bool backendConnectionRunning() const { return backendConnection_.running(); }
    const QStringList& libraryErrors() const { return libraryErrors_; }
    int readyPreviewCount() const { return readyPreviewCount_; }
    int previewCount() const { return previewCount_; }
    bool isDownloadingTts() const { return isDownloadingTts_; }
    const QString& downloadProgress() const { return downloadProgress_; }
    // Why the last TTS download failed; empty while it runs or after success.
    const QString& downloadError() const { return downloadError_; }
    const QStringList& logs() const { return logs_; }

    // "http://127.0.0.1:<backend port>/api/voicebot".
    QString baseAddress() const;

signals:
    void changed();
    void logsChanged();

private:
    void notify() { emit changed(); }
    void startPolling();
    void onPollTimer();
    QCoro::Task<> pollTick();
    QCoro::Task<> connectBackend();
    QCoro::Task<> importCheck();
    bool backendInitialised() const;
    int port() const;
    QString backendAddress() const;
    QCoro::Task<HttpAnswer> request(QByteArray method, QString route, std::optional<nlohmann::ordered_json> body,
                                    std::chrono::milliseconds limit);

    QPointer<SonvaleServerService> backend_;
    std::shared_ptr<VoiceBotConfigManager> configs_;
    VoiceBotServiceOptions options_;
    QTimer pollTimer_;
    TaskScope tasks_;
    SharedOperation backendConnection_;

    VoiceBotStatus status_ = VoiceBotStatus::Stopped;
    QString errorMessage_;
    bool pollInProgress_ = false;
    int stops_ = 0;  // stopBot calls so far
    VoiceBotAudioDebug audioDebug_;
    bool liveAudioConnected_ = false;
    bool previewBusy_ = false;
    std::vector<TtsPreviewState> previews_;
    nlohmann::ordered_json selectedTtsSettings_ = nlohmann::ordered_json::object();
    std::shared_ptr<const VoiceBotConfig> previewConfig_;
    QStringList libraryErrors_;
    int readyPreviewCount_ = 0;
    int previewCount_ = 0;
    bool isDownloadingTts_ = false;
    QString downloadProgress_;
    QString downloadError_;
    QStringList logs_;
};

}  // namespace orvane::app::backend
