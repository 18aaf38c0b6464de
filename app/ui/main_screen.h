#pragma once
// The app's working window behind the sign-in gate: an app bar with the
// update and sign-out buttons and four tabs (pipeline control and log,
// settings, speech server, voice bot). After its first frame it starts the
// app's services; when it goes away, or the app is detached from its window,
// it stops them again, so nothing runs while nobody is signed in.
#include <QColor>
#include <QPointer>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>

#include "core/shell/app_services.h"
#include "core/runtime/task_scope.h"
#include "ui/authentication_gate.h"
#include "ui/mac_update_button.h"
#include "ui/settings_tab.h"
#include "ui/sonvale_server_tab.h"

class QLabel;
class QPushButton;
class QTabWidget;

namespace orvane::app {
class AuthenticationController;
}

namespace orvane::app::ui {

struct MainScreenOptions {
    using Wait = std::function<QCoro::Task<>(std::chrono::milliseconds)>;

    // Waits for the speech backend's readiness before the voice bot starts:
    // at most this many waits (one more check than waits).
    int maxReadinessWaits = 15;
    std::chrono::milliseconds readinessInterval{2000};
    // How a wait is made; a timer unless a test counts them.
    Wait wait;
    // The update button's check, installer and browser; the app's own when empty.
    UpdateButtonHooks update;
    // Makes the content of the tab "Voice-Bot" when the tab is first shown;
    // it is kept until the screen goes. Its tasks go to the given scope. The app's own tab unless a test says otherwise.
    std::function<QWidget*(TaskScope&, QWidget*)> makeVoiceBotTab;
};

// Whether the screen is still part of the window and its user signed in.
// Shared with the start-up tasks, which may outlive the widget.
struct ScreenLife {
    bool shown = true;
    QPointer<AuthenticationController> controller;
    bool active() const;
};

class MainScreen : public QWidget, public GateContent {
    Q_OBJECT
public:
    enum class PipelineStatus { Stopped, Running, Stopping };

    MainScreen(AuthenticationController& controller, AppServices services, MainScreenOptions options = {},
               QWidget* parent = nullptr);
    ~MainScreen() override;

    bool isPipelineRunning() const { return pipelineRunning_; }
    static QString statusText(PipelineStatus status);
    static QColor statusColour(PipelineStatus status);

    void removedFromGate() override;
    // Ends once every task the screen started has ended.
    QCoro::Task<> tasksEnded() override;

public slots:
    // Stops the runner, the speech backend, the folder API and the voice bot,
    // in this order, without waiting for any of them. The window shell calls
    // it when the app is detached from its last window.
    void cleanup();
    void startPipeline();
    void stopPipeline();

protected:
    void showEvent(QShowEvent* event) override;

private slots:
    void autoStart();

private:
    QCoro::Task<> runPipelineStart();
    QCoro::Task<> runPipelineStop();
    void setStatus(PipelineStatus status);
    QWidget* buildAppBar();
    QWidget* buildControlTab();
    // An empty page that a tab made on demand fills.
    QWidget* tabHolder(const QString& name);
    // The settings and voice-bot tabs are made when first shown and kept, so
    // that unsaved edits survive a visit to another tab.
    void placeLazyTabs(int current);

    AuthenticationController& controller_;
    AppServices services_;
    MainScreenOptions options_;
    std::shared_ptr<ScreenLife> life_;
    bool pipelineRunning_ = false;
    bool firstFrameSeen_ = false;

    QPointer<SonvaleServerTab> serverTab_;
    QPointer<SettingsTab> settingsTab_;
    QPointer<MacUpdateButton> updateButton_;
    QTabWidget* tabs_ = nullptr;
    QPushButton* startButton_ = nullptr;
    QPushButton* stopButton_ = nullptr;
    QLabel* statusLabel_ = nullptr;
    QWidget* settingsHolder_ = nullptr;
    int settingsIndex_ = -1;
    QWidget* voiceBotHolder_ = nullptr;
    QPointer<QWidget> voiceBotTab_;
    int voiceBotIndex_ = -1;
    TaskScope tasks_;
    // The voice-bot tab's saves and refreshes, which may outlive the tab.
    TaskScope voiceBotTasks_;
};

}  // namespace orvane::app::ui
