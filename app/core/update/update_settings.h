#pragma once
// Where the app looks for updates and whose signature it accepts. The values
// come from the build (CMake cache: ORVANE_UPDATE_HOST, ORVANE_UPDATE_PORT,
// ORVANE_UPDATE_PUBLIC_KEY); tests build their own.
#include <QList>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QString>

#include <chrono>

namespace orvane::app {

struct UpdateSettings {
    QString host;       // the update server's host name
    int port = 443;     // its HTTPS port; a download address must use the same
    QString publicKey;  // standard base64 of the 32-byte Ed25519 public key
    QString platform = QStringLiteral("linux");  // part of the manifest's and the archive's path
    // Trusted beside the system's certificates (tests bring their own CA).
    QList<QSslCertificate> extraCertificates;
    std::chrono::milliseconds checkLimit{6000};  // for the manifest's answer

    // The values of this build.
    static UpdateSettings fromBuild();
};

// A GET request to the update server: TLS verified against the system's
// certificates and `extraCertificates`, no compression (lengths are counted
// as sent), HTTP/1.1.
QNetworkRequest updateRequest(const QUrl& url, const QList<QSslCertificate>& extraCertificates);

}  // namespace orvane::app
