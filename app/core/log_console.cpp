#include "core/log_console.h"

#include <QDateTime>
#include <QMutexLocker>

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
    QStringList snapshot;
    {
        QMutexLocker lock(&mutex_);
        QStringList next = lines_;  // a new list; readers keep the old one
        next.append(timePrefix() + message);
        while (next.size() > kMaxLines) next.removeFirst();
        lines_ = next;
        snapshot = lines_;
    }
    const QByteArray utf8 = message.toUtf8();
    // A failed console write is ignored: the line is in the console anyway.
    if (std::fwrite(utf8.constData(), 1, static_cast<size_t>(utf8.size()), stdout) == static_cast<size_t>(utf8.size())) {
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    emit changed(snapshot);
}

void LogConsole::clear() {
    {
        QMutexLocker lock(&mutex_);
        lines_ = QStringList();
    }
    emit changed(QStringList());
}

void customPrint(const QString& message) { LogConsole::instance().print(message); }

}  // namespace orvane::app
