#include "pipelines/http_exchange.h"

#include <QCoro/QCoroSignal>
#include <QObject>
#include <QSslSocket>
#include <QStringDecoder>
#include <QTcpSocket>

#include <algorithm>
#include <exception>
#include <memory>

#include "core/runtime/network_failure.h"

namespace orvane::app {
namespace {

using Clock = std::chrono::steady_clock;

// Reads one HTTP/1.1 answer as its bytes arrive: the head, then a body
// framed by Content-Length, by chunks, or by the end of the connection.
class AnswerReader {
public:
    // Adds what came in; true once the answer is complete. Throws
    // std::runtime_error for an answer that is no HTTP.
    bool feed(const QByteArray& bytes) {
        buffer_ += bytes;
        for (;;) {
            switch (stage_) {
            case Stage::Head: {
                const qsizetype end = buffer_.indexOf("\r\n\r\n");
                if (end < 0) {
                    if (buffer_.size() > kMaxHead) throw std::runtime_error("Antwortkopf zu groß");
                    return false;
                }
                readHead(buffer_.left(end));
                buffer_.remove(0, end + 4);
                break;
            }
            case Stage::FixedBody: {
                const qsizetype take = std::min<qsizetype>(left_, buffer_.size());
                body_ += buffer_.left(take);
                buffer_.remove(0, take);
                left_ -= take;
                if (left_ > 0) return false;
                stage_ = Stage::Done;
                break;
            }
            case Stage::ChunkSize: {
                const qsizetype end = buffer_.indexOf("\r\n");
                if (end < 0) return false;
                bool ok = false;
                left_ = buffer_.left(end).split(';').front().trimmed().toLongLong(&ok, 16);
                if (!ok || left_ < 0) throw std::runtime_error("ungültige Chunk-Länge");
                buffer_.remove(0, end + 2);
                stage_ = left_ == 0 ? Stage::Trailer : Stage::ChunkData;
                break;
            }
            case Stage::ChunkData: {
                if (buffer_.size() < left_ + 2) return false;
                if (buffer_.mid(left_, 2) != "\r\n") throw std::runtime_error("ungültiges Chunk-Ende");
                body_ += buffer_.left(left_);
                buffer_.remove(0, left_ + 2);
                stage_ = Stage::ChunkSize;
                break;
            }
            case Stage::Trailer: {
                const qsizetype end = buffer_.indexOf("\r\n");
                if (end < 0) return false;
                stage_ = end == 0 ? Stage::Done : Stage::Trailer;
                buffer_.remove(0, end + 2);
                break;
            }
            case Stage::UntilClose:
                body_ += buffer_;
                buffer_.clear();
                return false;
            case Stage::Done:
                return true;
            }
        }
    }

    // The server closed the connection; throws unless that completed the answer.
    void closed() {
        if (stage_ == Stage::UntilClose) {
            stage_ = Stage::Done;
            return;
        }
        if (stage_ == Stage::Done) return;
        if (stage_ == Stage::Head && buffer_.isEmpty()) {
            throw std::runtime_error("Verbindung ohne Antwort geschlossen");
        }
        throw std::runtime_error("Verbindung vor dem Ende der Antwort geschlossen");
    }

    int status() const { return status_; }
    const QByteArray& contentType() const { return contentType_; }
    const QByteArray& body() const { return body_; }

private:
    static constexpr qsizetype kMaxHead = 64 * 1024;
    enum class Stage { Head, FixedBody, ChunkSize, ChunkData, Trailer, UntilClose, Done };

    void readHead(const QByteArray& head) {
        const QList<QByteArray> lines = head.split('\n');
        const QList<QByteArray> statusLine = lines.front().trimmed().split(' ');
        bool ok = false;
        status_ = statusLine.size() >= 2 ? statusLine[1].toInt(&ok) : 0;
        if (!statusLine.front().startsWith("HTTP/1.") || !ok || status_ < 100 || status_ > 999) {
            throw std::runtime_error("Antwort ist kein HTTP");
        }
        if (status_ < 200) return;  // an interim answer; the real one follows
        QByteArray transferEncoding;
        std::optional<qint64> length;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            if (colon <= 0) continue;
            const QByteArray name = lines[i].left(colon).trimmed().toLower();
            const QByteArray value = lines[i].mid(colon + 1).trimmed();
            if (name == "content-type") contentType_ = value;
            else if (name == "transfer-encoding") transferEncoding = value.toLower();
            else if (name == "content-length") {
                const qint64 n = value.toLongLong(&ok);
                if (!ok || n < 0) throw std::runtime_error("ungültige Content-Length");
                length = n;
            }
        }
        if (status_ == 204 || status_ == 304) stage_ = Stage::Done;
        else if (transferEncoding.contains("chunked")) stage_ = Stage::ChunkSize;
        else if (length) {
            left_ = *length;
            stage_ = left_ == 0 ? Stage::Done : Stage::FixedBody;
        } else {
            stage_ = Stage::UntilClose;
        }
    }

    Stage stage_ = Stage::Head;
    QByteArray buffer_;
    QByteArray body_;
    QByteArray contentType_;
    int status_ = 0;
    qint64 left_ = 0;
};

std::chrono::milliseconds timeLeft(Clock::time_point deadline) {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

QString limitText(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0) return QString::number(limit.count() / 1000) + QStringLiteral(" s");
    return QString::number(limit.count()) + QStringLiteral(" ms");
}

QByteArray requestBytes(const HttpRequest& request) {
    const QUrl& url = request.url;
    QByteArray target = url.path(QUrl::FullyEncoded).toLatin1();
    if (target.isEmpty()) target = "/";
    if (url.hasQuery()) target += '?' + url.query(QUrl::FullyEncoded).toLatin1();
    QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
    if (host.contains(':')) host = '[' + host + ']';
    if (url.port() != -1) host += ':' + QByteArray::number(url.port());
    QByteArray out = request.method + ' ' + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
    for (const auto& [name, value] : request.headers) out += name + ": " + value + "\r\n";
    if (request.body) out += "Content-Length: " + QByteArray::number(request.body->size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    if (request.body) out += *request.body;
    return out;
}

// Wakes the exchange when anything happens on its socket. The exchange looks
// at the socket's state before it waits, so an event is never missed.
class SocketEvents : public QObject {
    Q_OBJECT
public:
    explicit SocketEvents(QTcpSocket& socket) {
        connect(&socket, &QTcpSocket::connected, this, &SocketEvents::happened);
        connect(&socket, &QTcpSocket::readyRead, this, &SocketEvents::happened);
        connect(&socket, &QTcpSocket::disconnected, this, &SocketEvents::happened);
        connect(&socket, &QTcpSocket::errorOccurred, this, &SocketEvents::happened);
        if (auto* tls = qobject_cast<QSslSocket*>(&socket)) connect(tls, &QSslSocket::encrypted, this, &SocketEvents::happened);
    }
    // Ends at the next event on the socket, or after `limit`.
    QCoro::Task<> next(std::chrono::milliseconds limit) {
        auto waking = qCoro(this, &SocketEvents::happened, limit);
        co_await waking;
    }

signals:
    void happened();
};

QCoro::Task<HttpExchange> exchangeOnce(HttpRequest request, std::chrono::milliseconds limit) {
    HttpExchange out;
    const Clock::time_point deadline = Clock::now() + limit;
    const QString scheme = request.url.scheme().toLower();
    if (!request.url.isValid() || request.url.host().isEmpty() || (scheme != "http" && scheme != "https")) {
        out.error = QStringLiteral("Ungültige Adresse: ") + request.url.toString(QUrl::RemoveUserInfo);
        co_return out;
    }
    const bool tls = scheme == QLatin1String("https");
    const std::unique_ptr<QTcpSocket> socket = tls ? std::make_unique<QSslSocket>() : std::make_unique<QTcpSocket>();
    SocketEvents events(*socket);
    const auto port = static_cast<quint16>(request.url.port(tls ? 443 : 80));
    if (tls) static_cast<QSslSocket*>(socket.get())->connectToHostEncrypted(request.url.host(), port);
    else socket->connectToHost(request.url.host(), port);

    auto ready = [&] { return tls ? static_cast<QSslSocket*>(socket.get())->isEncrypted()
                                  : socket->state() == QAbstractSocket::ConnectedState; };
    while (!ready() && socket->state() != QAbstractSocket::UnconnectedState && timeLeft(deadline).count() > 0) {
        auto waiting = events.next(timeLeft(deadline));
        co_await waiting;
    }
    if (!ready()) {
        out.error = socket->state() == QAbstractSocket::UnconnectedState
                        ? socketFailureText(socket->error(), socket->errorString())
                        : QString();
        if (out.error.isEmpty()) out.error = QStringLiteral("Zeitüberschreitung beim Verbinden nach ") + limitText(limit);
        co_return out;
    }

    socket->write(requestBytes(request));
    AnswerReader reader;
    bool complete = false;
    while (!complete) {
        complete = reader.feed(socket->readAll());
        if (complete) break;
        if (socket->state() == QAbstractSocket::UnconnectedState && socket->bytesAvailable() == 0) {
            reader.closed();
            complete = true;
            break;
        }
        if (timeLeft(deadline).count() == 0) {
            out.error = QStringLiteral("Zeitüberschreitung: keine vollständige Antwort innerhalb von ") + limitText(limit);
            co_return out;
        }
        auto waiting = events.next(timeLeft(deadline));
        co_await waiting;
    }
    out.status = reader.status();
    out.contentType = reader.contentType();
    out.body = reader.body();
    co_return out;
}

}  // namespace

QCoro::Task<HttpExchange> exchangeHttp(HttpRequest request, std::chrono::milliseconds limit) {
    QString failure;
    try {
        auto exchanging = exchangeOnce(std::move(request), limit);
        HttpExchange out = co_await exchanging;
        co_return out;
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }
    HttpExchange failed;
    failed.error = failure;
    co_return failed;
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

#include "http_exchange.moc"
