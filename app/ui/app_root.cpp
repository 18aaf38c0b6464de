#include "ui/app_root.h"

#include <QVBoxLayout>

#include "core/shell/app_lifecycle.h"
#include "ui/authentication_gate.h"
#include "ui/dialog_focus_return.h"
#include "ui/wheel_needs_focus.h"

namespace orvane::app::ui {

AppRootWidget::AppRootWidget(std::shared_ptr<AuthenticationController> controller, AppServices services,
                             MainScreenOptions options, QWidget* parent)
    : QWidget(parent), controller_(std::move(controller)) {
    setObjectName(QStringLiteral("appRoot"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    gate_ = new AuthenticationGate(
        *controller_,
        [services = std::move(services), options = std::move(options)](AuthenticationController& c) -> QWidget* {
            return new MainScreen(c, services, options);
        },
        this);
    layout->addWidget(gate_);
    // How the wheel and the focus behave, once for every window of the app.
    WheelNeedsFocus::install(this);
    DialogFocusReturn::install(this);
    // The shell reports the last window closing; the main screen stops its
    // services before the event loop ends.
    connect(&AppLifecycle::instance(), &AppLifecycle::detached, this, &AppRootWidget::onDetached);
    // Not awaited: the gate shows its progress until the lookup is done.
    tasks_.spawn(controller_->init());
}

AppRootWidget::~AppRootWidget() {
    controller_->dispose();
    // The gate (and a main screen in it) goes first: its clean-up still reads
    // the controller.
    delete gate_;
}

MainScreen* AppRootWidget::mainScreen() const { return qobject_cast<MainScreen*>(gate_->content()); }

void AppRootWidget::onDetached() {
    if (MainScreen* screen = mainScreen()) screen->cleanup();
}

AppRootWidget* buildAppRoot(QWidget* parent) {
    auto controller = std::make_shared<AuthenticationController>(defaultPreferenceStore());
    return new AppRootWidget(std::move(controller), appServices(), {}, parent);
}

}  // namespace orvane::app::ui
