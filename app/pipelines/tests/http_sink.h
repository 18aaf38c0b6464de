#pragma once
// A loopback HTTP sink on the test's own event loop: it records every request
// (method, path, headers, body) and answers each with a fixed status.
#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QTcpServer>
#include <QTcpSocket>

#include <map>
#include <string>
#include <vector>

namespace orvane::app::test {

class HttpSink : public QObject {
public:
    struct Request {
        QByteArray method, path, body;
        std::map<QByteArray, QByteArray> headers;  // names in lower case
    };

    explicit HttpSink(int status = 200) : status_(status) {
        connect(&server_, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = server_.nextPendingConnection()) {
                socket->setParent(this);
                auto buffer = std::make_shared<QByteArray>();
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
                    buffer->append(socket->readAll());
                    serve(socket, *buffer);
                });
            }
        });
        server_.listen(QHostAddress(QHostAddress::LocalHost), 0);
    }
    quint16 port() const { return server_.serverPort(); }
    QString url(const QString& path) const {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(port()).arg(path);
    }
    const std::vector<Request>& requests() const { return requests_; }

private:
    void serve(QTcpSocket* socket, const QByteArray& data) {
        const qsizetype headEnd = data.indexOf("\r\n\r\n");
        if (headEnd < 0) return;
        const QList<QByteArray> lines = data.left(headEnd).split('\n');
        Request r;
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        r.method = first.value(0);
        r.path = first.value(1);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            if (colon > 0) r.headers[lines[i].left(colon).trimmed().toLower()] = lines[i].mid(colon + 1).trimmed();
        }
        const qsizetype length = r.headers.count("content-length") ? r.headers["content-length"].toLongLong() : 0;
        if (data.size() - headEnd - 4 < length) return;
        r.body = data.mid(headEnd + 4, length);
        requests_.push_back(r);
        socket->write("HTTP/1.1 " + QByteArray::number(status_) + " Status\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        socket->disconnectFromHost();
    }

    int status_;
    QTcpServer server_;
    std::vector<Request> requests_;
};

}  // namespace orvane::app::test
