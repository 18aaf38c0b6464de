/*
 * Carries one voice-bot request over the app's own HTTP exchange and returns the raw reply, which
 * text() and object() decode on demand, object() building on text(). Only a missing status counts
 * as a failure here: a reply such as 404 or 500 returns normally, so the caller has to look at the
 * status before it uses the body.
 */
#include "backend/voice_bot_http.h"

#include "pipelines/http_exchange.h"
#include "orvane/common/json_limits.h"

namespace orvane::app::backend {

QString HttpAnswer::text() const {
    // JSON is UTF-8 unless the backend names another charset.
    if (contentType.toLower().contains("charset=")) return decodeWithCharset(body, contentType);
    return QString::fromUtf8(body);
}

nlohmann::ordered_json HttpAnswer::object() const {
    const std::string utf8 = text().toStdString();
    nlohmann::ordered_json parsed = orvane::common::parse_json_or_discarded<nlohmann::ordered_json>(utf8);
    // An array, a number or a string is valid JSON and still refused, since callers look up keys
    // in the result right away.
    if (!parsed.is_object()) throw std::runtime_error("Die Antwort des Backends ist kein JSON-Objekt.");
    return parsed;
}

QCoro::Task<HttpAnswer> httpExchange(QByteArray method, QUrl url, std::optional<nlohmann::ordered_json> body,
                                     std::chrono::milliseconds limit) {
    HttpRequest request;
    request.url = url;
    request.method = method;
    if (body) {
        request.headers.append({QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/json")});
        // Invalid UTF-8 in a string goes out as U+FFFD; with the default handler dump() would
        // throw.
        request.body = QByteArray::fromStdString(body->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    }
    QCoro::Task<HttpExchange> exchanging = exchangeHttp(std::move(request), limit);
    const HttpExchange exchange = co_await exchanging;
    if (!exchange.status) throw HttpFailure(QStringLiteral("Keine Antwort (%1): %2").arg(url.path(), exchange.error).toStdString());
    HttpAnswer answer;
    answer.status = *exchange.status;
    answer.contentType = exchange.contentType;
    answer.body = exchange.body;
    co_return answer;
}

}  // namespace orvane::app::backend
