#include "ui/first_screen.h"

#include "ui/app_root.h"

namespace orvane::app::ui {

QWidget* createFirstScreen(QWidget* parent) { return buildAppRoot(parent); }

StartupSteps appStartupSteps() {
    StartupSteps steps = defaultStartupSteps();
    steps.firstScreen = createFirstScreen;
    return steps;
}

}  // namespace orvane::app::ui
