#pragma once
// The main screen's tab "Sonvale Server": the server settings, start and
// stop of the local speech backend, its status, the addresses other devices
// reach it under, the diagnosis and the backend's log. Every action goes to
// SonvaleServerService; the tab keeps no backend state of its own.
#include <QStringList>
#include <QWidget>

#include <memory>

#include "backend/sonvale_server_service.h"
#include "core/runtime/task_scope.h"
#include "ui/log_follow.h"
#include "ui/notice_overlay.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTimer;
class QToolButton;

namespace orvane::app::ui {

class SonvaleServerTab : public QWidget {
    Q_OBJECT
public:
    explicit SonvaleServerTab(QWidget* parent = nullptr);
    SonvaleServerTab(std::shared_ptr<backend::SonvaleServerService> service, QWidget* parent);
    ~SonvaleServerTab() override;

    // The notice shown last ("Server Config gespeichert.", ...), empty once it is gone.
    QString noticeText() const;
    // Ends once the tab's own tasks (init, saves, starts, diagnosis) have ended.
    QCoro::Task<> tasksEnded();

    static constexpr int kNoticeMilliseconds = ui::kNoticeMilliseconds;

signals:
    // The diagnosis dialog is open with its report.
    void diagnosisShown(const QString& report);

private:
    QWidget* buildControlCard();
    QWidget* buildReachCard();
    QWidget* buildLogCard();
    QCoro::Task<> initialise();
    QCoro::Task<> fetchIps();
    QCoro::Task<> runDiagnostics();
    // False, with a notice naming the field, while a port is not a port.
    bool saveConfig();
    void startServer();
    QCoro::Task<> pickProgram();
    void copyLogs();
    void showNotice(const QString& text);
    void loadValuesFromService();
    void rebuild();
    void refreshLog();

    std::shared_ptr<backend::SonvaleServerService> service_;
    TaskScope tasks_;
    QStringList lanIps_;

    QLabel* badge_ = nullptr;
    QLineEdit* hostField_ = nullptr;
    QLineEdit* portField_ = nullptr;
    QLineEdit* internalPortField_ = nullptr;
    QLineEdit* programPathField_ = nullptr;
    QToolButton* programPicker_ = nullptr;
    QPushButton* saveButton_ = nullptr;
    QPushButton* startButton_ = nullptr;
    QPushButton* stopButton_ = nullptr;
    QPushButton* diagnoseButton_ = nullptr;
    QLabel* errorLabel_ = nullptr;
    QLabel* addresses_ = nullptr;
    QPushButton* copyButton_ = nullptr;
    QPlainTextEdit* logView_ = nullptr;
    LogFollower logFollower_;
    bool logRefreshPending_ = false;
    // The program chooser is open or its start folder is being looked up.
    bool choosing_ = false;
};

}  // namespace orvane::app::ui
