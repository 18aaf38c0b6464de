#pragma once
// Awaiting a dialog that was opened with open(), without a nested event loop.
//
// A dialog's own signals are the wrong thing to await: a coroutine resumed
// from them runs later, from the event loop, and by then a dialog that
// deletes itself on close is gone (or goes first, and the resumption with
// it). DialogOutcome is owned by the awaiting coroutine instead: what the
// caller needs of the dialog is read by `onFinished` right inside the
// dialog's finished signal, while it still exists, and the coroutine resumes
// from the outcome's own signal. A dialog destroyed unanswered (its parent
// went away) ends as rejected. The caller deletes the dialog afterwards.
#include <QObject>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

class QDialog;

namespace orvane::app {

class DialogOutcome : public QObject {
    Q_OBJECT
public:
    explicit DialogOutcome(QDialog* dialog, std::function<void(int result)> onFinished = {});
    // The dialog's result code once it has ended.
    QCoro::Task<int> result();

signals:
    void ended(int result);

private:
    std::optional<int> result_;
};

}  // namespace orvane::app
