#pragma once
// The whisper.cpp model files in the model folder of the speech-recognition
// settings: which supported models are installed, downloading one from the
// model hub's whisper.cpp repository with progress and cancellation, and
// deleting one once the speech backend no longer uses it.
//
// A model is installed only when it arrived whole (the announced length, or
// the model's known size when the hub announces none), begins with the GGML
// magic and, when a SHA-256 is pinned for it, matches that digest. The body
// streams into "<model>.<pid>.download.part" on a download thread of its
// own and is renamed into place only then; every failure removes the part.
#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "core/settings/whisper_config.h"

namespace orvane::app {

// Why a model operation failed; what() is the German text the screen shows.
class WhisperModelError : public std::runtime_error {
public:
    enum class Kind { Argument, State, Http, Format, FileSystem, Transfer };
    WhisperModelError(Kind kind, const QString& text);
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

struct WhisperModelInfo {
    QString id;
    QString label;
    std::int64_t expectedSize;  // used when the hub announces no length
};

// What the service needs of the speech backend.
class WhisperModelHost {
public:
    virtual ~WhisperModelHost() = default;
    // The speech-server log.
    virtual void addLog(const QString& text) = 0;
    // Completes once the backend no longer holds `modelFile` and the internal
    // whisper port is free; throws with the text to show otherwise.
    virtual QCoro::Task<> stopForWhisperModel(QString modelFile) = 0;
};

struct WhisperModelServiceOptions {
    // The model hub; empty: HF_ENDPOINT, else https://huggingface.co.
    QString hubUrl;
    QString repository = QStringLiteral("ggerganov/whisper.cpp");
    // Model id -> SHA-256 (hex) a download must match; empty: the
    // WHISPER_MODEL_SHA256_<ID> variables (id upper-cased, "-" as "_").
    std::optional<std::map<QString, QString>> pinnedSha256;
    std::chrono::milliseconds headTimeout{120000};
    std::chrono::milliseconds pieceTimeout{120000};
    std::chrono::milliseconds notifyInterval{200};
    // Null: the app's speech backend service.
    std::shared_ptr<WhisperModelHost> host;
};

class WhisperModelService final : public QObject {
    Q_OBJECT
public:
    // The running download's shared state (progress, closing); internal.
    struct Transfer;

    explicit WhisperModelService(WhisperModelServiceOptions options = {}, QObject* parent = nullptr);
    // The owner awaits a running download first; one still running is cancelled.
    ~WhisperModelService() override;

    // The app's one service, made on first use.
    static WhisperModelService& instance();

    // The supported models, in display order.
    static const std::vector<WhisperModelInfo>& models();
    // Longer than 4 bytes and beginning with "lmgg" (the GGML magic). Blocking.
    static bool isValidModelFile(const QString& path);
    // "<model file>.<pid>.download.part".
    static QString partialFileOf(const QString& modelFile);

    // Supported model id -> file size of every valid model file. File-system
    // errors are passed on.
    QCoro::Task<std::map<QString, std::int64_t>> installedModels(WhisperConfig config);
    // Completes when the valid model file of `config.modelId` is in place.
    QCoro::Task<> download(WhisperConfig config);
    // Makes the running download fail; nothing when none runs.
    void cancelDownload();
    // Stops a backend that serves the file, then deletes it.
    QCoro::Task<> deleteModel(WhisperConfig config);

    bool isDownloading() const { return downloading_; }
    bool isDeleting() const { return deleting_; }
    const std::optional<QString>& downloadingModelId() const { return modelId_; }
    std::int64_t bytesReceived() const { return received_; }
    const std::optional<std::int64_t>& totalBytes() const { return total_; }
    const std::optional<QString>& lastError() const { return lastError_; }
    QString downloadUrl(const QString& modelId) const;

signals:
    // State changed; during a download at most once per notify interval.
    void changed();

private:
    QCoro::Task<> runDownload(WhisperConfig config);
    void publishProgress();
    WhisperModelHost& host();

    WhisperModelServiceOptions options_;
    std::map<QString, QString> pins_;
    bool downloading_ = false;
    bool deleting_ = false;
    std::optional<QString> modelId_;
    std::int64_t received_ = 0;
    std::optional<std::int64_t> total_;
    std::optional<QString> lastError_;
    std::shared_ptr<Transfer> transfer_;  // the running download's connection
};

}  // namespace orvane::app
