#include "core/shell/transient_notice.h"

#include <QEvent>
#include <QLabel>
#include <QTimer>
#include <QWidget>

#include <algorithm>

namespace orvane::app {
namespace {

const char* const kKeepClearProperty = "orvaneNoticeKeepsClear";

// Keeps the notice at the bottom centre while the window changes its size.
class NoticeLabel final : public QLabel {
public:
    NoticeLabel(const QString& text, QWidget* window) : QLabel(text, window) { window->installEventFilter(this); }

    void place() {
        QWidget* window = parentWidget();
        adjustSize();
        const int width = qMin(window->width() - 24, qMax(sizeHint().width(), 240));
        resize(width, sizeHint().height());
        move(noticePosition(window, size(), text()));
        raise();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == parentWidget() && event->type() == QEvent::Resize) place();
        return QLabel::eventFilter(watched, event);
    }
};

// The part of `widget` shown on screen, in `window`'s coordinates.
QRect shownRect(const QWidget* window, const QWidget* widget) {
    const QRect shown = widget->visibleRegion().boundingRect();
    if (shown.isEmpty()) return {};
    return shown.translated(widget->mapTo(window, QPoint(0, 0)));
}

}  // namespace

QLabel* showTransientNotice(QWidget* host, const QString& text, const QColor& background, int milliseconds) {
    if (!host) return nullptr;
    QWidget* window = host->window();
    auto* label = new NoticeLabel(text, window);
    label->setObjectName(QStringLiteral("transientNotice"));
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignCenter);
    label->setStyleSheet(QStringLiteral("QLabel { background: %1; color: white; padding: 10px 16px; border-radius: 6px; }")
                             .arg(background.name()));
    label->place();
    label->show();
    QTimer::singleShot(milliseconds, label, &QObject::deleteLater);
    return label;
}

void nameFieldForNotices(QLabel* caption, QWidget* field) {
    const QString name = caption->text();
    field->setAccessibleName(name);
    caption->setText(QString(name).replace(QLatin1Char('&'), QStringLiteral("&&")));
    caption->setBuddy(field);
}

void keepNoticesAbove(QWidget* bar) {
    if (bar) bar->setProperty(kKeepClearProperty, true);
}

QPoint noticePosition(const QWidget* window, QSize size, const QString& text) {
    int bottom = window->height() - 16;
    for (const QWidget* bar : window->findChildren<QWidget*>()) {
        if (!bar->isVisible() || !bar->property(kKeepClearProperty).toBool()) continue;
        bottom = std::min(bottom, bar->mapTo(window, QPoint(0, 0)).y() - 8);
    }
    QPoint at((window->width() - size.width()) / 2, std::max(0, bottom - size.height()));
    if (text.isEmpty()) return at;
    for (const QLabel* caption : window->findChildren<QLabel*>()) {
        const QWidget* field = caption->buddy();
        if (!field || !caption->isVisible() || !field->isVisible()) continue;
        const QString name = field->accessibleName().trimmed();
        if (name.size() < 3 || !text.contains(name)) continue;
        // Only what is on screen: a field scrolled out of its page is not covered.
        const QRect keep = shownRect(window, caption).united(shownRect(window, field));
        if (keep.isEmpty() || !QRect(at, size).intersects(keep)) continue;
        const int above = keep.top() - 8 - size.height();
        at.setY(above >= 0 ? above : std::min(keep.bottom() + 9, std::max(0, window->height() - size.height())));
    }
    return at;
}

QColor noticeGreen() { return QColor(0x2e, 0x7d, 0x32); }
QColor noticeOrange() { return QColor(0xef, 0x6c, 0x00); }

}  // namespace orvane::app
