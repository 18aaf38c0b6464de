#include "ui/settings_tab.h"

namespace orvane::app::ui {

SettingsTab::SettingsTab(QWidget* parent) : UnavailablePanel(QStringLiteral("Einstellungen"), parent) {}

}  // namespace orvane::app::ui
