#include "ui/fixed_width_scroll.h"

#include <QScrollArea>

namespace orvane::app::ui {

QScrollArea* fixedWidthScroll(QWidget* content, int width, QWidget* parent) {
    content->setFixedWidth(width);
    auto* scroll = new QScrollArea(parent);
    scroll->setWidget(content);
    // The column keeps its width; the dialog resizes it to its text where the text changes.
    scroll->setWidgetResizable(false);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setMinimumWidth(width + 20);
    return scroll;
}

}  // namespace orvane::app::ui
