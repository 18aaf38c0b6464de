#include "core/shell/log_console.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QMetaObject>
#include <QMutexLocker>
#include <QThread>

#include <cstdio>

namespace orvane::app {

LogConsole& LogConsole::instance() {
    static LogConsole* console = new LogConsole();  // lives as long as the process
    return *console;
}

QStringList LogConsole::lines() const {
    QMutexLocker lock(&mutex_);
    return lines_;
}

QString LogConsole::timePrefix() {
    return QStringLiteral("[") + QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) +
           QStringLiteral("] ");
}

void LogConsole::print(const QString& message) {
    {
        QMutexLocker lock(&mutex_);
        QStringList next = lines_;  // a new list; readers keep the old one
        next.append(timePrefix() + message);
        while (next.size() > kMaxLines) next.removeFirst();
        lines_ = std::move(next);
    }
    // One write per message, line feed included, so that prints from several
    // threads never interleave inside a line. A failed write is ignored: the
    // line is in the console anyway.
    QByteArray utf8 = message.toUtf8();
    utf8.append('\n');
    if (std::fwrite(utf8.constData(), 1, static_cast<size_t>(utf8.size()), stdout) == static_cast<size_t>(utf8.size())) {
        std::fflush(stdout);
    }
    announce();
}

void LogConsole::announce() {
    QCoreApplication* application = QCoreApplication::instance();
    if (application == nullptr || QThread::currentThread() == application->thread()) {
        emit changed(lines());
        return;
    }
    // Listeners are widgets on the application's thread; the list they get is
    // read when the announcement runs there.
    QMetaObject::invokeMethod(application, [this] { emit changed(lines()); }, Qt::QueuedConnection);
}

void LogConsole::clear() {
    {
        QMutexLocker lock(&mutex_);
        lines_ = QStringList();
    }
    announce();
}

void customPrint(const QString& message) { LogConsole::instance().print(message); }

}  // namespace orvane::app
