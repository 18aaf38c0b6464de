#include "ui/wheel_needs_focus.h"

#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QScrollBar>
#include <QWheelEvent>

namespace orvane::app::ui {

WheelNeedsFocus::WheelNeedsFocus(QObject* parent) : QObject(parent) {}

WheelNeedsFocus* WheelNeedsFocus::install(QObject* owner) {
    auto* filter = new WheelNeedsFocus(owner);
    if (QCoreApplication* app = QCoreApplication::instance()) app->installEventFilter(filter);
    return filter;
}

bool WheelNeedsFocus::changesValueOnWheel(const QWidget* widget) {
    if (!widget) return false;
    if (qobject_cast<const QComboBox*>(widget) || qobject_cast<const QAbstractSpinBox*>(widget)) return true;
    return qobject_cast<const QAbstractSlider*>(widget) && !qobject_cast<const QScrollBar*>(widget);
}

bool WheelNeedsFocus::eventFilter(QObject* watched, QEvent* event) {
    if (!watched->isWidgetType()) return false;
    auto* widget = static_cast<QWidget*>(watched);
    switch (event->type()) {
        case QEvent::Polish:
            // A wheel turned over an input with wheel focus would hand it the
            // focus before any filter sees the turn: click or Tab give it.
            if (changesValueOnWheel(widget) && widget->focusPolicy() == Qt::WheelFocus) {
                widget->setFocusPolicy(Qt::StrongFocus);
            }
            break;
        case QEvent::Wheel:
            if (changesValueOnWheel(widget) && !widget->hasFocus()) {
                // Declined here, the application hands the turn on to the
                // parents, up to the page's scroll area.
                event->ignore();
                return true;
            }
            break;
        default:
            break;
    }
    return false;
}

}  // namespace orvane::app::ui
