#include "ui/page_scroll_area.h"

#include <QApplication>
#include <QEvent>

namespace orvane::app::ui {

PageScrollArea::PageScrollArea(QWidget* parent) : QScrollArea(parent) {}

bool PageScrollArea::focusNextPrevChild(bool next) {
    QWidget* leaving = QApplication::focusWidget();
    // Qt asks for the next control when the focused one is disabled: that
    // is no Tab of the user's.
    if (leaving && !leaving->isEnabled() && widget() && widget()->isAncestorOf(leaving)) {
        if (parked_) parked_->removeEventFilter(this);
        parked_ = leaving;
        leaving->installEventFilter(this);
        setFocus(Qt::OtherFocusReason);
        return true;
    }
    return QScrollArea::focusNextPrevChild(next);
}

bool PageScrollArea::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parked_ && event->type() == QEvent::EnabledChange && parked_->isEnabled()) {
        QWidget* back = parked_;
        parked_ = nullptr;
        back->removeEventFilter(this);
        // Only while the focus still waits here: a click elsewhere meanwhile wins.
        if (hasFocus() && back->isVisible()) back->setFocus(Qt::OtherFocusReason);
    }
    return QScrollArea::eventFilter(watched, event);
}

}  // namespace orvane::app::ui
