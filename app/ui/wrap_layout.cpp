/*
 * Lays items out from left to right and starts a new row where the next one would cross the right
 * edge. A single routine, arrange, does the walk: heightForWidth runs it as a dry run and
 * setGeometry runs it to move the items, so the promised height and the real positions come from
 * the same arithmetic. Empty items, such as hidden widgets, take neither space nor gap.
 */
#include "ui/wrap_layout.h"

#include <QWidget>

#include <algorithm>

namespace orvane::app::ui {

WrapLayout::WrapLayout(QWidget* parent, int spacing) : QLayout(parent), gap_(spacing) {}

// takeAt returns null once the list is empty, which ends the loop. The layout owns its items and
// has to delete them itself.
WrapLayout::~WrapLayout() {
    while (QLayoutItem* item = takeAt(0)) delete item;
}

void WrapLayout::addItem(QLayoutItem* item) { items_.append(item); }

QLayoutItem* WrapLayout::itemAt(int index) const {
    // Qt walks a layout by raising the index until it gets null, so an index past the end is a
    // normal call.
    return index >= 0 && index < items_.size() ? items_.at(index) : nullptr;
}

QLayoutItem* WrapLayout::takeAt(int index) {
    return index >= 0 && index < items_.size() ? items_.takeAt(index) : nullptr;
}

int WrapLayout::heightForWidth(int width) const { return arrange(QRect(0, 0, width, 0), false); }

QSize WrapLayout::minimumSize() const {
    // As narrow as the widest item: everything else can go below it.
    QSize least;
    for (const QLayoutItem* item : items_) {
        if (!item->isEmpty()) least = least.expandedTo(item->minimumSize());
    }
    const QMargins m = contentsMargins();
    return least + QSize(m.left() + m.right(), m.top() + m.bottom());
}

QSize WrapLayout::sizeHint() const {
    // All items in one row.
    int width = 0;
    int height = 0;
    for (const QLayoutItem* item : items_) {
        if (item->isEmpty()) continue;
        const QSize hint = item->sizeHint().expandedTo(item->minimumSize());
        // The gap is added only from the second visible item on: three items of 100 with a gap of
        // 12 give 324.
        width += (width > 0 ? gap_ : 0) + hint.width();
        height = std::max(height, hint.height());
    }
    const QMargins m = contentsMargins();
    return QSize(width + m.left() + m.right(), height + m.top() + m.bottom());
}

void WrapLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

int WrapLayout::arrange(const QRect& rect, bool apply) const {
    const QRect area = rect.marginsRemoved(contentsMargins());
    int x = area.x();
    int y = area.y();
    int rowHeight = 0;
    for (QLayoutItem* item : items_) {
        if (item->isEmpty()) continue;
        const QSize least = item->minimumSize();
        const QSize hint = item->sizeHint().expandedTo(least);
        // In a row of 300, a hint of 400 shrinks to 300, but a minimum of 350 wins and sticks out.
        const int width = std::max(least.width(), std::min(hint.width(), area.width()));
        // The first item of a row never wraps, however wide, as that would only leave an empty row
        // above it. With width 300 and gap 12, items of 140, 140 and 100 start at 0, 152 and then
        // 304, so the third wraps.
        if (x > area.x() && x + width > area.x() + area.width()) {
            x = area.x();
            y += rowHeight + gap_;
            rowHeight = 0;
        }
        const int height = std::max(least.height(), item->hasHeightForWidth() ? item->heightForWidth(width) : hint.height());
        if (apply) item->setGeometry(QRect(x, y, width, height));
        x += width + gap_;
        rowHeight = std::max(rowHeight, height);
    }
    const QMargins m = contentsMargins();
    // y already contains the top margin, so only the bottom one is added.
    return y + rowHeight - rect.y() + m.bottom();
}

}  // namespace orvane::app::ui
