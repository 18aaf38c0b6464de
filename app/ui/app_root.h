#pragma once
// The app root's content: it owns the one sign-in controller, looks for the
// stored account when created, and shows the sign-in gate with a fresh main
// screen behind it. The app root (OrvaneApp) shows it as its first screen;
// it follows the shell's "detached" lifecycle event by itself.
#include <QWidget>

#include <memory>

#include "core/account/authentication_controller.h"
#include "core/runtime/task_scope.h"
#include "core/shell/app_services.h"
#include "ui/main_screen.h"

namespace orvane::app::ui {

class AuthenticationGate;

class AppRootWidget : public QWidget {
    Q_OBJECT
public:
    AppRootWidget(std::shared_ptr<AuthenticationController> controller, AppServices services,
                  MainScreenOptions options = {}, QWidget* parent = nullptr);
    ~AppRootWidget() override;

    AuthenticationController& controller() { return *controller_; }
    AuthenticationGate& gate() { return *gate_; }
    // The main screen while signed in, else null.
    MainScreen* mainScreen() const;

public slots:
    // The app is about to lose its last window: stop the services now.
    void onDetached();

private:
    std::shared_ptr<AuthenticationController> controller_;
    AuthenticationGate* gate_ = nullptr;
    TaskScope tasks_;
};

// The root with the real preference store and the registered services.
AppRootWidget* buildAppRoot(QWidget* parent = nullptr);

}  // namespace orvane::app::ui
