#include "ui/mac_update_button.h"

#include "ui/app_icons.h"

namespace orvane::app::ui {

MacUpdateButton::MacUpdateButton(QWidget* parent) : QToolButton(parent) {
    setObjectName(QStringLiteral("macUpdateButton"));
    setIcon(appIcon(AppIcon::Update));
    setIconSize(QSize(22, 22));
    setAutoRaise(true);
    setToolTip(QStringLiteral("Updates: Dieser Bereich ist noch nicht verfügbar."));
    setEnabled(false);
}

}  // namespace orvane::app::ui
