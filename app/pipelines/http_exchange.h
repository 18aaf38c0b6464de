#pragma once
// One HTTP/1.1 exchange of the app with an outside service: one connection,
// one request, the whole answer (status, type, body) within a time limit, or
// the exchange counts as failed. Built on Qt's sockets rather than
// QNetworkAccessManager, which sends a request again on its own when the
// server closes the connection before it answers; an exchange here is sent
// exactly once. Redirects are handed back as they came.
#include <QCoro/QCoroTask>
#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <chrono>
#include <optional>

namespace orvane::app {

struct HttpRequest {
    QUrl url;                                       // http or https
    QByteArray method = "GET";
    QList<QPair<QByteArray, QByteArray>> headers;   // beside Host, Content-Length and Connection
    std::optional<QByteArray> body;
};

struct HttpExchange {
    std::optional<int> status;  // set only when a whole answer arrived
    QByteArray contentType;     // the answer's Content-Type header
    QByteArray body;
    QString error;              // why no whole answer arrived
};

// Never throws.
QCoro::Task<HttpExchange> exchangeHttp(HttpRequest request, std::chrono::milliseconds limit);

// `body` decoded with the charset that `contentType` names; Latin-1 when it
// names none or one that is not known here. Invalid bytes become U+FFFD.
QString decodeWithCharset(const QByteArray& body, const QByteArray& contentType);

}  // namespace orvane::app
