/*
 * Fills the settings from the build's macros, leaving platform and time limit at their defaults,
 * and prepares requests to the update server.
 */
#include "core/update/update_settings.h"

#include <QSslConfiguration>
#include <QUrl>

namespace orvane::app {

UpdateSettings UpdateSettings::fromBuild() {
    UpdateSettings s;
    s.host = QStringLiteral(ORVANE_UPDATE_HOST);
    s.port = ORVANE_UPDATE_PORT;
    s.publicKey = QStringLiteral(ORVANE_UPDATE_PUBLIC_KEY);
    return s;
}

QNetworkRequest updateRequest(const QUrl& url, const QList<QSslCertificate>& extraCertificates) {
    QNetworkRequest request(url);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    // The certificates join this request's own copy of the TLS configuration; the process-wide
    // default stays as it was.
    if (!extraCertificates.isEmpty()) tls.addCaCertificates(extraCertificates);
    request.setSslConfiguration(tls);
    request.setRawHeader("Accept-Encoding", "identity");
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    return request;
}

}  // namespace orvane::app
