#pragma once
// When a dialog closes, the keyboard focus goes back to the control that had
// it when the dialog opened, so that the keys work on as before (Ctrl+Tab in
// the tabs, the arrows in a list). Left to the window system, the focus lands
// on the window's first control instead: the app bar's update button.
// Installed once on the application, it covers every dialog of the app,
// Qt's own file and message dialogs too.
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
        // The control that had the focus before the dialog opened.
        QPointer<QWidget> before;
    };
    std::vector<Opened> opened_;
};

}  // namespace orvane::app::ui
