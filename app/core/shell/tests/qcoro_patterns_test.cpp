// The coroutine forms the app uses, proven on GCC 12 with QCoro 0.8.
//
// Safe:
//  - Free functions and member functions returning QCoro::Task<T> whose
//    parameters are taken BY VALUE (they are copied into the coroutine frame).
//  - co_await on a QNetworkReply*, on qCoro(process).start()/waitForFinished(),
//    on QCoro::sleepFor()/a started QTimer, on a QFuture (QtConcurrent::run).
//  - Awaiting a Task returned by a call in the same expression
//    (`int v = co_await compute(2);`).
//  - Starting a coroutine from a slot or a lambda without awaiting it: hand
//    its Task to the owner's TaskScope (core/runtime/task_scope.h), which
//    reports its error and lets the owner await it before it goes; the
//    start-up, which nobody owns, uses spawnGuarded().
//  - A member coroutine called from a slot: the object must outlive the
//    coroutine (hold a QPointer and check it after each co_await when the
//    object can go away in between).
//
// Avoid:
//  - Coroutine LAMBDAS WITH CAPTURES that are called on a temporary lambda
//    (`[x]() -> Task<> {...}()`): the captures live in the lambda object, not
//    in the frame, and dangle after the first suspension. Pass the values as
//    parameters of the lambda instead, or keep the lambda object alive for
//    the whole run (as a std::function member the caller owns).
//  - Reference parameters (const QString&) of coroutines called with
//    temporaries: the temporary dies at the first suspension.
//  - Braced initializer lists inside a co_await expression
//    (`co_await p.start(prog, {arg})`): GCC 12 rejects them ("array used as
//    initializer"). Build the list in a local first. A braced temporary
//    awaiter (`co_await Awaiter{state}`) compiles but crashes when resumed:
//    name it in a local too.
//  - co_await inside a catch handler: the language forbids it; remember the
//    error in the handler and await after it.
//  - A Task that nobody awaits and nobody hands to a TaskScope or
//    spawnGuarded(): its exception is dropped silently.
//  - co_await inside a try block inside a loop body: GCC 12 destroys the
//    body's locals twice. Move the loop body into a coroutine of its own.
//  - Awaiting a QObject's signal (qCoro(obj, &signal)) when the object may be
//    destroyed first: the waiting coroutine is never resumed.
//  - co_return of an lvalue that outlives the coroutine (a member, `s->x`):
//    QCoro 0.8 takes it by a forwarding reference and moves from it, so the
//    next reader finds it empty. Copy it into a local and co_return that.
//  - QCoro::waitFor() on a task that throws: it never returns. Tests that
//    expect an error run the task with testsupport::runTask.
#include <gtest/gtest.h>

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroNetworkReply>
#include <QCoro/QCoroProcess>
#include <QCoro/QCoroTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QtConcurrent>

#include <chrono>
#include <optional>
#include <stdexcept>

#include "core/shell/guarded_zone.h"
#include "core/shell/log_console.h"

using namespace std::chrono_literals;

namespace {

// Runs a task to its end on the event loop and hands back its value.
template <typename T>
std::optional<T> runToEnd(QCoro::Task<T> task, int timeoutMs = 5000) {
    std::optional<T> result;
    bool done = false;
    auto waiter = [](QCoro::Task<T> t, std::optional<T>& out, bool& finished) -> QCoro::Task<> {
        out = co_await t;
        finished = true;
    }(std::move(task), result, done);
    EXPECT_TRUE(QTest::qWaitFor([&] { return done; }, timeoutMs));
    return result;
}

// A loopback HTTP peer that answers every request with one fixed body.
class TinyHttpServer : public QObject {
public:
    explicit TinyHttpServer(QByteArray body) : body_(std::move(body)) {
        QObject::connect(&server_, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = server_.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    request_ += socket->readAll();
                    if (!request_.contains("\r\n\r\n")) return;
                    socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: " +
                                  QByteArray::number(body_.size()) + "\r\n\r\n" + body_);
                    socket->disconnectFromHost();
                });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
        EXPECT_TRUE(server_.listen(QHostAddress::LocalHost, 0));
    }
    QUrl url(const QString& path) const {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(server_.serverPort()).arg(path));
    }
    const QByteArray& request() const { return request_; }

private:
    QTcpServer server_;
    QByteArray body_;
    QByteArray request_;
};

QCoro::Task<QByteArray> fetch(QNetworkAccessManager& manager, QUrl url) {
    QNetworkReply* reply = co_await manager.get(QNetworkRequest(url));
    reply->deleteLater();
    if (reply->error() != QNetworkReply::NoError) throw std::runtime_error(reply->errorString().toStdString());
    co_return reply->readAll();
}

QCoro::Task<QString> runEcho(QString text) {
    QProcess process;
    auto coro = qCoro(process);
    const QStringList arguments{text};  // a braced list inside co_await breaks GCC 12
    const bool started = co_await coro.start(QStringLiteral("/bin/echo"), arguments);
    if (!started) throw std::runtime_error("echo startet nicht");
    co_await coro.waitForFinished();
    co_return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

class Worker : public QObject {
public:
    int value = 0;
    QCoro::Task<int> compute(int factor) {  // member coroutine, parameter by value
        co_await QCoro::sleepFor(5ms);
        value = factor * 21;
        co_return value;
    }
};

TEST(QCoroPatterns, NetworkReplyFromLoopbackServer) {
    TinyHttpServer server("hallo");
    QNetworkAccessManager manager;
    const auto body = runToEnd(fetch(manager, server.url(QStringLiteral("/health"))));
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(*body, QByteArray("hallo"));
    EXPECT_TRUE(server.request().startsWith("GET /health HTTP/1.1"));
}

TEST(QCoroPatterns, ProcessTimerAndFuture) {
    EXPECT_EQ(runToEnd(runEcho(QStringLiteral("Grüße"))).value_or(QString()), QStringLiteral("Grüße"));

    const auto slept = runToEnd([]() -> QCoro::Task<qint64> {
        QElapsedTimer clock;
        clock.start();
        co_await QCoro::sleepFor(20ms);
        QTimer timer;  // the same with a timer of our own
        timer.setSingleShot(true);
        timer.start(10ms);
        co_await timer;
        co_return clock.elapsed();
    }());
    EXPECT_GE(slept.value_or(0), 25);

    QThread* uiThread = QThread::currentThread();
    const auto fromFuture = runToEnd([](QThread* ui) -> QCoro::Task<bool> {
        const QThread* worker = co_await QtConcurrent::run([] { return QThread::currentThread(); });
        // The work ran elsewhere; the coroutine goes on on the UI thread.
        co_return worker != ui && QThread::currentThread() == ui;
    }(uiThread));
    EXPECT_TRUE(fromFuture.value_or(false));
}

TEST(QCoroPatterns, MemberCoroutineStartedFromASlotAndAwaitedChains) {
    Worker worker;
    QTimer trigger;
    trigger.setSingleShot(true);
    QObject::connect(&trigger, &QTimer::timeout, &worker, [&worker] {
        // A slot cannot await: the Task goes to spawnGuarded.
        QPointer<Worker> guard(&worker);
        orvane::app::spawnGuarded([](QPointer<Worker> w) -> QCoro::Task<> {
            if (!w) co_return;
            const int first = co_await w->compute(1);
            if (!w) co_return;  // the object may be gone after a wait
            co_await w->compute(first + 1);
        }(guard));
    });
    trigger.start(0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return worker.value == 22 * 21; }, 2000));
}

TEST(QCoroPatterns, ErrorsCrossAwaitsAndUnawaitedErrorsAreReported) {
    orvane::app::logNotifier().clear();
    const auto caught = runToEnd([]() -> QCoro::Task<QString> {
        try {
            QNetworkAccessManager manager;
            // A port nobody listens on: a closed server of our own.
            QTcpServer closed;
            closed.listen(QHostAddress::LocalHost, 0);
            const quint16 port = closed.serverPort();
            closed.close();
            co_await fetch(manager, QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(port)));
        } catch (const std::runtime_error&) {
            co_return QStringLiteral("gefangen");
        }
        co_return QStringLiteral("nicht gefangen");
    }());
    EXPECT_EQ(caught.value_or(QString()), QStringLiteral("gefangen"));

    orvane::app::spawnGuarded([](int code) -> QCoro::Task<> {
        co_await QCoro::sleepFor(5ms);
        throw std::runtime_error("Fehler " + std::to_string(code));
    }(7));
    ASSERT_TRUE(QTest::qWaitFor([] { return !orvane::app::logNotifier().lines().isEmpty(); }, 2000));
    EXPECT_EQ(orvane::app::logNotifier().lines().last().mid(22), QStringLiteral("UNCAUGHT ERROR: Fehler 7"));
}

}  // namespace
