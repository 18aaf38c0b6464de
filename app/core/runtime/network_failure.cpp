#include "core/runtime/network_failure.h"

#include <QRegularExpression>

namespace orvane::app {
namespace {

QString fromStd(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

common::TransportFailure networkFailureKind(QNetworkReply::NetworkError code) {
    using common::TransportFailure;
    switch (code) {
        case QNetworkReply::HostNotFoundError:
        case QNetworkReply::ProxyNotFoundError:
            return TransportFailure::HostNotFound;
        case QNetworkReply::ConnectionRefusedError:
        case QNetworkReply::RemoteHostClosedError:
        case QNetworkReply::ProxyConnectionRefusedError:
        case QNetworkReply::ProxyConnectionClosedError:
            return TransportFailure::Refused;
        case QNetworkReply::TimeoutError:
        case QNetworkReply::ProxyTimeoutError:
            return TransportFailure::Timeout;
        case QNetworkReply::SslHandshakeFailedError:
            return TransportFailure::Tls;
        case QNetworkReply::ProtocolUnknownError:
        case QNetworkReply::ProtocolInvalidOperationError:
            return TransportFailure::BadAddress;
        case QNetworkReply::OperationCanceledError:
            return TransportFailure::Cancelled;
        default:
            return TransportFailure::Other;
    }
}

common::TransportFailure socketFailureKind(QAbstractSocket::SocketError code) {
    using common::TransportFailure;
    switch (code) {
        case QAbstractSocket::HostNotFoundError:
        case QAbstractSocket::ProxyNotFoundError:
            return TransportFailure::HostNotFound;
        case QAbstractSocket::ConnectionRefusedError:
        case QAbstractSocket::RemoteHostClosedError:
        case QAbstractSocket::ProxyConnectionRefusedError:
        case QAbstractSocket::ProxyConnectionClosedError:
            return TransportFailure::Refused;
        case QAbstractSocket::SocketTimeoutError:
        case QAbstractSocket::ProxyConnectionTimeoutError:
            return TransportFailure::Timeout;
        case QAbstractSocket::SslHandshakeFailedError:
        case QAbstractSocket::SslInternalError:
        case QAbstractSocket::SslInvalidUserDataError:
            return TransportFailure::Tls;
        default:
            return TransportFailure::Other;
    }
}

QString networkFailureText(QNetworkReply::NetworkError code, const QString& technical) {
    return fromStd(common::transport_failure_text(networkFailureKind(code), technical.toStdString()));
}

QString socketFailureText(QAbstractSocket::SocketError code, const QString& technical) {
    return fromStd(common::transport_failure_text(socketFailureKind(code), technical.toStdString()));
}

QString httpFailureText(int status, const QByteArray& body) {
    return fromStd(common::http_failure_text(status, std::string_view(body.constData(), static_cast<std::size_t>(body.size()))));
}

QString httpErrorText(const QString& fixed, int status, const QByteArray& body) {
    return httpErrorText(fixed, httpStatusSentence(status), httpBodyMessage(body));
}

QString httpStatusSentence(int status) { return fromStd(common::http_status_sentence(status)); }

QString httpErrorText(const QString& fixed, const QString& sentence, const QString& detail) {
    return fromStd(common::http_error_text(fixed.toStdString(), sentence.toStdString(), detail.toStdString()));
}

QString httpBodyMessage(const QByteArray& body) {
    return fromStd(common::http_body_message(std::string_view(body.constData(), static_cast<std::size_t>(body.size()))));
}

QString httpStatusExplained(int status, const QString& body) {
    const std::string message = common::http_body_message(body.toStdString());
    const std::string sentence = common::http_status_sentence(status);
    return fromStd(message.empty() ? sentence : sentence + " (" + message + ")");
}

QString maskedUrl(const QString& url) {
    static const QRegularExpression userInfo(QStringLiteral("^([A-Za-z][A-Za-z0-9+.-]*://)[^/?#]*@"));
    QString out = url;
    out.replace(userInfo, QStringLiteral("\\1***@"));
    return out;
}

QString withPrefixOnce(const QString& prefix, const QString& message) {
    return fromStd(common::with_prefix_once(prefix.toStdString(), message.toStdString()));
}

}  // namespace orvane::app
