#pragma once
// The settings tab's admin button: first the admin password
// ("Adminkonfiguration"), then the developer settings
// ("Entwicklereinstellungen"), which check for updates on demand and show the
// verified download link. Every opening asks for the password again.
#include <QDialog>
#include <QPointer>
#include <QString>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <optional>

#include "core/runtime/task_scope.h"
#include "core/update/update_service.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace orvane::app::ui {

struct DeveloperSettingsHooks {
    // True when the password matches; throws AdminConfigurationError when no
    // usable admin record exists. Empty: the app's AdminConfiguration.
    std::function<QCoro::Task<bool>(QString)> verifyPassword;
    // Empty: UpdateService::instance().
    std::function<QCoro::Task<UpdateCheckResult>()> check;
    std::chrono::milliseconds copiedNoteDuration{4000};
};

class AdminPasswordDialog : public QDialog {
    Q_OBJECT
public:
    AdminPasswordDialog(std::function<QCoro::Task<bool>(QString)> verifyPassword, QWidget* parent);
    ~AdminPasswordDialog() override;

    bool isChecking() const { return checking_; }
    const QString& errorText() const { return error_; }
    QCoro::Task<> tasksEnded();

public slots:
    void authenticate();
    // Refused while the password is checked.
    void reject() override;
    void done(int result) override;

private:
    QCoro::Task<> runAuthenticate();
    void showState();

    std::function<QCoro::Task<bool>(QString)> verifyPassword_;
    QLineEdit* field_ = nullptr;
    QLabel* errorLabel_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* unlock_ = nullptr;
    bool checking_ = false;
    QString error_;
    TaskScope tasks_;
};

class DeveloperSettingsDialog : public QDialog {
    Q_OBJECT
public:
    DeveloperSettingsDialog(std::function<QCoro::Task<UpdateCheckResult>()> check,
                            std::chrono::milliseconds copiedNoteDuration, QWidget* parent);

    bool isChecking() const { return checking_; }
    const std::optional<UpdateCheckResult>& lastResult() const { return result_; }
    QCoro::Task<> tasksEnded();

    // The explanation at the top of the dialog.
    static QString explanation();

public slots:
    void checkForUpdates();
    void copyDownloadLink();
    void reject() override;

private:
    QCoro::Task<> runCheck();
    void showState();

    std::function<QCoro::Task<UpdateCheckResult>()> check_;
    std::chrono::milliseconds copiedNoteDuration_;
    QPushButton* checkButton_ = nullptr;
    QLabel* resultLine_ = nullptr;
    QLabel* downloadLine_ = nullptr;
    QLabel* hashLine_ = nullptr;
    QPushButton* copyButton_ = nullptr;
    QLabel* copiedNote_ = nullptr;
    QPushButton* closeButton_ = nullptr;
    bool checking_ = false;
    std::optional<UpdateCheckResult> result_;
    TaskScope tasks_;
};

// Shows the admin password dialog over `context` and, once unlocked and
// while `context` is still there, the developer settings. Ends when the
// dialogs are closed (or `context` went away).
QCoro::Task<> showDeveloperSettings(QPointer<QWidget> context, DeveloperSettingsHooks hooks = {});

}  // namespace orvane::app::ui
