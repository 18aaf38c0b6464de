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
    if (!atEnd) {
        bar->setValue(remembered);
        return;
    }
    bar->setValue(bar->maximum());
    // Again after the frame, when the layout may have grown the range: only a
    // view still shown, not moved meanwhile and not being dragged. The range
    // right after the new text may still be short, so a reader's move is told
    // by the value having changed, not by where it stands.
    const int followed = bar->value();
    QPointer<QPlainTextEdit> guarded(view);
    QTimer::singleShot(0, view, [guarded, followed] {
        if (!guarded || !guarded->isVisible()) return;
        QScrollBar* b = guarded->verticalScrollBar();
        if (b->value() != followed || b->isSliderDown()) return;
        b->setValue(b->maximum());
    });
}

}  // namespace orvane::app::ui
