#include "pipelines/http_exchange.h"

#include <QCoro/QCoroNetworkReply>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QStringDecoder>

#include <memory>

namespace orvane::app {
namespace {

// Qt reports an answer with an error status as an error of the reply; these
// codes stand for such a status, the answer itself came in whole.
bool isStatusError(QNetworkReply::NetworkError error) {
    const int code = static_cast<int>(error);
    return (code >= QNetworkReply::ContentAccessDenied && code <= QNetworkReply::UnknownContentError) ||
           error == QNetworkReply::ProtocolInvalidOperationError ||
           (code >= QNetworkReply::InternalServerError && code <= QNetworkReply::UnknownServerError);
}

QString limitText(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0) return QString::number(limit.count() / 1000) + QStringLiteral(" s");
    return QString::number(limit.count()) + QStringLiteral(" ms");
}

}  // namespace

QCoro::Task<HttpExchange> exchangeHttp(QNetworkRequest request, std::optional<QByteArray> body,
                                       std::chrono::milliseconds limit) {
    HttpExchange out;
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // One manager per exchange: nothing is carried from one call to the next,
    // and the manager's thread affinity is always the caller's.
    QNetworkAccessManager manager;
    const std::unique_ptr<QNetworkReply> reply(body ? manager.post(request, *body) : manager.get(request));
    auto finishing = qCoro(reply.get()).waitForFinished(limit);
    const bool finished = co_await finishing;
    if (!finished) {
        reply->abort();
        out.error = QStringLiteral("Zeitüberschreitung: keine vollständige Antwort innerhalb von ") + limitText(limit);
        co_return out;
    }
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const QNetworkReply::NetworkError error = reply->error();
    if (!status.isValid() || (error != QNetworkReply::NoError && !isStatusError(error))) {
        out.error = reply->errorString();
        co_return out;
    }
    out.status = status.toInt();
    out.contentType = reply->rawHeader("Content-Type");
    out.body = reply->readAll();
    co_return out;
}

QString decodeWithCharset(const QByteArray& body, const QByteArray& contentType) {
    QByteArray charset;
    for (const QByteArray& part : contentType.split(';')) {
        const QByteArray item = part.trimmed();
        if (item.toLower().startsWith("charset=")) {
            charset = item.mid(8).trimmed();
            if (charset.size() >= 2 && charset.startsWith('"') && charset.endsWith('"')) charset = charset.mid(1, charset.size() - 2);
        }
    }
    if (!charset.isEmpty()) {
        QStringDecoder decoder(charset.constData());
        if (decoder.isValid()) return decoder.decode(body);
    }
    return QString::fromLatin1(body);
}

}  // namespace orvane::app
