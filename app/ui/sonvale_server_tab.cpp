#include "ui/sonvale_server_tab.h"

namespace orvane::app::ui {

SonvaleServerTab::SonvaleServerTab(QWidget* parent) : UnavailablePanel(QStringLiteral("Sonvale Server"), parent) {}

}  // namespace orvane::app::ui
