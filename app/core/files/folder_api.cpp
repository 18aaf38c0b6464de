#include "core/files/folder_api.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <memory>
#include <utility>

#include "core/files/folder_structure.h"
#include "core/shell/log_console.h"

namespace orvane::app {
namespace {

QByteArray response(int status, const QByteArray& reason, const QByteArray& contentType, const QByteArray& body) {
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason + "\r\n";
    out += "Content-Type: " + contentType + "\r\n";
    out += "Access-Control-Allow-Origin: *\r\n";
    out += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    out += body;
    return out;
}

QByteArray notFound() { return response(404, "Not Found", "text/plain; charset=utf-8", "Not Found"); }

// Method and path (without the query) of a request head; empty when malformed.
std::pair<QByteArray, QByteArray> requestLine(const QByteArray& head) {
    const qsizetype lineEnd = head.indexOf("\r\n");
    const QByteArray line = lineEnd < 0 ? head : head.left(lineEnd);
    const QList<QByteArray> parts = line.split(' ');
    if (parts.size() != 3 || !parts[2].startsWith("HTTP/")) return {};
    QByteArray path = parts[1];
    const qsizetype query = path.indexOf('?');
    if (query >= 0) path.truncate(query);
    return {parts[0], path};
}

}  // namespace

DexmoraApiService::DexmoraApiService(std::uint16_t port, QObject* parent) : QObject(parent), port_(port) {}

DexmoraApiService::~DexmoraApiService() { stop(); }

DexmoraApiService& DexmoraApiService::instance() {
    static DexmoraApiService* service = new DexmoraApiService();  // lives as long as the process
    return *service;
}

bool DexmoraApiService::isRunning() const { return server_ != nullptr; }

std::uint16_t DexmoraApiService::port() const { return server_ ? server_->serverPort() : port_; }

QCoro::Task<> DexmoraApiService::start() {
    if (server_) co_return;
    auto* server = new QTcpServer(this);
    const QHostAddress address = loopbackOnly_ ? QHostAddress(QHostAddress::LocalHost) : QHostAddress(QHostAddress::AnyIPv4);
    if (!server->listen(address, port_)) {
        customPrint(QStringLiteral("[API] Fehler beim Starten des REST-API-Servers: ") + server->errorString());
        delete server;
        co_return;
    }
    server_ = server;
    connect(server_, &QTcpServer::newConnection, this, &DexmoraApiService::acceptPending);
    customPrint(QStringLiteral("[API] Dexmora REST-API Server läuft auf Port ") + QString::number(server_->serverPort()));
}

void DexmoraApiService::stop() {
    if (!server_) return;
    QTcpServer* server = server_;
    server_ = nullptr;
    server->close();
    // Open connections are the server's children: dropped with it.
    for (QTcpSocket* socket : server->findChildren<QTcpSocket*>()) socket->abort();
    server->deleteLater();
}

void DexmoraApiService::acceptPending() {
    while (server_ && server_->hasPendingConnections()) {
        QTcpSocket* socket = server_->nextPendingConnection();
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        // The head is collected by plain slots: a coroutine awaiting the
        // socket's signals would never resume once stop() drops the socket.
        auto* deadline = new QTimer(socket);
        deadline->setSingleShot(true);
        connect(deadline, &QTimer::timeout, socket, &QTcpSocket::abort);
        deadline->start(kHeadDeadline);
        auto head = std::make_shared<QByteArray>();
        const auto onData = [this, socket, deadline, head] {
            head->append(socket->readAll());
            const qsizetype end = head->indexOf("\r\n\r\n");
            if (end < 0) {
                if (head->size() > kMaxHeadBytes) socket->abort();
                return;
            }
            deadline->stop();
            socket->disconnect(this);
            const auto [method, path] = requestLine(head->left(end));
            if (method == "GET" && path == "/api/folders") {
                tasks_.spawn(answerFolders(socket));
            } else {
                socket->write(notFound());
                socket->disconnectFromHost();
            }
        };
        connect(socket, &QTcpSocket::readyRead, this, onData);
        if (socket->bytesAvailable() > 0) onData();
    }
}

QCoro::Task<> DexmoraApiService::answerFolders(QPointer<QTcpSocket> socket) {
    const nlohmann::ordered_json payload = co_await DexmoraExportService::generateSyncPayload();
    if (!socket) co_return;  // stopped or gone meanwhile
    const std::string body = payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    socket->write(response(200, "OK", "application/json; charset=utf-8", QByteArray::fromStdString(body)));
    socket->disconnectFromHost();
}

}  // namespace orvane::app
