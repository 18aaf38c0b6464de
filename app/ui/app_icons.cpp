#include "ui/app_icons.h"

#include <QPainter>
#include <QPainterPath>

#include <functional>

namespace orvane::app::ui {
namespace {

constexpr int kCanvas = 64;

QIcon drawn(const QColor& colour, const std::function<void(QPainter&)>& draw) {
    QIcon icon;
    for (const int size : {16, 24, 32, 48, 64}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        p.scale(size / double(kCanvas), size / double(kCanvas));
        QPen pen(colour, 5.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        draw(p);
        p.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

void person(QPainter& p, double dx = 0) {
    p.drawEllipse(QPointF(26 + dx, 20), 10, 10);
    QPainterPath body;
    body.moveTo(8 + dx, 56);
    body.cubicTo(8 + dx, 38, 44 + dx, 38, 44 + dx, 56);
    p.drawPath(body);
}

void eye(QPainter& p) {
    QPainterPath lid;
    lid.moveTo(6, 32);
    lid.quadTo(32, 6, 58, 32);
    lid.quadTo(32, 58, 6, 32);
    p.drawPath(lid);
    p.drawEllipse(QPointF(32, 32), 8, 8);
}

void arrowInto(QPainter& p, bool outwards) {
    // A door frame on one side and an arrow through it.
    if (outwards) {
        p.drawPolyline(QPolygonF({QPointF(30, 8), QPointF(10, 8), QPointF(10, 56), QPointF(30, 56)}));
        p.drawLine(QPointF(24, 32), QPointF(56, 32));
        p.drawPolyline(QPolygonF({QPointF(44, 20), QPointF(56, 32), QPointF(44, 44)}));
    } else {
        p.drawPolyline(QPolygonF({QPointF(34, 8), QPointF(54, 8), QPointF(54, 56), QPointF(34, 56)}));
        p.drawLine(QPointF(8, 32), QPointF(40, 32));
        p.drawPolyline(QPolygonF({QPointF(28, 20), QPointF(40, 32), QPointF(28, 44)}));
    }
}

}  // namespace

QIcon appIcon(AppIcon icon, const QColor& colour) {
    switch (icon) {
        case AppIcon::Person:
            return drawn(colour, [](QPainter& p) { person(p, 6); });
        case AppIcon::PersonAdd:
            return drawn(colour, [](QPainter& p) {
                person(p);
                p.drawLine(QPointF(52, 14), QPointF(52, 34));
                p.drawLine(QPointF(42, 24), QPointF(62, 24));
            });
        case AppIcon::Lock:
            return drawn(colour, [](QPainter& p) {
                p.drawRoundedRect(QRectF(12, 28, 40, 28), 4, 4);
                QPainterPath shackle;
                shackle.moveTo(20, 28);
                shackle.lineTo(20, 20);
                shackle.arcTo(QRectF(20, 8, 24, 24), 180, -180);
                shackle.lineTo(44, 28);
                p.drawPath(shackle);
            });
        case AppIcon::Eye:
            return drawn(colour, [](QPainter& p) { eye(p); });
        case AppIcon::EyeOff:
            return drawn(colour, [](QPainter& p) {
                eye(p);
                p.drawLine(QPointF(10, 54), QPointF(54, 10));
            });
        case AppIcon::SignIn:
            return drawn(colour, [](QPainter& p) { arrowInto(p, false); });
        case AppIcon::SignOut:
            return drawn(colour, [](QPainter& p) { arrowInto(p, true); });
        case AppIcon::Refresh:
            return drawn(colour, [](QPainter& p) {
                p.drawArc(QRectF(12, 12, 40, 40), 60 * 16, 280 * 16);
                p.drawPolyline(QPolygonF({QPointF(44, 6), QPointF(46, 16), QPointF(36, 18)}));
            });
        case AppIcon::Warning:
            return drawn(QColor(0xb2, 0x6a, 0x00), [](QPainter& p) {
                p.drawPolygon(QPolygonF({QPointF(32, 6), QPointF(60, 56), QPointF(4, 56)}));
                p.drawLine(QPointF(32, 24), QPointF(32, 40));
                p.drawPoint(QPointF(32, 48));
            });
        case AppIcon::Play:
            return drawn(colour, [&colour](QPainter& p) {
                p.setBrush(colour);
                p.drawPolygon(QPolygonF({QPointF(18, 10), QPointF(52, 32), QPointF(18, 54)}));
            });
        case AppIcon::Stop:
            return drawn(colour, [&colour](QPainter& p) {
                p.setBrush(colour);
                p.drawRoundedRect(QRectF(14, 14, 36, 36), 3, 3);
            });
        case AppIcon::Copy:
            return drawn(colour, [](QPainter& p) {
                p.drawRoundedRect(QRectF(22, 18, 32, 40), 4, 4);
                p.drawPolyline(QPolygonF({QPointF(12, 46), QPointF(12, 8), QPointF(42, 8)}));
            });
        case AppIcon::Monitor:
            return drawn(colour, [](QPainter& p) {
                p.drawRoundedRect(QRectF(6, 10, 52, 34), 4, 4);
                p.drawLine(QPointF(32, 44), QPointF(32, 54));
                p.drawLine(QPointF(20, 56), QPointF(44, 56));
            });
        case AppIcon::Settings:
            return drawn(colour, [](QPainter& p) {
                p.drawEllipse(QPointF(32, 32), 9, 9);
                for (int i = 0; i < 8; ++i) {
                    p.save();
                    p.translate(32, 32);
                    p.rotate(45.0 * i);
                    p.drawLine(QPointF(0, -16), QPointF(0, -26));
                    p.restore();
                }
                p.drawEllipse(QPointF(32, 32), 17, 17);
            });
        case AppIcon::Voice:
            return drawn(colour, [](QPainter& p) {
                p.drawRoundedRect(QRectF(24, 6, 16, 30), 8, 8);
                p.drawArc(QRectF(14, 18, 36, 30), 180 * 16, 180 * 16);
                p.drawLine(QPointF(32, 48), QPointF(32, 58));
            });
        case AppIcon::Phone:
            return drawn(colour, [](QPainter& p) {
                QPainterPath handset;
                handset.moveTo(16, 8);
                handset.lineTo(24, 20);
                handset.lineTo(19, 27);
                handset.cubicTo(24, 38, 30, 44, 39, 47);
                handset.lineTo(45, 41);
                handset.lineTo(56, 48);
                handset.lineTo(52, 56);
                handset.cubicTo(30, 58, 8, 36, 8, 14);
                handset.closeSubpath();
                p.drawPath(handset);
            });
        case AppIcon::Update:
            return drawn(colour, [](QPainter& p) {
                p.drawLine(QPointF(32, 8), QPointF(32, 40));
                p.drawPolyline(QPolygonF({QPointF(20, 28), QPointF(32, 40), QPointF(44, 28)}));
                p.drawLine(QPointF(10, 54), QPointF(54, 54));
            });
        case AppIcon::Download:
            // An arrow down into an open tray.
            return drawn(colour, [](QPainter& p) {
                p.drawLine(QPointF(32, 6), QPointF(32, 36));
                p.drawPolyline(QPolygonF({QPointF(20, 24), QPointF(32, 36), QPointF(44, 24)}));
                p.drawPolyline(QPolygonF({QPointF(8, 40), QPointF(8, 56), QPointF(56, 56), QPointF(56, 40)}));
            });
        case AppIcon::Paste:
            // A clipboard with its clip and a sheet on it.
            return drawn(colour, [](QPainter& p) {
                p.drawRoundedRect(QRectF(10, 10, 40, 48), 4, 4);
                p.drawRoundedRect(QRectF(22, 4, 16, 10), 3, 3);
                p.drawRect(QRectF(28, 26, 28, 32));
                p.drawLine(QPointF(34, 36), QPointF(50, 36));
                p.drawLine(QPointF(34, 46), QPointF(50, 46));
            });
        case AppIcon::Hourglass:
            return drawn(colour, [&colour](QPainter& p) {
                p.drawLine(QPointF(14, 6), QPointF(50, 6));
                p.drawLine(QPointF(14, 58), QPointF(50, 58));
                p.drawPolyline(QPolygonF({QPointF(18, 6), QPointF(18, 16), QPointF(32, 32), QPointF(18, 48), QPointF(18, 58)}));
                p.drawPolyline(QPolygonF({QPointF(46, 6), QPointF(46, 16), QPointF(32, 32), QPointF(46, 48), QPointF(46, 58)}));
                // The sand that has run through.
                p.setBrush(colour);
                p.drawPolygon(QPolygonF({QPointF(24, 54), QPointF(32, 44), QPointF(40, 54)}));
            });
        case AppIcon::Delete:
            // A waste bin with its lid.
            return drawn(colour, [](QPainter& p) {
                p.drawLine(QPointF(8, 14), QPointF(56, 14));
                p.drawPolyline(QPolygonF({QPointF(24, 14), QPointF(26, 6), QPointF(38, 6), QPointF(40, 14)}));
                p.drawPolyline(QPolygonF({QPointF(14, 14), QPointF(18, 58), QPointF(46, 58), QPointF(50, 14)}));
                p.drawLine(QPointF(27, 24), QPointF(27, 48));
                p.drawLine(QPointF(37, 24), QPointF(37, 48));
            });
    }
    return {};
}

QString filledButtonStyle() {
    return QStringLiteral(
        "QPushButton { background: #1f5fbf; color: white; border-radius: 6px; padding: 6px 14px; }"
        " QPushButton:disabled { background: #9bb0d0; }");
}

QPixmap appLogo(int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / double(kCanvas), size / double(kCanvas));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x1f, 0x5f, 0xbf));
    p.drawRoundedRect(QRectF(2, 2, 60, 60), 14, 14);
    p.setPen(QPen(Qt::white, 8));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QPointF(32, 32), 16, 16);
    return pixmap;
}

QIcon spinnerIcon(int angle, const QColor& colour) {
    return drawn(colour, [angle](QPainter& p) { p.drawArc(QRectF(10, 10, 44, 44), -angle * 16, 270 * 16); });
}

}  // namespace orvane::app::ui
