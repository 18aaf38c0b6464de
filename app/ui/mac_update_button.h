#pragma once
// The update button at the left of the main screen's app-bar actions. This
// build has no update check or installer yet: the button is shown disabled,
// and its tip says that updates are not available.
#include <QToolButton>

namespace orvane::app::ui {

class MacUpdateButton : public QToolButton {
    Q_OBJECT
public:
    explicit MacUpdateButton(QWidget* parent = nullptr);
};

}  // namespace orvane::app::ui
