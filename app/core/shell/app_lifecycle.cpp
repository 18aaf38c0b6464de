#include "core/shell/app_lifecycle.h"

namespace orvane::app {

AppLifecycle& AppLifecycle::instance() {
    static AppLifecycle* lifecycle = new AppLifecycle();  // lives as long as the process
    return *lifecycle;
}

}  // namespace orvane::app
