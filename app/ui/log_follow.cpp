#include "ui/log_follow.h"

#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollBar>
#include <QTimer>

#include <algorithm>

namespace orvane::app::ui {

void LogFollower::show(QPlainTextEdit* view, const QString& text) {
    QScrollBar* bar = view->verticalScrollBar();
    // The plain-text view scrolls by lines: the distance is measured in pixels.
    const int linePixels = std::max(1, view->fontMetrics().lineSpacing());
    const int distance = std::max(0, bar->maximum() - bar->value()) * linePixels;
    const bool atEnd = !positioned_ || distance <= kEndDistancePixels;
    const int remembered = bar->value();
    positioned_ = true;
    view->setPlainText(text);
    const int followed = atEnd ? bar->maximum() : remembered;
    if (!atEnd) {
        bar->setValue(remembered);
        return;
    }
    bar->setValue(bar->maximum());
    // Again after the frame, when the layout may have grown the range: only a
    // view still shown, not scrolled up meanwhile and not being dragged.
    QPointer<QPlainTextEdit> guarded(view);
    QTimer::singleShot(0, view, [guarded, followed] {
        if (!guarded || !guarded->isVisible()) return;
        QScrollBar* b = guarded->verticalScrollBar();
        if (b->value() < followed || b->isSliderDown()) return;
        b->setValue(b->maximum());
    });
}

}  // namespace orvane::app::ui
