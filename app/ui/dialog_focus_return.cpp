#include "ui/dialog_focus_return.h"

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QWidget>

namespace orvane::app::ui {

DialogFocusReturn::DialogFocusReturn(QObject* parent) : QObject(parent) {}

DialogFocusReturn* DialogFocusReturn::install(QObject* owner) {
    auto* filter = new DialogFocusReturn(owner);
    if (QCoreApplication* app = QCoreApplication::instance()) app->installEventFilter(filter);
    return filter;
}

bool DialogFocusReturn::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if ((type != QEvent::Show && type != QEvent::Hide) || event->spontaneous()) return false;
    auto* dialog = qobject_cast<QDialog*>(watched);
    if (!dialog || !dialog->isWindow()) return false;
    QPointer<QWidget> target;
    std::erase_if(opened_, [dialog, &target](const Opened& o) {
        if (o.dialog == dialog) target = o.before;
        return !o.dialog || o.dialog == dialog;
    });
    if (type == QEvent::Show) {
        // Shown, not yet active: the focus is still where the user left it.
        QWidget* focused = QApplication::focusWidget();
        if (focused && !dialog->isAncestorOf(focused)) opened_.push_back({dialog, focused});
        return false;
    }
    // Given to a control of a window that is not active yet, the focus waits
    // there until that window is active again.
    if (target && target->isVisible() && target->isEnabled()) target->setFocus(Qt::OtherFocusReason);
    return false;
}

}  // namespace orvane::app::ui
