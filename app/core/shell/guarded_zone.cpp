#include "core/shell/guarded_zone.h"

#include <QtGlobal>

#include <atomic>
#include <cstdlib>

#include "core/shell/log_console.h"

namespace orvane::app {
namespace {

void messageToConsole(QtMsgType, const QMessageLogContext&, const QString& message) { customPrint(message); }

std::terminate_handler previousTerminate = nullptr;

[[noreturn]] void terminateWithReport() {
    if (std::exception_ptr error = std::current_exception()) {
        try {
            reportUncaughtError(error);
        } catch (...) {  // the report must not start another termination
        }
    }
    if (previousTerminate) previousTerminate();
    std::abort();
}

QCoro::Task<> awaitReporting(QCoro::Task<> task) {
    try {
        co_await task;
    } catch (...) {
        reportUncaughtError(std::current_exception());
    }
}

}  // namespace

QString errorText(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("Unbekannter Fehler");
    }
}

void reportUncaughtError(const QString& text) { customPrint(QStringLiteral("UNCAUGHT ERROR: ") + text); }

void reportUncaughtError(std::exception_ptr error) { reportUncaughtError(errorText(error)); }

void installGuardedZone() {
    static std::atomic_bool installed{false};
    if (installed.exchange(true)) return;
    qInstallMessageHandler(messageToConsole);
    previousTerminate = std::set_terminate(terminateWithReport);
}

void spawnGuarded(QCoro::Task<> task) {
    // The wrapper starts at once and destroys itself when it ends.
    (void)awaitReporting(std::move(task));
}

GuardedApplication::GuardedApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool GuardedApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        reportUncaughtError(std::current_exception());
        return false;
    }
}

}  // namespace orvane::app
