#include "backend/voice_bot_http.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QStringDecoder>
#include <QTimer>

#include <QCoro/QCoroNetworkReply>

namespace orvane::app::backend {

QString HttpAnswer::text() const {
    QByteArray charset;
    for (const QByteArray& part : contentType.split(';')) {
        const QByteArray p = part.trimmed();
        if (p.toLower().startsWith("charset=")) charset = p.mid(8).trimmed().replace('"', "");
    }
    if (charset.isEmpty() || charset.toLower() == "utf-8") return QString::fromUtf8(body);
    QStringDecoder decoder(charset.constData());
    if (!decoder.isValid()) return QString::fromUtf8(body);
    return decoder.decode(body);
}

nlohmann::ordered_json HttpAnswer::object() const {
    const std::string utf8 = text().toStdString();
    nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(utf8, nullptr, false);
    if (!parsed.is_object()) throw std::runtime_error("Die Antwort des Backends ist kein JSON-Objekt.");
    return parsed;
}

QCoro::Task<HttpAnswer> httpExchange(QNetworkAccessManager* network, QByteArray method, QUrl url,
                                     std::optional<nlohmann::ordered_json> body, std::chrono::milliseconds limit) {
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QByteArray payload;
    if (body) {
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        payload = QByteArray::fromStdString(body->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    }
    QNetworkReply* reply = body || method != "GET" ? network->sendCustomRequest(request, method, payload)
                                                    : network->get(request);
    bool timedOut = false;
    QTimer deadline;
    deadline.setSingleShot(true);
    QPointer<QNetworkReply> guard(reply);
    QObject::connect(&deadline, &QTimer::timeout, reply, [&timedOut, guard] {
        timedOut = true;
        if (guard) guard->abort();
    });
    deadline.start(limit);
    co_await reply;
    deadline.stop();
    HttpAnswer answer;
    answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    answer.contentType = reply->header(QNetworkRequest::ContentTypeHeader).toByteArray();
    answer.body = reply->readAll();
    const QString error = reply->errorString();
    reply->deleteLater();
    if (timedOut) {
        const double seconds = static_cast<double>(limit.count()) / 1000.0;
        throw HttpFailure(QStringLiteral("Zeitüberschreitung nach %1 s (%2)").arg(seconds).arg(url.path()).toStdString());
    }
    if (answer.status == 0) throw HttpFailure(QStringLiteral("Keine Antwort (%1): %2").arg(url.path(), error).toStdString());
    co_return answer;
}

}  // namespace orvane::app::backend
