/*
 * Asks the update server for its manifest and decides whether a newer, correctly signed release is
 * on offer. checkForUpdates() fetches the JSON, checks the form of its fields, rebuilds the signed
 * text from them and verifies the Ed25519 signature before it compares versions. Failures come
 * back as an UpdateCheckResult with a status and a German message. The URL and hash are filled in
 * only after the signature has passed.
 */
#include "core/update/update_service.h"

#include <QCoreApplication>
#include <QCoro/QCoroNetworkReply>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QUrl>

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "core/runtime/network_failure.h"
#include "core/shell/app_version.h"
#include "orvane/common/json_limits.h"

namespace orvane::app {
namespace {

const QString kInvalidFormat = QStringLiteral("Ungültiges Antwortformat vom Updateserver.");
const QString kSignatureWarning = QStringLiteral(
    "SICHERHEITSWARNUNG: Die Update-Signatur ist ungültig! Die Datei oder der Server wurde möglicherweise manipuliert.");

// Sets status and message only, so a failed result carries no download URL or hash.
UpdateCheckResult failure(UpdateStatus status, QString message) {
    UpdateCheckResult r;
    r.status = status;
    r.message = std::move(message);
    return r;
}

// Only canonical standard base64: what re-encodes to the same text.
std::optional<QByteArray> strictBase64(const QString& text) {
    // toLatin1 replaces characters it cannot represent; converting back and comparing catches
    // that.
    const QByteArray encoded = text.toLatin1();
    if (QString::fromLatin1(encoded) != text) return std::nullopt;
    auto decoded = QByteArray::fromBase64Encoding(encoded, QByteArray::AbortOnBase64DecodingErrors);
    // "QQ==" is the encoding of the byte "A". "QR==" differs only in unused bits and "QQ" lacks
    // its padding; both would re-encode as "QQ==" and are refused. Each value thus has one
    // accepted spelling.
    if (!decoded || decoded.decoded.toBase64() != encoded) return std::nullopt;
    return decoded.decoded;
}

// A field as text: missing is empty, a string is itself, anything else its JSON text.
QString fieldText(const nlohmann::json& manifest, const char* key) {
    const auto it = manifest.find(key);
    if (it == manifest.end()) return {};
    if (it->is_string()) return QString::fromStdString(it->get<std::string>());
    return QString::fromStdString(it->dump());
}

// Errors of the connection itself, as opposed to what was said over it.
bool isConnectionError(QNetworkReply::NetworkError e) {
    switch (e) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
        return true;
    default:
        return false;
    }
}

struct Manifest {
    QString latestVersion, version, downloadUrl, sha256, signature;
};

}  // namespace

// Returns false for malformed input as well as for a wrong signature. Whitespace around the
// signature is tolerated, around the key it is not.
bool verifyEd25519(const QString& publicKeyBase64, const QByteArray& message, const QString& signatureBase64) {
    const std::optional<QByteArray> key = strictBase64(publicKeyBase64);
    if (!key || key->size() != 32) return false;
    const std::optional<QByteArray> signature = strictBase64(signatureBase64.trimmed());
    if (!signature || signature->size() != 64) return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key->constData()),
                                    static_cast<std::size_t>(key->size())),
        &EVP_PKEY_free);
    if (!pkey) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // The digest stays null because Ed25519 hashes internally; OpenSSL refuses a named one for
    // this key type.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    // 1 means valid, while 0 and negative values mean mismatch or error. Comparing with 1 keeps an
    // error from passing as true.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature->constData()),
                            static_cast<std::size_t>(signature->size()),
                            reinterpret_cast<const unsigned char*>(message.constData()),
                            static_cast<std::size_t>(message.size())) == 1;
}

// The manager is a child of the application object and is deleted along with it, so
// checkForUpdates() tests http_ before using it.
UpdateService::UpdateService(UpdateSettings settings)
    : settings_(std::move(settings)), http_(new QNetworkAccessManager(QCoreApplication::instance())) {}

UpdateService::~UpdateService() { delete http_.data(); }

UpdateService& UpdateService::instance() {
    // Allocated and never deleted, so no destructor runs at process exit, when the application
    // object may be gone. The first call should come after that object exists, since it becomes
    // the manager's parent.
    static UpdateService* const service = new UpdateService(UpdateSettings::fromBuild());
    return *service;
}

QString UpdateService::createCanonicalPayload(const QString& downloadUrl, const QString& sha256,
                                              const QString& latestVersion) {
    // The order in the text is the reverse of the parameters, for example "1.17.0|<hash>|<url>".
    // Signer and verifier must build the same bytes, so changing order, separator or letter case
    // invalidates existing signatures. All three parameters are QString, so the compiler will not
    // notice a swap.
    return latestVersion + QLatin1Char('|') + sha256 + QLatin1Char('|') + downloadUrl;
}

QString UpdateService::manifestUrl() const {
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(settings_.host);
    if (settings_.port != 443) url.setPort(settings_.port);
    url.setPath(QStringLiteral("/orvane/") + settings_.platform + QStringLiteral("/latest.json"));
    return url.toString(QUrl::FullyEncoded);
}

// Accepts exactly one URL per version. With platform "linux" and version "1.17" the path must be
// /orvane/linux/Orvane-Update-1.17.zip, on the configured host and port.
bool UpdateService::isAcceptedDownloadUrl(const QString& text, const QString& version) const {
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.isRelative()) return false;
    if (url.scheme() != QLatin1String("https")) return false;
    // QUrl lowercases the host it parses, so the configured one is lowered to match.
    if (url.host().isEmpty() || url.host() != settings_.host.toLower()) return false;
    if (!url.userInfo().isEmpty() || text.contains(QLatin1Char('@'))) return false;
    if (url.hasQuery() || url.hasFragment()) return false;
    if (url.port(443) != settings_.port) return false;
    const QString expected =
        QStringLiteral("/orvane/") + settings_.platform + QStringLiteral("/Orvane-Update-") + version + QStringLiteral(".zip");
    // Compared in encoded form, so an escaped slash (%2F) is not taken for a real one.
    return url.path(QUrl::FullyEncoded) == expected;
}

QCoro::Task<bool> UpdateService::verifySignature(QString payload, QString signature) {
    co_return verifyEd25519(settings_.publicKey, payload.toUtf8(), signature);
}

QCoro::Task<UpdateCheckResult> UpdateService::checkForUpdates() {
    if (!http_) co_return failure(UpdateStatus::networkError, QStringLiteral("Fehler bei der Versionsprüfung: Die App wird beendet."));
    // Released with deleteLater because the coroutine may resume from within one of the reply's
    // own signals, where deleting it directly would destroy an object still in use.
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> reply(
        http_->get(updateRequest(QUrl(manifestUrl()), settings_.extraCertificates)),
        [](QNetworkReply* r) { r->deleteLater(); });
    const bool finished = co_await qCoro(reply.get()).waitForFinished(settings_.checkLimit);
    if (!finished) {
        reply->abort();
        co_return failure(UpdateStatus::networkError,
                          QStringLiteral("Fehler bei der Versionsprüfung: Zeitlimit von %1 ms überschritten.")
                              .arg(settings_.checkLimit.count()));
    }
    const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!statusAttribute.isValid()) {
        if (isConnectionError(reply->error())) {
            co_return failure(UpdateStatus::networkError, QStringLiteral("Keine Verbindung zum Update-Server."));
        }
        co_return failure(UpdateStatus::networkError, QStringLiteral("Fehler bei der Versionsprüfung: ") + networkFailureText(reply->error(), reply->errorString()));
    }
    const int status = statusAttribute.toInt();
    if (status == 403) {
        co_return failure(UpdateStatus::networkError, QStringLiteral("Der Updateserver verweigert den Zugriff (HTTP 403)."));
    }
    if (status != 200) {
        co_return failure(UpdateStatus::networkError, QStringLiteral("Updateserver meldete Status %1.").arg(status));
    }
    // A 200 only shows that the headers arrived; the body may still have broken off.
    if (reply->error() != QNetworkReply::NoError) {
        co_return failure(UpdateStatus::networkError, QStringLiteral("Fehler bei der Versionsprüfung: ") + networkFailureText(reply->error(), reply->errorString()));
    }
    const QByteArray body = reply->readAll();
    Manifest m;
    try {
        const nlohmann::json manifest = orvane::common::parse_json(std::string_view(body.constData(), static_cast<std::size_t>(body.size())));
        if (!manifest.is_object()) throw std::runtime_error("Die Antwort ist kein JSON-Objekt.");
        m = Manifest{fieldText(manifest, "latestVersion"), fieldText(manifest, "version"), fieldText(manifest, "downloadUrl"),
                     fieldText(manifest, "sha256"), fieldText(manifest, "signature")};
    } catch (const std::exception& e) {
        co_return failure(UpdateStatus::networkError,
                          QStringLiteral("Fehler bei der Versionsprüfung: ") + QString::fromUtf8(e.what()));
    }

    static const QRegularExpression versionForm(QStringLiteral("^\\d+\\.\\d+\\.\\d+$"));
    static const QRegularExpression hashForm(QStringLiteral("^[a-fA-F0-9]{64}$"));
    // `version` is not part of the signed text. Requiring latestVersion to equal version plus ".0"
    // ties it to a value that is: "1.17" goes with "1.17.0" and not with "1.18.0".
    const bool wellFormed = versionForm.match(m.latestVersion).hasMatch() && !m.signature.isEmpty() &&
                            hashForm.match(m.sha256).hasMatch() && isAcceptedDownloadUrl(m.downloadUrl, m.version) &&
                            m.latestVersion == m.version + QStringLiteral(".0");
    if (!wellFormed) co_return failure(UpdateStatus::networkError, kInvalidFormat);

    const QString payload = createCanonicalPayload(m.downloadUrl, m.sha256, m.latestVersion);
    const bool signatureValid = co_await verifySignature(payload, m.signature);
    if (!signatureValid) {
        // The offered version is reported for display, but URL and hash stay unset, so
        // isInstallable() turns this result down.
        UpdateCheckResult r = failure(UpdateStatus::signatureVerificationFailed, kSignatureWarning);
        r.version = m.latestVersion;
        co_return r;
    }
    UpdateCheckResult r;
    // Only a positive comparison offers the update; an equal or older release gives upToDate.
    // `verified` is true in both cases, so it alone does not mean there is something to install.
    r.status = AppVersion::compare(m.latestVersion) > 0 ? UpdateStatus::updateAvailable : UpdateStatus::upToDate;
    r.version = m.latestVersion;
    r.downloadUrl = m.downloadUrl;
    r.sha256 = m.sha256;
    r.verified = true;
    co_return r;
}

}  // namespace orvane::app
