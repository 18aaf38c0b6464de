#pragma once
// One HTTP exchange of the voice-bot client, on the app's own exchange
// (pipelines/http_exchange.h): the limit bounds the whole request (Qt's
// transfer timeout only counts inactivity), and a request is sent exactly
// once, so a start or a download is never repeated behind the caller's back.
#include <QByteArray>
#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <stdexcept>

namespace orvane::app::backend {

// No HTTP answer: refused, reset, or the limit passed.
class HttpFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct HttpAnswer {
    int status = 0;
    QByteArray body;
    QByteArray contentType;
    // The body decoded by the charset of its content type (UTF-8 when none is named).
    QString text() const;
    // The body as a JSON object; throws std::runtime_error when it is none.
    nlohmann::ordered_json object() const;
};

// Sends `method` to `url`; a body goes as JSON ("Content-Type:
// application/json"). No Origin header is sent. Throws HttpFailure when no
// whole answer came within `limit`.
QCoro::Task<HttpAnswer> httpExchange(QByteArray method, QUrl url, std::optional<nlohmann::ordered_json> body,
                                     std::chrono::milliseconds limit);

}  // namespace orvane::app::backend
