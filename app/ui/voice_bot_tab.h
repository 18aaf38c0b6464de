#pragma once
// The main screen's tab "Voice-Bot": header with the bot's status badge, the
// TTS download banner, six page tabs over the one tab state and the control
// bar (save, stop, start). The main screen makes it when the tab is first
// shown and keeps it, so unsaved edits wait on it until they are saved.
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
enum class VoiceBotField;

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

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* buildContent();
    void redraw();
    // Puts the download banner in the page tabs' row, right of the tabs.
    void placeBanner();
    // Shows the page of a refused field and puts the focus where it is corrected.
    void showRefused(VoiceBotField field);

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
    bool shownBefore_ = false;
};

}  // namespace orvane::app::ui
