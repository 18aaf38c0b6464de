#pragma once
// When a dialog closes, the keyboard focus goes back to where it was when the
// dialog opened, so that the keys work on as before (Ctrl+Tab in the tabs,
// the arrows in a list). Qt gives it back to that very control; when the
// control is gone meanwhile (the page was built anew, the row of a chip
// replaced), Qt would put it on the window's first control, the app bar's
// update button. Then it goes to the first control of the nearest part of
// the window that is still there. Installed once on the application, it
// covers every dialog of the app, Qt's own file and message dialogs too.
#include <QObject>
#include <QPointer>

#include <vector>

class QDialog;
class QWidget;

namespace orvane::app::ui {

class DialogFocusReturn final : public QObject {
    Q_OBJECT
public:
    explicit DialogFocusReturn(QObject* parent = nullptr);
    static DialogFocusReturn* install(QObject* owner);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Opened {
        QPointer<QDialog> dialog;
        // The control that had the focus before the dialog opened, then its
        // parents up to its window.
        std::vector<QPointer<QWidget>> place;
    };
    std::vector<Opened> opened_;
};

}  // namespace orvane::app::ui
