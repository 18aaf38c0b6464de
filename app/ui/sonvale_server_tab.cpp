/*
 * Shows and controls the speech server through a shared `SonvaleServerService`: form fields for
 * its configuration, buttons to start, stop and test it, the URLs it is reached at, and its log.
 * Input flows from the fields through `saveConfig` to the service, and starting or testing goes
 * through that same check first. State flows back by signals, with `stateChanged` leading to
 * `rebuild` and `logsChanged` to `refreshLog`. Longer work runs as coroutines in `tasks_`; each
 * one that resumes to touch the tab checks a `QPointer` first, because the tab may be gone by
 * then.
 */
#include "ui/sonvale_server_tab.h"

#include <QClipboard>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "core/files/chooser_start_folder.h"
#include "core/settings/json_values.h"
#include "core/shell/log_console_view.h"
#include "core/shell/machine_addresses.h"
#include "core/shell/transient_notice.h"
#include "ui/notice_overlay.h"
#include "ui/wrap_layout.h"
#include "ui/page_scroll_area.h"

namespace orvane::app::ui {
namespace {

using backend::ServerStatus;
using backend::SonvaleServerService;

// The heading is the first item of a `QVBoxLayout`; the callers cast to that layout type, and
// `buildLogCard` takes the heading out again by its index. A `width` of 0 sets no minimum.
QFrame* card(QWidget* parent, const QString& title, int width) {
    auto* frame = new QFrame(parent);
    frame->setFrameShape(QFrame::StyledPanel);
    frame->setObjectName(QStringLiteral("serverCard"));
    if (width > 0) frame->setMinimumWidth(width);
    auto* layout = new QVBoxLayout(frame);
    auto* heading = new QLabel(title, frame);
    QFont f = heading->font();
    f.setBold(true);
    f.setPointSizeF(f.pointSizeF() * 1.2);
    heading->setFont(f);
    layout->addWidget(heading);
    return frame;
}

// The fixed caption width lines the fields up below each other; the program path row in
// `buildControlCard` uses the same 110.
QLineEdit* formRow(QVBoxLayout* layout, QWidget* parent, const QString& label, const char* name) {
    auto* row = new QHBoxLayout();
    auto* caption = new QLabel(label, parent);
    caption->setFixedWidth(110);
    auto* field = new QLineEdit(parent);
    field->setObjectName(QString::fromLatin1(name));
    // A notice that names the field keeps clear of it.
    nameFieldForNotices(caption, field);
    row->addWidget(caption);
    row->addWidget(field, 1);
    layout->addLayout(row);
    return field;
}

// Gives only the colours; `rebuild` appends the badge's shape to the string, so each result has to
// end with a semicolon. Stopped leaves the switch and gets the final colours.
QString badgeStyle(ServerStatus status) {
    switch (status) {
        case ServerStatus::Online:
            return QStringLiteral("background: #e0f2f1; color: #00695c;");
        case ServerStatus::Starting:
            return QStringLiteral("background: #fff8e1; color: #ff8f00;");
        case ServerStatus::Error:
            return QStringLiteral("background: #ffebee; color: #c62828;");
        case ServerStatus::Stopped:
            break;
    }
    return QStringLiteral("background: #fffde7; color: #f9a825;");
}

}  // namespace

// Uses the service shared across the program; the other constructor takes whichever service the
// caller hands in.
SonvaleServerTab::SonvaleServerTab(QWidget* parent) : SonvaleServerTab(SonvaleServerService::shared(), parent) {}

SonvaleServerTab::SonvaleServerTab(std::shared_ptr<SonvaleServerService> service, QWidget* parent)
    : QWidget(parent), service_(std::move(service)) {
    setObjectName(QStringLiteral("sonvaleServerTab"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new PageScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    outer->addWidget(scroll);
    auto* page = new QWidget(scroll);
    scroll->setWidget(page);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(16, 16, 16, 16);

    // Side by side where the window is wide enough, one below the other where it is not.
    auto* cards = new WrapLayout();
    cards->setContentsMargins(0, 0, 0, 0);
    // The cards create the labels, fields and buttons that `rebuild`, `loadValuesFromService` and
    // `refreshLog` write to without a null check, so all three must be built before the first of
    // these runs.
    cards->addWidget(buildControlCard());
    cards->addWidget(buildReachCard());
    layout->addLayout(cards);
    layout->addWidget(buildLogCard());

    layout->addStretch(1);

    connect(service_.get(), &SonvaleServerService::stateChanged, this, &SonvaleServerTab::rebuild);
    connect(service_.get(), &SonvaleServerService::logsChanged, this, [this] {
        // Bursts of output are drawn once per turn of the event loop.
        if (logRefreshPending_) return;
        logRefreshPending_ = true;
        // The tab is the timer's context object, so the call is dropped if the tab is destroyed
        // first. `refreshLog` clears the flag again.
        QTimer::singleShot(0, this, &SonvaleServerTab::refreshLog);
    });
    // The fields are filled before `rebuild` because the address lines are put together from the
    // port fields. This shows what the service holds now; `initialise` repeats both steps once the
    // service has finished its own start.
    loadValuesFromService();
    rebuild();
    refreshLog();
    tasks_.spawn(initialise());
}

SonvaleServerTab::~SonvaleServerTab() = default;

// The fields stay empty here and get their text from `loadValuesFromService`. Badge, error line
// and the enabled state of the start and stop buttons are set by `rebuild`.
QWidget* SonvaleServerTab::buildControlCard() {
    QFrame* frame = card(this, QStringLiteral("Server-Steuerung"), 420);
    auto* layout = qobject_cast<QVBoxLayout*>(frame->layout());
    badge_ = new QLabel(frame);
    badge_->setObjectName(QStringLiteral("serverStatusBadge"));
    layout->addWidget(badge_, 0, Qt::AlignLeft);

    hostField_ = formRow(layout, frame, QStringLiteral("Bind Host"), "serverHostField");
    portField_ = formRow(layout, frame, QStringLiteral("Public Port"), "serverPortField");
    // This is only a hint for on-screen keyboards. Letters can still be typed or pasted, so
    // `saveConfig` checks the number.
    portField_->setInputMethodHints(Qt::ImhDigitsOnly);
    internalPortField_ = formRow(layout, frame, QStringLiteral("Interner Port"), "serverInternalPortField");
    internalPortField_->setInputMethodHints(Qt::ImhDigitsOnly);

    auto* divider = new QFrame(frame);
    divider->setFrameShape(QFrame::HLine);
    layout->addWidget(divider);
    auto* expert = new QLabel(QStringLiteral("Experten-Pfade (Optional)"), frame);
    QFont ef = expert->font();
    ef.setBold(true);
    expert->setFont(ef);
    layout->addWidget(expert);

    // This row is built by hand instead of with `formRow` because it also holds the chooser
    // button. As a widget of its own it can carry one tooltip for caption, field and button.
    auto* pathRow = new QWidget(frame);
    pathRow->setToolTip(QStringLiteral("Leer lassen für das mitgelieferte Programm basion."));
    auto* pathLayout = new QHBoxLayout(pathRow);
    pathLayout->setContentsMargins(0, 0, 0, 0);
    auto* pathCaption = new QLabel(QStringLiteral("basion Pfad"), pathRow);
    pathCaption->setFixedWidth(110);
    programPathField_ = new QLineEdit(pathRow);
    programPathField_->setObjectName(QStringLiteral("serverProgramPathField"));
    programPathField_->setAccessibleName(QStringLiteral("basion Pfad"));
    programPathField_->setPlaceholderText(QStringLiteral("Leer: mitgeliefertes Programm basion"));
    programPicker_ = new QToolButton(pathRow);
    programPicker_->setObjectName(QStringLiteral("serverProgramPicker"));
    programPicker_->setIcon(style()->standardIcon(QStyle::SP_DirOpenIcon));
    programPicker_->setAccessibleName(QStringLiteral("Programm auswählen"));
    connect(programPicker_, &QToolButton::clicked, this, [this] { tasks_.spawn(pickProgram()); });
    pathLayout->addWidget(pathCaption);
    pathLayout->addWidget(programPathField_, 1);
    pathLayout->addWidget(programPicker_);
    layout->addWidget(pathRow);

    auto* saveRow = new QHBoxLayout();
    saveButton_ = new QPushButton(QStringLiteral("Speichern"), frame);
    saveButton_->setObjectName(QStringLiteral("saveServerConfigButton"));
    startButton_ = new QPushButton(QStringLiteral("Server starten"), frame);
    startButton_->setObjectName(QStringLiteral("startServerButton"));
    // The plain rule applies to every state, so without the `:disabled` rule a disabled button
    // would look just like an enabled one. The stop button needs its pair for the same reason.
    startButton_->setStyleSheet(QStringLiteral(
        "QPushButton { background: #1976d2; color: white; padding: 6px 16px; font-weight: bold; }"
        "QPushButton:disabled { background: #b0bec5; color: #eceff1; }"));
    saveRow->addWidget(saveButton_);
    saveRow->addWidget(startButton_, 1);
    layout->addLayout(saveRow);
    connect(saveButton_, &QPushButton::clicked, this, &SonvaleServerTab::saveConfig);
    connect(startButton_, &QPushButton::clicked, this, &SonvaleServerTab::startServer);

    auto* stopRow = new QHBoxLayout();
    stopButton_ = new QPushButton(QStringLiteral("Server stoppen"), frame);
    stopButton_->setObjectName(QStringLiteral("stopServerButton"));
    stopButton_->setStyleSheet(QStringLiteral(
        "QPushButton { background: #d32f2f; color: white; padding: 6px 16px; }"
        "QPushButton:disabled { background: #bdbdbd; color: #f5f5f5; }"));
    diagnoseButton_ = new QPushButton(style()->standardIcon(QStyle::SP_FileDialogInfoView), QStringLiteral("Diagnose"), frame);
    diagnoseButton_->setObjectName(QStringLiteral("diagnoseButton"));
    stopRow->addWidget(stopButton_);
    stopRow->addStretch(1);
    stopRow->addWidget(diagnoseButton_);
    layout->addLayout(stopRow);
    // Stopping does not go through `saveConfig`, so an invalid port in a field cannot keep the
    // server from being stopped.
    connect(stopButton_, &QPushButton::clicked, this, [this] { service_->stopServer(); });
    connect(diagnoseButton_, &QPushButton::clicked, this, [this] { tasks_.spawn(runDiagnostics()); });

    errorLabel_ = new QLabel(frame);
    errorLabel_->setObjectName(QStringLiteral("serverErrorLabel"));
    errorLabel_->setWordWrap(true);
    errorLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    errorLabel_->setStyleSheet(QStringLiteral("color: #c62828; font-weight: bold;"));
    layout->addWidget(errorLabel_);
    return frame;
}

// Only the frame and an empty label are made here. `rebuild` writes the addresses, and writes them
// again once `fetchIps` has the machine's list.
QWidget* SonvaleServerTab::buildReachCard() {
    QFrame* frame = card(this, QStringLiteral("Erreichbarkeit"), 380);
    auto* layout = qobject_cast<QVBoxLayout*>(frame->layout());
    auto* intro = new QLabel(QStringLiteral("Diese URLs kannst du in der Client-App als Server-IP eintragen."), frame);
    intro->setWordWrap(true);
    layout->addWidget(intro);
    addresses_ = new QLabel(frame);
    addresses_->setObjectName(QStringLiteral("serverAddresses"));
    addresses_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(addresses_);
    return frame;
}

// The fixed height keeps a long log scrolling inside its own view instead of stretching the page.
QWidget* SonvaleServerTab::buildLogCard() {
    QFrame* frame = card(this, QStringLiteral("Server Logs"), 0);
    frame->setFixedHeight(350);
    auto* layout = qobject_cast<QVBoxLayout*>(frame->layout());
    auto* header = qobject_cast<QLabel*>(layout->itemAt(0)->widget());
    // Taking the heading out of the layout leaves it a child of the frame, so it lives on and can
    // move into a row with the copy button. That row then takes its place at index 0.
    layout->removeWidget(header);
    auto* headerRow = new QHBoxLayout();
    headerRow->addWidget(header);
    headerRow->addStretch(1);
    copyButton_ = new QPushButton(QIcon::fromTheme(QStringLiteral("edit-copy"), style()->standardIcon(QStyle::SP_FileIcon)),
                                  QStringLiteral("Kopieren"), frame);
    copyButton_->setObjectName(QStringLiteral("copyServerLogsButton"));
    copyButton_->setFlat(true);
    connect(copyButton_, &QPushButton::clicked, this, &SonvaleServerTab::copyLogs);
    headerRow->addWidget(copyButton_);
    layout->insertLayout(0, headerRow);

    logView_ = new QPlainTextEdit(frame);
    logView_->setObjectName(QStringLiteral("serverLogView"));
    logView_->setReadOnly(true);
    wrapLogLines(logView_);
    logView_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSizeF(9);
    logView_->setFont(mono);
    logView_->setStyleSheet(QStringLiteral("QPlainTextEdit { background: #1e1e1e; color: #90caf9; }"));
    layout->addWidget(logView_, 1);
    return frame;
}

// The service has to finish `init` before its configuration is read again; that second load
// replaces what the fields held. The address lookup comes last, so the form is up to date without
// waiting for it.
QCoro::Task<> SonvaleServerTab::initialise() {
    QPointer<SonvaleServerTab> self(this);
    // The local copy keeps the service alive while the coroutine is suspended, even if the tab and
    // its own pointer are gone by then.
    std::shared_ptr<SonvaleServerService> service = service_;
    QCoro::Task<> initialising = service->init();
    co_await initialising;
    if (!self) co_return;
    loadValuesFromService();
    rebuild();
    QCoro::Task<> fetching = fetchIps();
    co_await fetching;
}

// The result is kept in a local until the tab is known to exist; only then may `lanIps_` be
// written. Until this finishes, `rebuild` lists just the loopback URL.
QCoro::Task<> SonvaleServerTab::fetchIps() {
    QPointer<SonvaleServerTab> self(this);
    std::shared_ptr<SonvaleServerService> service = service_;
    auto listing = service->getLanIps();
    const QStringList ips = co_await listing;
    if (!self) co_return;
    lanIps_ = ips;
    rebuild();
}

// A fallback is used only when the key is missing or the configuration is no object. The address
// lines are not refreshed here, so callers run `rebuild` afterwards.
void SonvaleServerTab::loadValuesFromService() {
    const nlohmann::ordered_json& config = service_->config();
    const auto field = [&config](const char* key, const QString& fallback) {
        return config.is_object() && config.contains(key) ? json_values::text(config.at(key)) : fallback;
    };
    hostField_->setText(field("host", QStringLiteral("0.0.0.0")));
    portField_->setText(field("port", QStringLiteral("8181")));
    internalPortField_->setText(field("internalPort", QStringLiteral("8188")));
    // The path of the basion program is stored under the key "pythonPath"; `saveConfig` has to
    // write the same key.
    programPathField_->setText(field("pythonPath", QString()));
}

// Both ports are checked before anything is handed on, so a bad internal port also keeps a valid
// public one from being stored. The first port that fails gets the focus, and the notice says
// which one it is. True means that the values passed and the save was handed to `tasks_`, not that
// it has finished.
bool SonvaleServerTab::saveConfig() {
    // A port the backend cannot use is refused here: saved as a default it
    // would start the server elsewhere than the field says.
    const std::optional<int> port = json_values::wholeNumber(portField_->text(), 1, 65535);
    if (!port) {
        showNotice(QStringLiteral("Bitte einen Public Port von 1 bis 65535 eingeben."));
        portField_->setFocus();
        return false;
    }
    const std::optional<int> internalPort = json_values::wholeNumber(internalPortField_->text(), 1, 65535);
    if (!internalPort) {
        showNotice(QStringLiteral("Bitte einen internen Port von 1 bis 65535 eingeben."));
        internalPortField_->setFocus();
        return false;
    }
    // The ports go in as numbers, not as the typed text; `loadValuesFromService` turns them back
    // into text.
    nlohmann::ordered_json values{{"host", hostField_->text().toStdString()},
                                  {"port", *port},
                                  {"internalPort", *internalPort},
                                  {"pythonPath", programPathField_->text().toStdString()}};
    tasks_.spawn(service_->saveConfig(std::move(values)));
    showNotice(QStringLiteral("Server Config gespeichert."));
    return true;
}

// When a port is refused, `saveConfig` has already told the user why, and the server is not
// started.
void SonvaleServerTab::startServer() {
    if (saveConfig()) tasks_.spawn(service_->startServer());
}

// Saves first, so a refused port ends the run before any test is made.
QCoro::Task<> SonvaleServerTab::runDiagnostics() {
    if (!saveConfig()) co_return;
    QPointer<SonvaleServerTab> self(this);
    std::shared_ptr<SonvaleServerService> service = service_;
    auto testing = service->runDiagnosticTest();
    const QString report = co_await testing;
    // The order matters: `isVisible` may be called only once the tab is known to exist. If the
    // user has moved to another page meanwhile, the report is dropped, no dialog appears and
    // `diagnosisShown` is not emitted.
    if (!self || !isVisible()) co_return;

    auto* dialog = new QDialog(this);
    dialog->setObjectName(QStringLiteral("diagnosisDialog"));
    dialog->setWindowTitle(QStringLiteral("Verbindungstest & Diagnose"));
    // Each run makes a new dialog as a child of the tab. Without this attribute closed dialogs
    // would pile up until the tab is destroyed.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(dialog);
    auto* title = new QLabel(QStringLiteral("Verbindungstest & Diagnose"), dialog);
    QFont tf = title->font();
    tf.setBold(true);
    title->setFont(tf);
    layout->addWidget(title);
    auto* text = new QPlainTextEdit(dialog);
    text->setObjectName(QStringLiteral("diagnosisReport"));
    text->setReadOnly(true);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPixelSize(13);
    text->setFont(mono);
    text->setPlainText(report);
    layout->addWidget(text, 1);
    auto* buttons = new QDialogButtonBox(dialog);
    QPushButton* close = buttons->addButton(QStringLiteral("Schließen"), QDialogButtonBox::AcceptRole);
    close->setObjectName(QStringLiteral("diagnosisCloseButton"));
    connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    layout->addWidget(buttons);
    dialog->resize(640, 420);
    // `open` returns at once, unlike `exec`, so the signal below goes out while the dialog is
    // still on screen.
    dialog->open();
    emit diagnosisShown(report);
}

// The flag is set before the first suspension, so a second click during the folder lookup or while
// the dialog is open does nothing.
QCoro::Task<> SonvaleServerTab::pickProgram() {
    if (choosing_) co_return;
    choosing_ = true;
    QPointer<SonvaleServerTab> self(this);
    // Opens where the field points; a field on a share that hangs never holds the window.
    auto resolving = chooserStartFolder(programPathField_->text());
    const QString start = co_await resolving;
    if (!self) co_return;
    const QString picked =
        isVisible() ? QFileDialog::getOpenFileName(this, QStringLiteral("Programm basion auswählen"), start) : QString();
    if (!self) co_return;
    choosing_ = false;
    // A cancelled dialog leaves the field as it was. A chosen path is stored only with the next
    // `saveConfig`.
    if (!picked.isEmpty()) programPathField_->setText(picked);
}

// Takes the text from the service and not from the view, so lines still waiting for a refresh are
// copied too.
void SonvaleServerTab::copyLogs() {
    QGuiApplication::clipboard()->setText(service_->logs().join(QLatin1Char('\n')));
    showNotice(QStringLiteral("Logs in die Zwischenablage kopiert."));
}

// The `ui::` is needed: inside the class the plain name finds this member, which takes one
// argument and hides the free function.
void SonvaleServerTab::showNotice(const QString& text) { ui::showNotice(this, text); }

QString SonvaleServerTab::noticeText() const { return currentNotice(this); }

// Sets every state-dependent widget anew from the service and the fields, so it can be called at
// any time after the cards are built and in any number.
void SonvaleServerTab::rebuild() {
    const ServerStatus status = service_->status();
    badge_->setText(backend::statusText(status));
    badge_->setStyleSheet(badgeStyle(status) + QStringLiteral(" border-radius: 10px; padding: 3px 10px; font-weight: bold;"));
    // Both buttons follow `isRunning` in opposite ways, so one of them is enabled and the other is
    // not.
    startButton_->setEnabled(!service_->isRunning());
    stopButton_->setEnabled(service_->isRunning());
    errorLabel_->setText(service_->lastError());
    errorLabel_->setVisible(!service_->lastError().isEmpty());

    // The port comes from the field and not from the stored configuration, so an edit that is not
    // saved yet shows up with the next `rebuild`. With two entries in `lanIps_` the list has three
    // URLs: loopback first, then one for each entry.
    const QString port = portField_->text();
    QStringList lines{QStringLiteral("•  http://127.0.0.1:") + port};
    for (const QString& ip : lanIps_) {
        lines.append(QStringLiteral("•  http://") + addressInUrl(ip) + QLatin1Char(':') + port);
    }
    lines.append(QString());
    lines.append(QStringLiteral("Interner whisper.cpp Endpoint:"));
    lines.append(QStringLiteral("http://127.0.0.1:") + internalPortField_->text());
    addresses_->setText(lines.join(QLatin1Char('\n')));
}

// The flag is cleared so that output arriving later can schedule the next refresh; left set, the
// log would stay as it is. The full text is passed each time.
void SonvaleServerTab::refreshLog() {
    logRefreshPending_ = false;
    logFollower_.show(logView_, service_->logs().join(QLatin1Char('\n')));
}

// Waits for the tasks spawned into `tasks_`, among them the saves and server starts that nothing
// else in the tab awaits.
QCoro::Task<> SonvaleServerTab::tasksEnded() {
    QCoro::Task<> joining = tasks_.join();
    co_await joining;
}

}  // namespace orvane::app::ui
