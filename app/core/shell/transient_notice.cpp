#include "core/shell/transient_notice.h"

#include <QEvent>
#include <QLabel>
#include <QTimer>
#include <QWidget>

namespace orvane::app {
namespace {

// Keeps the notice at the bottom centre while the window changes its size.
class NoticeLabel final : public QLabel {
public:
    NoticeLabel(const QString& text, QWidget* window) : QLabel(text, window) { window->installEventFilter(this); }

    void place() {
        QWidget* window = parentWidget();
        adjustSize();
        const int width = qMin(window->width() - 24, qMax(sizeHint().width(), 240));
        resize(width, sizeHint().height());
        move((window->width() - width) / 2, window->height() - height() - 16);
        raise();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == parentWidget() && event->type() == QEvent::Resize) place();
        return QLabel::eventFilter(watched, event);
    }
};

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

QColor noticeGreen() { return QColor(0x2e, 0x7d, 0x32); }
QColor noticeOrange() { return QColor(0xef, 0x6c, 0x00); }

}  // namespace orvane::app
