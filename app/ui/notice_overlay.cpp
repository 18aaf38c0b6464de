#include "ui/notice_overlay.h"

#include <QEvent>
#include <QLabel>
#include <QTimer>
#include <QWidget>

#include "core/shell/transient_notice.h"

namespace orvane::app::ui {
namespace {

const char* const kOverlayName = "appNotice";

// Keeps the label at the bottom centre while the window changes its size.
class NoticeOverlay final : public QLabel {
public:
    explicit NoticeOverlay(QWidget* window) : QLabel(window) {
        setObjectName(QString::fromLatin1(kOverlayName));
        setWordWrap(true);
        setAttribute(Qt::WA_TransparentForMouseEvents);
        hide();
        timer_.setSingleShot(true);
        timer_.setInterval(kNoticeMilliseconds);
        connect(&timer_, &QTimer::timeout, this, &QLabel::hide);
        window->installEventFilter(this);
    }
    void present(const QString& text, NoticeTone tone) {
        tone_ = tone;
        const char* background = tone == NoticeTone::Success ? "#15803d" : tone == NoticeTone::Failure ? "#b91c1c" : "#323232";
        setStyleSheet(QStringLiteral("background: %1; color: white; padding: 10px 16px; border-radius: 4px;")
                          .arg(QLatin1String(background)));
        setText(text);
        place();
        show();
        raise();
        timer_.start();
    }
    bool shown() const { return timer_.isActive(); }
    NoticeTone tone() const { return tone_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Resize && isVisible()) place();
        return QLabel::eventFilter(watched, event);
    }

private:
    void place() {
        const QWidget* window = parentWidget();
        const int width = std::min(window->width() - 32, 720);
        setFixedWidth(std::max(width, 120));
        adjustSize();
        move(noticePosition(window, size(), text()));
    }
    QTimer timer_;
    NoticeTone tone_ = NoticeTone::Plain;
};

NoticeOverlay* overlayOf(const QWidget* from, bool make) {
    if (!from) return nullptr;
    QWidget* window = from->window();
    auto* overlay = window->findChild<NoticeOverlay*>(QString::fromLatin1(kOverlayName), Qt::FindDirectChildrenOnly);
    if (!overlay && make) overlay = new NoticeOverlay(window);
    return overlay;
}

}  // namespace

void showNotice(QWidget* from, const QString& text, NoticeTone tone) {
    if (NoticeOverlay* overlay = overlayOf(from, true)) overlay->present(text, tone);
}

NoticeTone currentNoticeTone(const QWidget* from) {
    const NoticeOverlay* overlay = overlayOf(from, false);
    return overlay && overlay->shown() ? overlay->tone() : NoticeTone::Plain;
}

QString currentNotice(const QWidget* from) {
    const NoticeOverlay* overlay = overlayOf(from, false);
    return overlay && overlay->shown() ? overlay->text() : QString();
}

}  // namespace orvane::app::ui
