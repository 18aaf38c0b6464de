#pragma once
// The update button in the main screen's app bar. After the first frame it
// checks once for an update; a verified offer shows a badge. Pressing it
// opens the "Updates" dialog (check, automatic installation switch, install,
// direct download). Every 60 s it retries only the automatic installation
// of the last result, never the check itself.
#include <QDialog>
#include <QPointer>
#include <QTimer>
#include <QToolButton>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/runtime/task_scope.h"
#include "core/shell/app_services.h"
#include "core/update/update_installer.h"
#include "core/update/update_service.h"

class QAbstractButton;
class QCheckBox;
class QLabel;
class QPushButton;

namespace orvane::app::ui {

// The app's own check: UpdateService::instance().
QCoro::Task<UpdateCheckResult> checkWithTheAppsService();

// Everything the button reaches outside itself; an empty entry is the app's own.
struct UpdateButtonHooks {
    std::function<QCoro::Task<UpdateCheckResult>()> check;  // UpdateService::instance()
    std::function<QCoro::Task<>(UpdateCheckResult, UpdateProgress)> install;  // UpdateInstaller
    std::function<bool(const QUrl&)> openUrl;  // the default browser
    std::chrono::milliseconds autoInstallPeriod{60000};
};

class MacUpdateButton;

// The dialog "Updates"; it follows the button's state on every refresh.
class UpdatesDialog : public QDialog {
    Q_OBJECT
public:
    explicit UpdatesDialog(MacUpdateButton& button);
    void rebuild();

public slots:
    // Refused while a check or an installation runs.
    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    MacUpdateButton& button_;
    QLabel* message_ = nullptr;
    QCheckBox* automatic_ = nullptr;
    QPushButton* install_ = nullptr;
    QPushButton* directDownload_ = nullptr;
    QPushButton* check_ = nullptr;
    QPushButton* close_ = nullptr;
};

class MacUpdateButton : public QToolButton {
    Q_OBJECT
public:
    explicit MacUpdateButton(std::shared_ptr<PipelineRunnerControl> runner, UpdateButtonHooks hooks = {},
                             QWidget* parent = nullptr);
    ~MacUpdateButton() override;

    const std::optional<UpdateCheckResult>& lastResult() const { return result_; }
    const QString& message() const { return message_; }
    bool isBusy() const { return busy_; }
    bool hasFailed() const { return failed_; }
    int revision() const { return revision_; }
    // A verified update is offered: the badge is shown.
    bool offersUpdate() const;
    // The setting "macos_auto_update" is the boolean true.
    bool automatic() const;
    bool isProcessing() const;
    // The open updates dialog, or null.
    UpdatesDialog* updatesDialog() const { return dialog_; }

    // The screen goes away: the timer stops and nothing new starts; what runs
    // ends by itself (tasksEnded()).
    void windDown();
    // Ends once every task the button started has ended.
    QCoro::Task<> tasksEnded();

public slots:
    void check();
    void install();
    void autoInstall();
    void showUpdates();
    void openDirectDownload();
    void setAutomatic(bool on);

signals:
    void revisionChanged(int revision);

protected:
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QCoro::Task<> runCheck();
    QCoro::Task<> runInstall();
    QCoro::Task<> saveThenAutoInstall();
    void refresh();

    std::shared_ptr<PipelineRunnerControl> runner_;
    UpdateButtonHooks hooks_;
    std::optional<UpdateCheckResult> result_;
    QString message_;
    bool busy_ = false;
    bool failed_ = false;
    int revision_ = 0;
    bool firstFrameSeen_ = false;
    bool woundDown_ = false;
    QTimer timer_;
    QPointer<UpdatesDialog> dialog_;
    TaskScope tasks_;
};

}  // namespace orvane::app::ui
