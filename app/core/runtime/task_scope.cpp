#include "core/runtime/task_scope.h"

#include <QCoro/QCoroSignal>
#include <QPointer>

#include <exception>

#include "core/shell/guarded_zone.h"
#include "core/shell/log_console.h"

namespace orvane::app {

TaskScope::TaskScope(QObject* parent) : QObject(parent) {}

TaskScope::~TaskScope() {
    if (active_ > 0) {
        customPrint(QStringLiteral("[WARNUNG] %1 Hintergrundaufgabe(n) liefen beim Beenden noch.").arg(active_));
    }
}

void TaskScope::spawn(QCoro::Task<> task) {
    ++active_;
    // The tracker starts at once and frees itself when it ends; the count keeps it in view.
    (void)track(std::move(task), this);
}

QCoro::Task<> TaskScope::track(QCoro::Task<> task, TaskScope* scope) {
    QPointer<TaskScope> owner(scope);
    std::exception_ptr failure;
    try {
        co_await task;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) reportUncaughtError(failure);
    if (owner) owner->finished();
}

void TaskScope::finished() {
    if (--active_ == 0) emit idle();
}

QCoro::Task<> TaskScope::join() {
    QPointer<TaskScope> self(this);
    while (self && self->active_ > 0) {
        auto idling = qCoro(this, &TaskScope::idle);
        co_await idling;
    }
}

}  // namespace orvane::app
