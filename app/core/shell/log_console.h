#pragma once
// The app's in-memory log console. Every text the app prints goes through
// customPrint(): it becomes a time-stamped line here and is echoed, without
// the stamp, to standard output. The console keeps the newest 1000 lines and
// is never written to a file.
#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>

namespace orvane::app {

class LogConsole : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaxLines = 1000;

    static LogConsole& instance();

    // A snapshot, oldest line first. Lists are implicitly shared and replaced
    // as a whole on every new line, so a snapshot never changes under a reader.
    QStringList lines() const;

    // Adds "[yyyy-MM-dd HH:mm:ss] " + message and echoes the message.
    // Safe from any thread. A text with line breaks stays one entry.
    void print(const QString& message);

    // For tests: forget every line.
    void clear();

    // "[yyyy-MM-dd HH:mm:ss] " for the current local time.
    static QString timePrefix();

signals:
    // Always emitted on the application's thread, carrying the newest list at
    // the moment of emission: prints from worker threads are announced there
    // and a late announcement never rolls a listener back to an older list.
    void changed(const QStringList& lines);

private:
    LogConsole() = default;
    void announce();

    mutable QMutex mutex_;
    QStringList lines_;
};

// The one print of the app.
void customPrint(const QString& message);

// The listenable log value that the main screen's log view reads.
inline LogConsole& logNotifier() { return LogConsole::instance(); }

}  // namespace orvane::app
