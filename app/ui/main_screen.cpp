#include "ui/main_screen.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <QCoro/QCoroTimer>

#include "core/account/authentication_controller.h"
#include "core/shell/guarded_zone.h"
#include "core/shell/log_console.h"
#include "core/shell/log_console_view.h"
#include "ui/app_icons.h"
#include "ui/mac_update_button.h"
#include "ui/settings_tab.h"
#include "ui/sonvale_server_tab.h"
#include "ui/voice_bot_tab.h"

namespace orvane::app::ui {
namespace {

// Each start-up task checks after every wait that the screen is still shown
// and its user signed in, and undoes its own start otherwise: a sign-out
// during start-up must not leave a service running that the clean-up passed.

QCoro::Task<> startSpeechBackend(std::shared_ptr<ScreenLife> life, std::shared_ptr<SpeechBackendControl> backend) {
    QCoro::Task<> initialising = backend->init();
    co_await initialising;
    if (!life->active() || backend->isRunning()) co_return;
    QCoro::Task<> starting = backend->startServer();
    co_await starting;
    if (!life->active()) backend->stopServer();
}

QCoro::Task<> startFolderApi(std::shared_ptr<ScreenLife> life, std::shared_ptr<FolderApiControl> api) {
    if (!life->active()) co_return;
    QCoro::Task<> starting = api->start();
    co_await starting;
    if (!life->active()) api->stop();
}

QCoro::Task<> startVoiceBot(std::shared_ptr<ScreenLife> life, std::shared_ptr<SpeechBackendControl> backend,
                            std::shared_ptr<VoiceBotConfigStore> config, std::shared_ptr<VoiceBotControl> bot,
                            int maxWaits, std::chrono::milliseconds interval, MainScreenOptions::Wait wait) {
    QCoro::Task<> loading = config->init();
    co_await loading;
    if (!life->active()) co_return;
    // At most maxWaits + 1 readiness checks, maxWaits waits between them.
    int waits = 0;
    bool ready = backend->isReady();
    while (!ready) {
        if (waits >= maxWaits) break;
        if (!life->active()) co_return;
        QCoro::Task<> waiting = wait(interval);
        co_await waiting;
        ++waits;
        ready = backend->isReady();
    }
    // A bot that is starting, running or in error is left as it is.
    if (!life->active() || !ready || bot->status() != VoiceBotStatus::Stopped) co_return;
    QCoro::Task<> starting = bot->startBot();
    co_await starting;
    if (!life->active()) {
        QCoro::Task<> stopping = bot->stopBot();
        co_await stopping;
    }
}

QCoro::Task<> timerWait(std::chrono::milliseconds duration) { co_await QCoro::sleepFor(duration); }

QLabel* betaBadge(QWidget* parent) {
    auto* badge = new QLabel(QStringLiteral("Beta"), parent);
    badge->setObjectName(QStringLiteral("voicebot-beta-badge"));
    badge->setStyleSheet(QStringLiteral(
        "background: #f57c00; color: white; border-radius: 6px; padding: 0px 5px; font-size: 8pt; font-weight: bold;"));
    return badge;
}

}  // namespace

bool ScreenLife::active() const { return shown && controller && controller->isAuthenticated(); }

QString MainScreen::statusText(PipelineStatus status) {
    switch (status) {
        case PipelineStatus::Running:
            return QStringLiteral("Status: Aktiv");
        case PipelineStatus::Stopping:
            return QStringLiteral("Status: Stoppt...");
        case PipelineStatus::Stopped:
            break;
    }
    return QStringLiteral("Status: Gestoppt");
}

QColor MainScreen::statusColour(PipelineStatus status) {
    switch (status) {
        case PipelineStatus::Running:
            return QColor(0x4c, 0xaf, 0x50);
        case PipelineStatus::Stopping:
            return QColor(0xff, 0x98, 0x00);
        case PipelineStatus::Stopped:
            break;
    }
    return QColor(Qt::white);
}

MainScreen::MainScreen(AuthenticationController& controller, AppServices services, MainScreenOptions options,
                       QWidget* parent)
    : QWidget(parent),
      controller_(controller),
      services_(std::move(services)),
      options_(std::move(options)),
      life_(std::make_shared<ScreenLife>()) {
    setObjectName(QStringLiteral("mainScreen"));
    life_->controller = &controller_;
    if (!options_.wait) options_.wait = timerWait;
    if (!options_.makeVoiceBotTab) {
        options_.makeVoiceBotTab = [](TaskScope& tasks, QWidget* holder) -> QWidget* { return new VoiceBotTab(tasks, holder); };
    }

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(buildAppBar());

    tabs_ = new QTabWidget(this);
    tabs_->setObjectName(QStringLiteral("mainTabs"));
    tabs_->setDocumentMode(true);
    // "&&" shows one "&" instead of marking a keyboard shortcut.
    tabs_->addTab(buildControlTab(), appIcon(AppIcon::Monitor), QStringLiteral("Steuerung && Status"));
    settingsHolder_ = tabHolder(QStringLiteral("settingsHolder"));
    settingsIndex_ = tabs_->addTab(settingsHolder_, appIcon(AppIcon::Settings), QStringLiteral("Einstellungen"));
    serverTab_ = new SonvaleServerTab(tabs_);
    tabs_->addTab(serverTab_, appIcon(AppIcon::Voice), QStringLiteral("Sonvale Server"));
    voiceBotHolder_ = tabHolder(QStringLiteral("voiceBotHolder"));
    voiceBotIndex_ = tabs_->addTab(voiceBotHolder_, appIcon(AppIcon::Phone), QStringLiteral("Voice-Bot"));
    tabs_->tabBar()->setTabButton(voiceBotIndex_, QTabBar::RightSide, betaBadge(tabs_->tabBar()));
    connect(tabs_, &QTabWidget::currentChanged, this, &MainScreen::placeLazyTabs);
    layout->addWidget(tabs_, 1);

    setStatus(PipelineStatus::Stopped);
}

MainScreen::~MainScreen() {
    if (life_->shown) removedFromGate();
}

QWidget* MainScreen::buildAppBar() {
    auto* bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("mainAppBar"));
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(16, 8, 12, 8);
    auto* title = new QLabel(QStringLiteral("Orvane"), bar);
    QFont titleFont = title->font();
    titleFont.setBold(true);
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.4);
    title->setFont(titleFont);
    row->addWidget(title);
    row->addStretch();

    updateButton_ = new MacUpdateButton(services_.pipelineRunner, options_.update, bar);
    row->addWidget(updateButton_);
    auto* signOut = new QToolButton(bar);
    signOut->setObjectName(QStringLiteral("signOutButton"));
    signOut->setIcon(appIcon(AppIcon::SignOut));
    signOut->setIconSize(QSize(22, 22));
    signOut->setAutoRaise(true);
    signOut->setToolTip(QStringLiteral("Abmelden"));
    signOut->setAccessibleName(QStringLiteral("Abmelden"));
    connect(signOut, &QToolButton::clicked, this, [this] { controller_.signOut(); });
    row->addWidget(signOut);
    auto* logo = new QLabel(bar);
    logo->setPixmap(appLogo(32));
    row->addWidget(logo);
    return bar;
}

QWidget* MainScreen::buildControlTab() {
    auto* tab = new QWidget(this);
    auto* layout = new QVBoxLayout(tab);
    layout->setContentsMargins(16, 16, 16, 16);

    auto* controls = new QHBoxLayout();
    startButton_ = new QPushButton(appIcon(AppIcon::Play), QStringLiteral("Pipeline Starten"), tab);
    startButton_->setObjectName(QStringLiteral("startPipelineButton"));
    stopButton_ = new QPushButton(appIcon(AppIcon::Stop), QStringLiteral("Pipeline Stoppen"), tab);
    stopButton_->setObjectName(QStringLiteral("stopPipelineButton"));
    connect(startButton_, &QPushButton::clicked, this, &MainScreen::startPipeline);
    connect(stopButton_, &QPushButton::clicked, this, &MainScreen::stopPipeline);
    statusLabel_ = new QLabel(tab);
    statusLabel_->setObjectName(QStringLiteral("pipelineStatus"));
    controls->addWidget(startButton_);
    controls->addWidget(stopButton_);
    controls->addStretch();
    controls->addWidget(statusLabel_);
    layout->addLayout(controls);
    layout->addSpacing(12);

    // The log console: heading, "Kopieren" and the lines, following new ones.
    layout->addWidget(new LogConsoleView(tab), 1);
    return tab;
}

QWidget* MainScreen::tabHolder(const QString& name) {
    auto* holder = new QWidget(tabs_);
    holder->setObjectName(name);
    auto* holderLayout = new QVBoxLayout(holder);
    holderLayout->setContentsMargins(0, 0, 0, 0);
    return holder;
}

void MainScreen::placeLazyTabs(int current) {
    // Made when first shown, so that signing in reads and fetches nothing for it; kept from then on.
    if (current == settingsIndex_ && !settingsTab_) {
        settingsTab_ = new SettingsTab(settingsHolder_);
        settingsHolder_->layout()->addWidget(settingsTab_);
        settingsTab_->show();
    }
    if (current == voiceBotIndex_ && !voiceBotTab_) {
        voiceBotTab_ = options_.makeVoiceBotTab(voiceBotTasks_, voiceBotHolder_);
        voiceBotHolder_->layout()->addWidget(voiceBotTab_);
        voiceBotTab_->show();
    }
}

void MainScreen::setStatus(PipelineStatus status) {
    statusLabel_->setText(statusText(status));
    // The status colours include white: a dark chip keeps all three legible.
    statusLabel_->setStyleSheet(QStringLiteral("font-weight: bold; color: %1; background: #2b2f36; "
                                               "border-radius: 6px; padding: 4px 10px;")
                                    .arg(statusColour(status).name()));
    startButton_->setEnabled(!pipelineRunning_);
    stopButton_->setEnabled(pipelineRunning_);
}

void MainScreen::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (firstFrameSeen_) return;
    firstFrameSeen_ = true;
    // Queued behind the first paint of the screen.
    QTimer::singleShot(0, this, &MainScreen::autoStart);
}

void MainScreen::autoStart() {
    if (!life_->active()) return;
    // The sign-in form that had the focus is gone, and Qt hands it on to this
    // screen's first control, the app bar's update button, where Ctrl+Tab
    // does nothing: the keys start in the main tabs.
    if (!tabs_->isAncestorOf(QApplication::focusWidget())) tabs_->tabBar()->setFocus(Qt::OtherFocusReason);
    // Four tasks, started in this order, none waiting for another.
    startPipeline();
    tasks_.spawn(startSpeechBackend(life_, services_.speechBackend));
    tasks_.spawn(startFolderApi(life_, services_.folderApi));
    tasks_.spawn(startVoiceBot(life_, services_.speechBackend, services_.voiceBotConfig, services_.voiceBot,
                         options_.maxReadinessWaits, options_.readinessInterval, options_.wait));
}

void MainScreen::startPipeline() { tasks_.spawn(runPipelineStart()); }

QCoro::Task<> MainScreen::runPipelineStart() {
    if (pipelineRunning_ || !life_->active()) co_return;
    pipelineRunning_ = true;
    setStatus(PipelineStatus::Running);
    // Only copies are used after the wait: the screen may be gone by then.
    QPointer<MainScreen> self(this);
    std::shared_ptr<ScreenLife> life = life_;
    std::shared_ptr<PipelineRunnerControl> runner = services_.pipelineRunner;
    QString failure;
    try {
        QCoro::Task<> starting = runner->start();
        co_await starting;
    } catch (...) {
        failure = errorText(std::current_exception());
    }
    if (!failure.isEmpty()) {
        // Nothing runs: the screen says so and offers the start again.
        customPrint(QStringLiteral("[FEHLER] Pipeline konnte nicht gestartet werden: ") + failure);
        if (self) {
            self->pipelineRunning_ = false;
            self->setStatus(PipelineStatus::Stopped);
        }
        co_return;
    }
    if (!life->active()) {
        QCoro::Task<> stopping = runner->stop();
        co_await stopping;
    }
}

void MainScreen::stopPipeline() {
    if (!pipelineRunning_) return;
    setStatus(PipelineStatus::Stopping);
    tasks_.spawn(runPipelineStop());
}

QCoro::Task<> MainScreen::runPipelineStop() {
    QPointer<MainScreen> self(this);
    std::shared_ptr<PipelineRunnerControl> runner = services_.pipelineRunner;
    QCoro::Task<> stopping = runner->stop();
    co_await stopping;
    if (!self) co_return;
    self->pipelineRunning_ = false;
    self->setStatus(PipelineStatus::Stopped);
}

void MainScreen::cleanup() {
    if (pipelineRunning_) {
        // The screen is going: the stop runs on without it.
        tasks_.spawn(services_.pipelineRunner->stop());
        pipelineRunning_ = false;
        setStatus(PipelineStatus::Stopped);
    }
    services_.speechBackend->stopServer();
    services_.folderApi->stop();
    tasks_.spawn(services_.voiceBot->stopBot());
}

QCoro::Task<> MainScreen::tasksEnded() {
    auto ending = tasks_.join();
    co_await ending;
    auto voiceBotEnding = voiceBotTasks_.join();
    co_await voiceBotEnding;
    // So do the update button's check and installation.
    if (updateButton_) {
        auto buttonEnding = updateButton_->tasksEnded();
        co_await buttonEnding;
    }
    // The server tab's saves, starts and diagnosis belong to the screen too.
    if (serverTab_) {
        auto tabEnding = serverTab_->tasksEnded();
        co_await tabEnding;
    }
    if (settingsTab_) {
        auto settingsEnding = settingsTab_->tasksEnded();
        co_await settingsEnding;
    }
}

void MainScreen::removedFromGate() {
    if (!life_->shown) return;
    life_->shown = false;
    if (updateButton_) updateButton_->windDown();
    cleanup();
}

}  // namespace orvane::app::ui
