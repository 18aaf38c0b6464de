#pragma once
// A short message shown at the bottom of a window for a few seconds, over
// whatever the window shows (the desktop's counterpart of a snack bar).
#include <QColor>
#include <QPoint>
#include <QSize>
#include <QString>

class QLabel;
class QWidget;

namespace orvane::app {

// Shows `text` on `host`'s window for `milliseconds`, in `background`.
// Returns the label (object name "transientNotice"), which deletes itself;
// null when `host` is null.
QLabel* showTransientNotice(QWidget* host, const QString& text, const QColor& background, int milliseconds);

// Makes `caption` name `field` to notices, which then keep clear of both:
// the field's accessible name becomes the caption's text, and the caption
// still shows that text as written (with a buddy, QLabel reads "&" as the
// mark of a shortcut).
void nameFieldForNotices(QLabel* caption, QWidget* field);
// Marks `bar`, a row of buttons at the bottom of a window (or one button of
// it): while it is shown, notices of its window sit above it, never over it.
void keepNoticesAbove(QWidget* bar);
// Where a notice of `size` goes in `window`: centred, 16 px above the bottom
// edge or 8 px above the highest shown bar marked by keepNoticesAbove. A
// notice that names a field by its caption (nameFieldForNotices) never
// covers that field: it stands above it, or below it when there
// is no room above.
QPoint noticePosition(const QWidget* window, QSize size, const QString& text = {});

// The colours the screens use: confirmation, refusal of a guarded action.
QColor noticeGreen();
QColor noticeOrange();

}  // namespace orvane::app
