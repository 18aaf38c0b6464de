#pragma once
// The guarded zone the whole app runs in: every error that nobody catches
// ends up in the log console as "UNCAUGHT ERROR: " + its text, and Qt's own
// messages (qDebug, qWarning, ...) go through customPrint too.
//
// Three doors lead there:
//  - GuardedApplication::notify catches what escapes event handlers and
//    slots called from the event loop (queued connections, timers, sockets);
//  - spawnGuarded() starts a coroutine without awaiting it and reports its
//    error (an un-awaited QCoro::Task drops its exception silently);
//  - the terminate handler reports an error that escapes where nothing can
//    catch it (a thread body, a noexcept function) before the process ends.
#include <QApplication>
#include <QString>

#include <QCoro/QCoroTask>

#include <exception>

namespace orvane::app {

// "UNCAUGHT ERROR: " + the error's text into the log console.
void reportUncaughtError(const QString& text);
void reportUncaughtError(std::exception_ptr error);

// The text of an error: what() of a standard exception, else a fixed text.
QString errorText(std::exception_ptr error);

// Routes Qt's messages into customPrint and hooks std::terminate.
// Idempotent.
void installGuardedZone();

// Runs `task` to its end without anybody awaiting it; its error is reported.
void spawnGuarded(QCoro::Task<> task);

class GuardedApplication : public QApplication {
    Q_OBJECT
public:
    GuardedApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};

}  // namespace orvane::app
