#pragma once
// A short message shown at the bottom of a window for a few seconds, over
// whatever the window shows (the desktop's counterpart of a snack bar).
#include <QColor>
#include <QString>

class QLabel;
class QWidget;

namespace orvane::app {

// Shows `text` on `host`'s window for `milliseconds`, in `background`.
// Returns the label (object name "transientNotice"), which deletes itself;
// null when `host` is null.
QLabel* showTransientNotice(QWidget* host, const QString& text, const QColor& background, int milliseconds);

// The colours the screens use: confirmation, refusal of a guarded action.
QColor noticeGreen();
QColor noticeOrange();

}  // namespace orvane::app
