#pragma once
// The update check: fetches the signed manifest from the update server,
// checks its form, its download address and its Ed25519 signature, and
// compares the offered version with the running one.
#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>

#include "core/update/update_settings.h"

class QNetworkAccessManager;

namespace orvane::app {

// Screens treat the last two values as failures.
enum class UpdateStatus { upToDate, updateAvailable, signatureVerificationFailed, networkError };

struct UpdateCheckResult {
    UpdateStatus status = UpdateStatus::networkError;
    std::optional<QString> version;      // verified results and a failed signature
    std::optional<QString> downloadUrl;  // verified results only
    std::optional<QString> sha256;       // verified results only
    std::optional<QString> message;      // German, failures only
    bool verified = false;               // form, address and signature all accepted
};

class UpdateService {
public:
    explicit UpdateService(UpdateSettings settings);
    ~UpdateService();
    UpdateService(const UpdateService&) = delete;
    UpdateService& operator=(const UpdateService&) = delete;

    // The app's one service with the build's settings, made on first use and
    // kept for the life of the process.
    static UpdateService& instance();

    // Never fails: every error becomes a result.
    QCoro::Task<UpdateCheckResult> checkForUpdates();

    // True only when `signature` (base64, surrounding white space allowed) is
    // a valid Ed25519 signature of `payload`'s UTF-8 bytes under the
    // configured key; false on any decoding error.
    QCoro::Task<bool> verifySignature(QString payload, QString signature);

    // "latestVersion|sha256|downloadUrl", each exactly as received; note the
    // reverse order of the arguments.
    static QString createCanonicalPayload(const QString& downloadUrl, const QString& sha256, const QString& latestVersion);

    // https://<host>[:port]/orvane/<platform>/latest.json
    QString manifestUrl() const;
    // The address rules for a manifest's "downloadUrl" of `version`.
    bool isAcceptedDownloadUrl(const QString& url, const QString& version) const;

    const UpdateSettings& settings() const { return settings_; }

private:
    UpdateSettings settings_;
    // Belongs to the application object when there is one, so that it goes
    // before the event loop's machinery does.
    QPointer<QNetworkAccessManager> http_;
};

// The Ed25519 check itself, without a service: strict standard base64 for
// both, a key of exactly 32 bytes, a signature of exactly 64 bytes after
// trimming.
bool verifyEd25519(const QString& publicKeyBase64, const QByteArray& message, const QString& signatureBase64);

}  // namespace orvane::app
