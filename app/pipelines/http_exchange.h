#pragma once
// One HTTP exchange of the app with an outside service through Qt's network
// stack: the request goes out, and the whole answer (status, type and body)
// must be in within a time limit, or the exchange counts as failed.
#include <QCoro/QCoroTask>
#include <QByteArray>
#include <QNetworkRequest>
#include <QString>

#include <chrono>
#include <optional>

namespace orvane::app {

struct HttpExchange {
    std::optional<int> status;  // set only when a whole answer arrived
    QByteArray contentType;     // the answer's Content-Type header
    QByteArray body;
    QString error;              // why no whole answer arrived
};

// GET when `body` is empty, POST of `body` otherwise. Redirects are not
// followed: a 3xx answer is handed back as it came. Never throws.
QCoro::Task<HttpExchange> exchangeHttp(QNetworkRequest request, std::optional<QByteArray> body,
                                       std::chrono::milliseconds limit);

// `body` decoded with the charset that `contentType` names; Latin-1 when it
// names none or one that is not known here. Invalid bytes become U+FFFD.
QString decodeWithCharset(const QByteArray& body, const QByteArray& contentType);

}  // namespace orvane::app
