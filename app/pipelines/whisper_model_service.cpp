/*
 * Fetches speech model files over HTTP, checks them and installs or deletes them, while the
 * object's own state stays on the thread that uses it. A download passes from download() through
 * runDownload() to runTransfer(), which blocks a worker thread and hands its outcome back as a
 * plain value that runDownload() turns into state, a log line and an exception. The two sides
 * share only a Transfer: atomic counters go one way for progress, a cancel request goes the other.
 * Downloading and deleting exclude each other through two flags, which are set before the first
 * suspension and cleared before the final changed().
 */
#include "pipelines/whisper_model_service.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QCoro/QCoroFuture>

#include <atomic>
#include <exception>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include <unistd.h>

#include "backend/sonvale_server_service.h"
#include "core/runtime/executors.h"
#include "core/runtime/network_failure.h"
#include "core/shell/log_console.h"

namespace orvane::app {

// The text is stored as UTF-8 in what(), so code that turns it back into a QString has to use
// fromUtf8, as deleteModel() does.
WhisperModelError::WhisperModelError(Kind kind, const QString& text) : std::runtime_error(text.toStdString()), kind_(kind) {}

namespace {

using Kind = WhisperModelError::Kind;

// Used both when a started body breaks off and when the finished file fails the length or magic
// check.
const QString kIncomplete = QStringLiteral("Whisper-Download unvollständig oder keine gültige GGML-Modelldatei.");

// The speech backend of this app.
class BackendModelHost final : public WhisperModelHost {
public:
    void addLog(const QString& text) override { backend::SonvaleServerService::shared()->addLog(text); }
    QCoro::Task<> stopForWhisperModel(QString modelFile) override {
        // The local pointer lives in the coroutine frame and keeps the service alive while the
        // stop is awaited.
        std::shared_ptr<backend::SonvaleServerService> service = backend::SonvaleServerService::shared();
        QCoro::Task<> stopping = service->stopForWhisperModel(std::move(modelFile));
        co_await stopping;
    }
};

// One download at a time; its thread runs the transfer's own event loop.
BoundedExecutor& downloadExecutor() {
    static BoundedExecutor executor(QStringLiteral("whisper-download"), 1);
    return executor;
}

// For the id "large-v3-turbo" the variable is WHISPER_MODEL_SHA256_LARGE_V3_TURBO. A variable that
// is unset or blank leaves no entry, and a model without an entry is downloaded without a digest
// check.
std::map<QString, QString> pinsFromEnvironment() {
    std::map<QString, QString> pins;
    for (const WhisperModelInfo& model : WhisperModelService::models()) {
        QString name = QStringLiteral("WHISPER_MODEL_SHA256_") + model.id.toUpper();
        name.replace(QLatin1Char('-'), QLatin1Char('_'));
        const QString value = qEnvironmentVariable(name.toUtf8().constData()).trimmed();
        if (!value.isEmpty()) pins[model.id] = value.toLower();
    }
    return pins;
}

// Everything the worker needs, copied in before it starts, so that it never reads the service or
// its options. headTimeout limits the wait for the final response headers, pieceTimeout each gap
// between two pieces of the body.
struct TransferRequest {
    QUrl url;
    QString modelFile;
    QString partFile;
    std::int64_t expectedSize = 0;
    QString pinnedSha256;  // lower-case hex, empty: none
    std::chrono::milliseconds headTimeout;
    std::chrono::milliseconds pieceTimeout;
};

// The default value means success; kind and error count only when failed is true.
struct TransferResult {
    bool failed = false;
    Kind kind = Kind::Transfer;
    QString error;
};

// Formats a limit for the error texts: 120000 ms becomes "120", 1500 ms becomes "1.5".
QString seconds(std::chrono::milliseconds limit) {
    return QString::number(static_cast<double>(limit.count()) / 1000.0, 'g', 6);
}

}  // namespace

// Shared by the service and the download thread: progress, and the way to
// close the running connection from the UI thread.
struct WhisperModelService::Transfer {
    // Written by the worker and polled by publishProgress(). A total of -1 means the final headers
    // have not arrived yet and is shown outside as an empty optional.
    std::atomic<std::int64_t> received{0};
    std::atomic<std::int64_t> total{-1};

    // Only posts the close to the thread that owns closer, because a network reply must be aborted
    // on its own thread. Before attach() just the flag is set and attach() reports it; after
    // detach() the call no longer has an effect on the transfer.
    void cancel() {
        const std::lock_guard lock(mutex);
        cancelled = true;
        if (closer) QMetaObject::invokeMethod(closer, closeNow, Qt::QueuedConnection);
    }
    // Called on the download thread while its loop runs; false when already cancelled.
    bool attach(QObject* object, std::function<void()> close) {
        const std::lock_guard lock(mutex);
        closer = object;
        closeNow = std::move(close);
        return !cancelled;
    }
    // Must run before the closer object and the variables captured by closeNow go out of scope. As
    // cancel() posts under the same mutex, it can't reach a closer that is already gone.
    void detach() {
        const std::lock_guard lock(mutex);
        closer = nullptr;
        closeNow = nullptr;
    }

    std::mutex mutex;
    bool cancelled = false;
    QObject* closer = nullptr;
    std::function<void()> closeNow;
};

namespace {

// A file that can't be opened counts as invalid, just like a missing one. The size must exceed the
// magic, so a file of exactly 4 bytes is rejected.
bool validModelFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return false;
    if (file.size() <= 4) return false;
    return file.read(4) == QByteArrayLiteral("lmgg");
}

// The whole download, on the download thread: request, stream into the
// partial file, check, rename. Never throws.
TransferResult runTransfer(const std::shared_ptr<WhisperModelService::Transfer>& transfer, const TransferRequest& request) {
    TransferResult result;
    // The first failure wins. Aborting a reply raises further errors, which would otherwise
    // replace the real cause, such as a timeout or a full disk.
    const auto fail = [&result](Kind kind, const QString& text) {
        if (result.failed) return;
        result = TransferResult{true, kind, text};
    };
    QFile part(request.partFile);
    try {
        // A valid file already in place is a success without any network traffic; the counters
        // then stay at 0 and -1.
        if (validModelFile(request.modelFile)) return result;
        std::error_code ec;
        std::filesystem::create_directories(QFileInfo(request.modelFile).absolutePath().toStdString(), ec);
        if (ec) {
            return TransferResult{true, Kind::FileSystem,
                                  QStringLiteral("Modellordner kann nicht angelegt werden: ") + QString::fromStdString(ec.message())};
        }

        // The loop, the access manager and the timers are created here because they belong to the
        // thread that creates them, and their signals have to arrive on the worker.
        QEventLoop loop;
        QNetworkAccessManager network;
        QNetworkRequest get(request.url);
        // Redirects are followed, but not from https down to http.
        get.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
        get.setRawHeader("User-Agent", "Orvane");
        QNetworkReply* reply = network.get(get);
        reply->setReadBufferSize(4 * 1024 * 1024);  // the socket waits while the disk catches up

        // Hashed only when a digest is pinned: the hash costs more than the transfer on loopback.
        const bool hashing = !request.pinnedSha256.isEmpty();
        QCryptographicHash sha(QCryptographicHash::Sha256);
        QByteArray head;
        bool bodyStarted = false;
        QTimer headTimer;
        QTimer pieceTimer;
        headTimer.setSingleShot(true);
        pieceTimer.setSingleShot(true);
        // Records the reason before aborting, since abort() emits finished synchronously and so
        // ends the loop. The lambdas run on this thread, which is why they may change result
        // without a lock.
        const auto abortWith = [&](Kind kind, const QString& text) {
            if (result.failed) return;
            fail(kind, text);
            if (!reply->isFinished()) reply->abort();
        };
        QObject::connect(&headTimer, &QTimer::timeout, [&] {
            abortWith(Kind::Transfer, QStringLiteral("Keine Antwort des Model-Hubs innerhalb von ") + seconds(request.headTimeout) +
                                          QStringLiteral(" s."));
        });
        QObject::connect(&pieceTimer, &QTimer::timeout, [&] {
            abortWith(Kind::Transfer, QStringLiteral("Keine Daten vom Model-Hub innerhalb von ") + seconds(request.pieceTimeout) +
                                          QStringLiteral(" s."));
        });
        // Decides once, from the headers, whether a body may be written. It returns false while no
        // status is known, during a redirect and after a failure; it is called again for later
        // headers and pieces, and bodyStarted makes those calls cheap.
        const auto startBody = [&]() -> bool {
            if (bodyStarted) return true;
            const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
            if (!status.isValid()) return false;
            const int code = status.toInt();
            // A 302 with a Location is passed over while the reply is still running. If the reply
            // has finished with that 302, the redirect was not followed, and the code falls
            // through to the HTTP error below.
            if (code >= 300 && code < 400 && reply->hasRawHeader("Location") && !reply->isFinished()) {
                return false;  // the hub hands over to its file storage; the redirect is followed
            }
            headTimer.stop();
            // The partial file is opened only after a 200, so an error page never reaches the
            // disk.
            if (code != 200) {
                abortWith(Kind::Http, httpErrorText(QStringLiteral("Whisper-Download: HTTP %1").arg(code), code, {}));
                return false;
            }
            const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
            // This total is also what the final length check compares with. Without a
            // Content-Length, "small" must therefore arrive with exactly 487601967 bytes.
            transfer->total.store(length.isValid() ? length.toLongLong() : request.expectedSize);
            if (!part.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
                abortWith(Kind::FileSystem, QStringLiteral("Teildatei kann nicht geschrieben werden: ") + part.errorString());
                return false;
            }
            bodyStarted = true;
            pieceTimer.start(request.pieceTimeout);
            return true;
        };
        // Runs for each readyRead and once more after the loop. Each non-empty piece restarts the
        // piece timer, so a slow download may take as long as it likes provided that data keeps
        // coming.
        const auto takeBody = [&] {
            if (result.failed || !startBody()) return;
            const QByteArray piece = reply->readAll();
            if (piece.isEmpty()) return;
            pieceTimer.start(request.pieceTimeout);
            // The first piece may be shorter than the magic: with pieces of 3 and 10 bytes, head
            // takes 3 bytes and then 1.
            if (head.size() < 4) head += piece.left(4 - head.size());
            if (hashing) sha.addData(piece);
            if (part.write(piece) != piece.size()) {
                abortWith(Kind::FileSystem, QStringLiteral("Teildatei kann nicht geschrieben werden: ") + part.errorString());
                return;
            }
            // Counted only after the write succeeded, so received never exceeds what was handed to
            // the file.
            transfer->received.fetch_add(piece.size());
        };
        QObject::connect(reply, &QNetworkReply::metaDataChanged, [&] {
            if (!result.failed) startBody();
        });
        QObject::connect(reply, &QNetworkReply::readyRead, takeBody);
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);

        QObject closer;
        const bool open = transfer->attach(&closer, [&] {
            abortWith(Kind::Transfer, QStringLiteral("Download abgebrochen: Verbindung geschlossen."));
        });
        // Covers a cancel that came before attach(), for example while the job was still waiting
        // for the worker.
        if (!open) abortWith(Kind::Transfer, QStringLiteral("Download abgebrochen: Verbindung geschlossen."));
        headTimer.start(request.headTimeout);
        // After an abort above, finished has already been emitted. A quit() sent before exec() is
        // lost, so entering the loop then would wait for a signal that doesn't come again.
        if (!reply->isFinished()) loop.exec();
        transfer->detach();
        headTimer.stop();
        pieceTimer.stop();

        // Must come before the error checks: it reads the remaining bytes, and it lets an HTTP
        // status be reported as such rather than as a general network failure. A 200 with an empty
        // body also opens the file here and then fails the length check.
        takeBody();  // what arrived with the end
        if (!result.failed && reply->error() != QNetworkReply::NoError) {
            // Once the body flows the hub was reached: a transfer that breaks
            // off is a file shorter than its total, not an unreachable server.
            if (bodyStarted) fail(Kind::Format, kIncomplete);
            else fail(Kind::Transfer, networkFailureText(reply->error(), reply->errorString()));
        }
        if (!result.failed && !bodyStarted) {
            const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
            if (status.isValid()) {
                fail(Kind::Http, httpErrorText(QStringLiteral("Whisper-Download: HTTP %1").arg(status.toInt()),
                                               status.toInt(), {}));
            }
            else fail(Kind::Transfer, QStringLiteral("Keine Antwort des Model-Hubs."));
        }
        // Deleted directly, because no event loop runs on this path any more to carry out a
        // deleteLater(). If an exception skips this line, the access manager deletes the reply as
        // its child.
        delete reply;

        if (!result.failed) {
            // The data is forced to disk before the rename. Otherwise a power loss could leave the
            // final name on a file whose contents were never written.
            const bool flushed = part.flush() && ::fsync(part.handle()) == 0;
            part.close();
            if (!flushed) fail(Kind::FileSystem, QStringLiteral("Teildatei kann nicht geschrieben werden."));
        }
        if (!result.failed) {
            const std::int64_t received = transfer->received.load();
            // The length is compared in both directions, so extra bytes fail as well as missing
            // ones. The magic catches an answer of consistent length that is no model, such as a
            // web page sent with status 200.
            if (received != transfer->total.load() || received <= 4 || head != QByteArrayLiteral("lmgg")) {
                fail(Kind::Format, kIncomplete);
            } else if (!request.pinnedSha256.isEmpty() &&
                       QString::fromLatin1(sha.result().toHex()) != request.pinnedSha256) {
                fail(Kind::Format, QStringLiteral("Whisper-Download: SHA-256 stimmt nicht mit dem festgelegten Wert überein."));
            }
        }
        if (!result.failed) {
            // Both paths lie in the same folder, so this is a rename within one file system: other
            // readers see either the old state or the complete file, and an existing invalid file
            // is replaced.
            std::filesystem::rename(request.partFile.toStdString(), request.modelFile.toStdString(), ec);
            if (ec) fail(Kind::FileSystem, QStringLiteral("Modelldatei kann nicht abgelegt werden: ") + QString::fromStdString(ec.message()));
        }
    } catch (const std::exception& e) {
        // Exceptions become a result here, so the waiting coroutine handles one form of failure.
        fail(Kind::Transfer, QString::fromUtf8(e.what()));
    } catch (...) {
        fail(Kind::Transfer, QStringLiteral("Unbekannter Fehler"));
    }
    if (part.isOpen()) part.close();
    std::error_code ignored;
    // After a successful rename there is nothing left under this name and the call does nothing.
    std::filesystem::remove(request.partFile.toStdString(), ignored);
    return result;
}

}  // namespace

WhisperModelService::WhisperModelService(WhisperModelServiceOptions options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {
    // A map given in the options replaces the environment entirely, so an empty map switches the
    // digest check off.
    pins_ = options_.pinnedSha256 ? *options_.pinnedSha256 : pinsFromEnvironment();
    // The computed digest is lower-case hex and is compared as text, so an upper-case pin would
    // never match without this.
    for (auto& [id, digest] : pins_) digest = digest.trimmed().toLower();
    if (options_.hubUrl.trimmed().isEmpty()) {
        const QString configured = qEnvironmentVariable("HF_ENDPOINT").trimmed();
        options_.hubUrl = configured.isEmpty() ? QStringLiteral("https://huggingface.co") : configured;
    }
    options_.hubUrl = options_.hubUrl.trimmed();
    while (options_.hubUrl.endsWith(QLatin1Char('/'))) options_.hubUrl.chop(1);
}

WhisperModelService::~WhisperModelService() {
    // Asks the transfer to stop but doesn't wait for it. The worker holds its own reference to the
    // Transfer and a copy of the request, so it can finish without the service.
    if (transfer_) transfer_->cancel();
}

WhisperModelService& WhisperModelService::instance() {
    static WhisperModelService* service = new WhisperModelService();  // lives as long as the process
    return *service;
}

const std::vector<WhisperModelInfo>& WhisperModelService::models() {
    static const std::vector<WhisperModelInfo> table = [] {
        // A model added to the supported list needs a size here too: at() throws for an unknown
        // id, and models() then fails for every caller.
        const std::map<QString, std::int64_t> sizes{
            {QStringLiteral("small"), 487601967},
            {QStringLiteral("large-v3-turbo"), 1624555275},
            {QStringLiteral("large-v3"), 3095033483},
        };
        std::vector<WhisperModelInfo> out;
        for (const auto& [id, label] : WhisperConfig::supportedModels()) out.push_back({id, label, sizes.at(id)});
        return out;
    }();
    return table;
}

bool WhisperModelService::isValidModelFile(const QString& path) { return validModelFile(path); }

// The process id keeps two running instances from writing into the same partial file. With process
// id 4711, "model.bin" becomes "model.bin.4711.download.part".
QString WhisperModelService::partialFileOf(const QString& modelFile) {
    return modelFile + QLatin1Char('.') + QString::number(QCoreApplication::applicationPid()) +
           QStringLiteral(".download.part");
}

// Relies on the constructor having removed trailing slashes from the hub address. For "small" the
// path ends in "/resolve/main/ggml-small.bin".
QString WhisperModelService::downloadUrl(const QString& modelId) const {
    return options_.hubUrl + QLatin1Char('/') + options_.repository + QStringLiteral("/resolve/main/ggml-") + modelId +
           QStringLiteral(".bin");
}

// The default host is created on first need, so a service given its own host never touches the
// app's backend.
WhisperModelHost& WhisperModelService::host() {
    if (!options_.host) options_.host = std::make_shared<BackendModelHost>();
    return *options_.host;
}

QCoro::Task<std::map<QString, std::int64_t>> WhisperModelService::installedModels(WhisperConfig config) {
    // The files are read on the file executor because a slow or unreachable folder would block the
    // calling thread. The lambda holds its own copy of the settings and changes only the model id
    // for each check.
    auto checking = appFiles().call([config] {
        std::map<QString, std::int64_t> found;
        for (const WhisperModelInfo& model : models()) {
            WhisperConfig one = config;
            one.modelId = model.id;
            const QString file = one.modelFile();
            if (validModelFile(file)) found[model.id] = QFileInfo(file).size();
        }
        return found;
    });
    const std::optional<std::map<QString, std::int64_t>> found = co_await checking;
    // An empty optional means that the executor delivered no answer, which differs from an empty
    // map, the normal result when no model is installed.
    if (!found) throw WhisperModelError(Kind::FileSystem, QStringLiteral("Modellordner antwortet nicht: ") + config.modelFolder);
    co_return *found;
}

// Copies the worker's counters into the members the getters return, and emits only when one of
// them changed, so a stalled download causes no updates.
void WhisperModelService::publishProgress() {
    if (!transfer_) return;
    const std::int64_t received = transfer_->received.load();
    const std::int64_t total = transfer_->total.load();
    const std::optional<std::int64_t> known = total >= 0 ? std::optional<std::int64_t>(total) : std::nullopt;
    if (received == received_ && known == total_) return;
    received_ = received;
    total_ = known;
    emit changed();
}

QCoro::Task<> WhisperModelService::download(WhisperConfig config) {
    if (!WhisperConfig::isSupportedModel(config.modelId)) {
        throw WhisperModelError(Kind::Argument, QStringLiteral("Nicht unterstütztes Whisper-Modell: ") + config.modelId);
    }
    // Nothing suspends between this check and the flag being set in runDownload(), so two calls on
    // the same thread can't both pass.
    if (downloading_ || deleting_) {
        throw WhisperModelError(Kind::State, QStringLiteral("Eine Whisper-Modelloperation läuft bereits."));
    }
    QCoro::Task<> running = runDownload(std::move(config));
    co_await running;
}

QCoro::Task<> WhisperModelService::runDownload(WhisperConfig config) {
    // All visible state is reset before changed() is emitted, so a listener doesn't see the
    // previous download's numbers or error.
    downloading_ = true;
    modelId_ = config.modelId;
    received_ = 0;
    total_.reset();
    lastError_.reset();
    emit changed();
    auto transfer = std::make_shared<Transfer>();
    transfer_ = transfer;

    TransferRequest request;
    request.url = QUrl(downloadUrl(config.modelId));
    request.modelFile = config.modelFile();
    request.partFile = partialFileOf(request.modelFile);
    for (const WhisperModelInfo& model : models()) {
        if (model.id == config.modelId) request.expectedSize = model.expectedSize;
    }
    if (const auto pin = pins_.find(config.modelId); pin != pins_.end()) request.pinnedSha256 = pin->second;
    request.headTimeout = options_.headTimeout;
    request.pieceTimeout = options_.pieceTimeout;

    // Polling at a fixed interval limits the updates however many pieces arrive. The timer lives
    // in the coroutine frame and fires while the coroutine is suspended below.
    QTimer progress;
    progress.setInterval(options_.notifyInterval);
    connect(&progress, &QTimer::timeout, this, &WhisperModelService::publishProgress);
    progress.start();
    QFuture<TransferResult> running = downloadExecutor().run([transfer, request] { return runTransfer(transfer, request); });
    const TransferResult result = co_await running;
    progress.stop();

    // Picks up what arrived since the last tick and has to come before transfer_ is released,
    // because without it the function returns at once.
    publishProgress();
    transfer_.reset();
    if (result.failed) {
        // The stored and logged text carries a prefix, the exception thrown below only the bare
        // reason. lastError_ stays readable until the next download starts.
        lastError_ = QStringLiteral("Whisper-Download fehlgeschlagen: ") + result.error;
        host().addLog(*lastError_);
    }
    // The flags are cleared before the signal and the throw, so a listener or a caller catching
    // the error finds the service idle and may start again.
    downloading_ = false;
    modelId_.reset();
    emit changed();
    if (result.failed) throw WhisperModelError(result.kind, result.error);
}

// Only requests the end: isDownloading() stays true until the worker has returned and
// runDownload() has resumed. A request that comes after the body is complete can be too late, and
// the model is then installed.
void WhisperModelService::cancelDownload() {
    if (transfer_) transfer_->cancel();
}

namespace {

// The backend's refusal or failure as a text; empty when it let go of the file.
QCoro::Task<QString> stopBackendFor(WhisperModelHost& host, QString modelFile) {
    try {
        QCoro::Task<> stopping = host.stopForWhisperModel(std::move(modelFile));
        co_await stopping;
    } catch (const std::exception& e) {
        co_return QString::fromUtf8(e.what());
    }
    co_return QString();
}

}  // namespace

QCoro::Task<> WhisperModelService::deleteModel(WhisperConfig config) {
    if (!WhisperConfig::isSupportedModel(config.modelId)) {
        throw WhisperModelError(Kind::Argument, QStringLiteral("Nicht unterstütztes Whisper-Modell: ") + config.modelId);
    }
    if (downloading_ || deleting_) {
        throw WhisperModelError(Kind::State, QStringLiteral("Bitte die Whisper-Modelloperation zuerst beenden."));
    }
    deleting_ = true;
    emit changed();

    const QString file = config.modelFile();
    // Failures are collected here instead of being thrown on the spot, because an early throw
    // would leave deleting_ set and block every later operation.
    std::optional<WhisperModelError> failure;
    auto looking = appFiles().call([file] { return QFileInfo::exists(file); });
    const std::optional<bool> exists = co_await looking;
    if (!exists.value_or(false)) {
        failure.emplace(Kind::FileSystem, QStringLiteral("Whisper-Modell ist nicht vorhanden. (") + file + QLatin1Char(')'));
    } else {
        // The backend has to let go of the file before it is removed; if it refuses, the file
        // stays where it is and its text becomes the error.
        QCoro::Task<QString> stopping = stopBackendFor(host(), file);
        const QString refused = co_await stopping;
        if (!refused.isEmpty()) {
            failure.emplace(Kind::State, refused);
        } else {
            auto removing = appFiles().call([file] {
                std::error_code ec;
                // A file that vanished since the check above gives no error code, so the deletion
                // still counts as done.
                std::filesystem::remove(file.toStdString(), ec);
                return QString::fromStdString(ec ? ec.message() : std::string());
            });
            const std::optional<QString> removeError = co_await removing;
            if (!removeError) {
                failure.emplace(Kind::FileSystem, QStringLiteral("Modellordner antwortet nicht: ") + file);
            } else if (!removeError->isEmpty()) {
                failure.emplace(Kind::FileSystem, *removeError + QStringLiteral(" (") + file + QLatin1Char(')'));
            }
        }
    }
    if (failure) {
        host().addLog(QStringLiteral("Whisper-Modell konnte nicht gelöscht werden: ") + QString::fromUtf8(failure->what()));
    }
    deleting_ = false;
    emit changed();
    if (failure) throw *failure;
}

}  // namespace orvane::app
