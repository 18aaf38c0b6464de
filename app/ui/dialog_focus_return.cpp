#include "ui/dialog_focus_return.h"

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QWidget>

namespace orvane::app::ui {
namespace {

bool canTakeFocus(const QWidget* w) { return w && w->isVisible() && w->isEnabled(); }

// The first control inside `area` that Tab would reach.
QWidget* firstControlIn(QWidget* area) {
    for (QWidget* w = area->nextInFocusChain(); w && w != area; w = w->nextInFocusChain()) {
        if (area->isAncestorOf(w) && canTakeFocus(w) && (w->focusPolicy() & Qt::TabFocus) && !w->focusProxy()) return w;
    }
    return nullptr;
}

}  // namespace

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
    std::vector<QPointer<QWidget>> place;
    std::erase_if(opened_, [dialog, &place](Opened& o) {
        if (o.dialog == dialog) place = std::move(o.place);
        return !o.dialog || o.dialog == dialog;
    });
    if (type == QEvent::Show) {
        // Shown, not yet active: the focus is still where the user left it.
        QWidget* focused = QApplication::focusWidget();
        if (!focused || dialog->isAncestorOf(focused)) return false;
        Opened opened{dialog, {}};
        for (QWidget* w = focused; w; w = w->isWindow() ? nullptr : w->parentWidget()) opened.place.emplace_back(w);
        opened_.push_back(std::move(opened));
        return false;
    }
    if (place.empty() || !place.front().isNull()) return false;  // still there: Qt gives it back itself
    for (std::size_t i = 1; i < place.size(); ++i) {
        QWidget* area = place[i];
        if (!canTakeFocus(area)) continue;
        // Given to a control of a window that is not active yet, the focus
        // waits there until that window is active again. A place left with
        // no control hands the search on to the place around it.
        if (QWidget* control = firstControlIn(area)) {
            control->setFocus(Qt::OtherFocusReason);
            return false;
        }
    }
    return false;
}

}  // namespace orvane::app::ui
