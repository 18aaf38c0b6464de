#pragma once
// What the user sees first once the start-up is through: the sign-in gate
// with the main screen behind it. The window shell hands these steps to
// startApp.
#include <QWidget>

#include "core/shell/app_startup.h"

namespace orvane::app::ui {

// The app root's first screen: the sign-in gate over the real services.
QWidget* createFirstScreen(QWidget* parent);

// The core's start-up steps with this first screen.
StartupSteps appStartupSteps();

}  // namespace orvane::app::ui
