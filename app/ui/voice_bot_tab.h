#pragma once
// The main screen's tab "Voice-Bot": header with the bot's status badge, the
// TTS download banner, six page tabs over the one tab state and the control
// bar (save, stop, start). The main screen makes it anew each time the tab
// is shown, so unsaved edits go with it.
#include <QWidget>

#include <memory>

#include "core/runtime/task_scope.h"
#include "core/shell/app_services.h"
#include "ui/log_follow.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QTabWidget;

namespace orvane::app::backend {
class VoiceBotConfigManager;
class VoiceBotService;
}  // namespace orvane::app::backend

namespace orvane::app::ui {

class VoiceBotTabState;

class VoiceBotTab final : public QWidget {
    Q_OBJECT
public:
    // Over the app's one configuration and client; its tasks go to `tasks`,
    // which outlives the tab.
    VoiceBotTab(TaskScope& tasks, QWidget* parent = nullptr);
    VoiceBotTab(std::shared_ptr<backend::VoiceBotConfigManager> configs, std::shared_ptr<backend::VoiceBotService> bot,
                TaskScope& tasks, QWidget* parent = nullptr);
    ~VoiceBotTab() override;

    VoiceBotTabState& state() const { return *state_; }
    // The badge text for a status of the bot.
    static QString badgeText(VoiceBotStatus status);

private:
    QWidget* buildContent();
    void redraw();

    VoiceBotTabState* state_;
    LogFollower follower_;
    QStackedWidget* stack_ = nullptr;
    QLabel* badge_ = nullptr;
    QLabel* startHint_ = nullptr;
    QWidget* banner_ = nullptr;
    QProgressBar* bannerSpinner_ = nullptr;
    QLabel* bannerCheck_ = nullptr;
    QLabel* bannerText_ = nullptr;
    QTabWidget* pages_ = nullptr;
    QPushButton* save_ = nullptr;
    QPushButton* stop_ = nullptr;
    QPushButton* start_ = nullptr;
};

}  // namespace orvane::app::ui
