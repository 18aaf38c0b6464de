#pragma once
// Desktop users scroll a page with the wheel wherever the pointer stands. A
// drop-down, number box or slider that changed its value whenever the page
// scrolled past under the pointer would alter settings unseen, so these
// inputs take the wheel only while they have the keyboard focus; otherwise
// the wheel goes on to the page around them. Installed once on the
// application, it covers every window and dialog of the app.
#include <QObject>

class QWidget;

namespace orvane::app::ui {

class WheelNeedsFocus final : public QObject {
    Q_OBJECT
public:
    explicit WheelNeedsFocus(QObject* parent = nullptr);
    // Installs one filter on the running application, owned by `owner`.
    static WheelNeedsFocus* install(QObject* owner);
    // An input whose value a wheel step changes (drop-downs, number boxes,
    // sliders; scroll bars and tab bars are no such input).
    static bool changesValueOnWheel(const QWidget* widget);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

}  // namespace orvane::app::ui
