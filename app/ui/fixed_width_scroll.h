#pragma once
// The body of a dialog whose texts may run long: a column of fixed width in
// a frameless scroll area that scrolls only up and down, so that the texts
// wrap at the column's width and scroll instead of widening the dialog.
class QScrollArea;
class QWidget;

namespace orvane::app::ui {

// Fixes `content` at `width` pixels and puts it in a new scroll area of
// `parent`, wide enough for the column and a vertical scroll bar.
QScrollArea* fixedWidthScroll(QWidget* content, int width, QWidget* parent);

}  // namespace orvane::app::ui
