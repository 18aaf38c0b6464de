#include "core/shell/single_instance.h"

#include <QCoro/QCoroLocalSocket>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QTimer>
#include <QWidget>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "core/runtime/executors.h"
#include "core/shell/log_console.h"
#include "core/shell/platform.h"

namespace orvane::app {
namespace {

// What a later start sends; anything else is ignored.
constexpr char kRaiseRequest[] = "raise\n";

struct LockResult {
    int fd = -1;        // held lock (>= 0), or none
    bool taken = false; // another process holds it
    QString error;
};

// Opens the lock file (owner-only, never a link, not inherited by children:
// a backend the app starts must not keep the lock after the app is gone)
// and tries the lock without waiting. Blocking: for executor threads.
LockResult takeLock(const QString& file) {
    LockResult out;
    QDir().mkpath(QFileInfo(file).absolutePath());
    const int fd = ::open(QFile::encodeName(file).constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        out.error = QString::fromLocal8Bit(std::strerror(errno));
        return out;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int why = errno;
        ::close(fd);
        if (why == EWOULDBLOCK) out.taken = true;
        else out.error = QString::fromLocal8Bit(std::strerror(why));
        return out;
    }
    out.fd = fd;
    return out;
}

}  // namespace

SingleInstance::SingleInstance(QString folder, QObject* parent) : QObject(parent) {
    if (folder.isEmpty()) folder = platform::runtimeFolder();
    lockFile_ = QDir(folder).filePath(QStringLiteral("orvane.lock"));
    socketName_ = QDir(folder).filePath(QStringLiteral("orvane-instance"));
}

SingleInstance::~SingleInstance() {
    if (server_) server_->close();
    // The kernel ends the lock with the descriptor.
    if (lockFd_ >= 0) ::close(lockFd_);
}

QCoro::Task<SingleInstance::Claim> SingleInstance::claim(std::function<void()> raise) {
    QPointer<SingleInstance> self(this);
    const QString file = lockFile_;
    auto locking = appFiles().call([file] { return takeLock(file); });
    const std::optional<LockResult> result = co_await locking;
    if (!self) co_return Claim::Unavailable;
    if (!result || (!result->taken && result->fd < 0)) {
        customPrint(QStringLiteral("[Start] Sperrdatei %1 nicht verfügbar (%2): ein zweiter Start für diesen Benutzer "
                                   "wird nicht erkannt.")
                        .arg(lockFile_, result ? result->error : QStringLiteral("Ordner antwortet nicht")));
        co_return Claim::Unavailable;
    }
    if (result->taken) {
        customPrint(QStringLiteral("[Start] Orvane läuft bereits für diesen Benutzer: zweiter Start abgelehnt."));
        auto asking = askRunningCopy();
        co_await asking;
        co_return Claim::Running;
    }
    lockFd_ = result->fd;
    raise_ = std::move(raise);
    // A socket left by a copy that was killed: the lock says it is stale.
    QLocalServer::removeServer(socketName_);
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    connect(server_, &QLocalServer::newConnection, this, &SingleInstance::acceptRequests);
    if (!server_->listen(socketName_)) {
        // The lock alone still keeps a second copy out; it only cannot raise this window.
        customPrint(QStringLiteral("[Start] Fenster-Anfrage nicht möglich: ") + server_->errorString());
    }
    co_return Claim::Won;
}

QCoro::Task<> SingleInstance::askRunningCopy() {
    QLocalSocket socket;
    auto coro = qCoro(socket);
    auto connecting = coro.connectToServer(socketName_, QIODevice::ReadWrite, kRequestLimit);
    const bool connected = co_await connecting;
    if (!connected) co_return;
    socket.write(kRaiseRequest);
    auto writing = coro.waitForBytesWritten(kRequestLimit);
    co_await writing;
    socket.disconnectFromServer();
}

void SingleInstance::acceptRequests() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        socket->setParent(this);
        // A request is a few bytes; a peer that sends more or takes longer is dropped.
        QTimer::singleShot(kRequestLimit, socket, [socket] { socket->abort(); });
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            const QByteArray line = socket->read(sizeof kRaiseRequest);
            socket->abort();
            if (line == kRaiseRequest && raise_) raise_();
        });
    }
}

void bringWindowForward(QWidget* window) {
    if (!window) return;
    window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window->show();
    window->raise();
    window->activateWindow();
}

}  // namespace orvane::app
