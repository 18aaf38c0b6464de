#include "core/shell/dialog_outcome.h"

#include <QDialog>

#include <QCoro/QCoroSignal>

#include <utility>

namespace orvane::app {

DialogOutcome::DialogOutcome(QDialog* dialog, std::function<void(int result)> onFinished) {
    connect(dialog, &QDialog::finished, this, [this, onFinished = std::move(onFinished)](int r) {
        if (result_) return;
        if (onFinished) onFinished(r);
        result_ = r;
        emit ended(r);
    });
    connect(dialog, &QObject::destroyed, this, [this] {
        if (result_) return;
        result_ = QDialog::Rejected;
        emit ended(QDialog::Rejected);
    });
}

QCoro::Task<int> DialogOutcome::result() {
    if (!result_) {
        auto ending = qCoro(this, &DialogOutcome::ended);
        co_await ending;
    }
    co_return *result_;
}

}  // namespace orvane::app
