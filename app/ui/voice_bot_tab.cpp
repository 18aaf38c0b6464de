/*
 * Frames the voice-bot pages with a header, a download banner and a bar for saving, starting and
 * stopping. A stack shows a progress indicator while the state loads; the first redraw after that
 * builds the real content, and later ones only refresh it. The state reports through signals:
 * changed leads to redraw, refused to the field that needs correcting, notice and message to
 * pop-ups. In the other direction the buttons spawn the state's coroutines, so a click does not
 * wait for the work. The banner lies outside the layouts, so placeBanner must run whenever the tab
 * row moves or changes size.
 */
#include "ui/voice_bot_tab.h"

#include <QFileDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QStackedWidget>
#include <QTabBar>
#include <QTabWidget>
#include <QTextLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <vector>

#include "backend/voice_bot_config_manager.h"
#include "backend/voice_bot_service.h"
#include "core/shell/transient_notice.h"
#include "ui/app_icons.h"
#include "ui/notice_overlay.h"
#include "ui/voice_bot_calendar_page.h"
#include "ui/voice_bot_dialog_page.h"
#include "ui/voice_bot_shared_ui.h"
#include "ui/voice_bot_sip_page.h"
#include "ui/voice_bot_status_page.h"
#include "ui/voice_bot_stt_page.h"
#include "ui/voice_bot_tab_state.h"
#include "ui/voice_bot_tts_page.h"

namespace orvane::app::ui {
namespace {

// Text and background colour of the badge.
std::pair<const char*, const char*> badgeColours(VoiceBotStatus status) {
    // Stopped leaves the switch and takes the colours at the end, which also serve a value outside
    // the enum. The strings are literals, so the returned pointers stay valid.
    switch (status) {
        case VoiceBotStatus::Starting:
            return {"#B45309", "#FEF3C7"};
        case VoiceBotStatus::Running:
            return {"#0F766E", "#CCFBF1"};
        case VoiceBotStatus::Error:
            return {"#BE123C", "#FFE4E6"};
        case VoiceBotStatus::Stopped:
            break;
    }
    return {"#CA8A04", "#FEF9C3"};
}

// Turns the save's task with its bool into one without a result, which is what the save button
// spawns. The task is taken by value, so it lives in this coroutine's frame until it has finished.
QCoro::Task<> discardResult(QCoro::Task<bool> task) { co_await task; }

// As many lines of its text as its height holds, the last one ending in
// "…" when more would follow; text() and the tooltip hold all of it.
class ClippedLines final : public QLabel {
public:
    using QLabel::QLabel;
    // A minimum width of zero lets the row squeeze the text instead of the text widening the row;
    // one line of height is kept.
    QSize minimumSizeHint() const override { return {0, fontMetrics().lineSpacing()}; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setPen(palette().color(foregroundRole()));
        const QRect area = contentsRect();
        const QFontMetrics metrics = fontMetrics();
        // Whole lines only: a height of 35 with a line spacing of 16 gives 2. A height below one
        // line still gives 1, so something is drawn.
        const int room = std::max(1, area.height() / metrics.lineSpacing());
        QTextLayout layout(text(), font());
        // The text is broken at the current width on every paint, so a resize needs no stored line
        // breaks to be renewed.
        std::vector<std::pair<int, int>> lines;  // start, length
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(area.width());
            lines.emplace_back(line.textStart(), line.textLength());
        }
        layout.endLayout();
        const int shown = std::min<int>(room, static_cast<int>(lines.size()));
        // Centres the block of lines vertically. With height 35 and two lines of 16, it starts (35
        // - 32) / 2 = 1 pixel below the top. The ascent is added because drawText takes the
        // baseline, not the upper edge.
        int y = area.top() + (area.height() - shown * metrics.lineSpacing()) / 2 + metrics.ascent();
        for (int i = 0; i < shown; ++i, y += metrics.lineSpacing()) {
            const bool last = i == shown - 1;
            // The last visible line receives all the remaining text, not just its own piece. If
            // that is too wide, elidedText cuts it and adds the ellipsis; if nothing follows, it
            // fits and stays unchanged.
            const QString part = last ? text().mid(lines[i].first) : text().mid(lines[i].first, lines[i].second);
            painter.drawText(area.left(), y, metrics.elidedText(part.trimmed(), Qt::ElideRight, area.width()));
        }
    }
};

}  // namespace

QString VoiceBotTab::badgeText(VoiceBotStatus status) {
    switch (status) {
        case VoiceBotStatus::Starting:
            return QStringLiteral("Initialisiere SIP / TTS...");
        case VoiceBotStatus::Running:
            return QStringLiteral("Modul Aktiv im Backend");
        case VoiceBotStatus::Error:
            return QStringLiteral("Fehler");
        case VoiceBotStatus::Stopped:
            break;
    }
    return QStringLiteral("Gestoppt");
}

// Uses the shared configuration manager and bot service; the constructor below accepts other
// instances.
VoiceBotTab::VoiceBotTab(TaskScope& tasks, QWidget* parent)
    : VoiceBotTab(backend::VoiceBotConfigManager::shared(), backend::VoiceBotService::shared(), tasks, parent) {}

VoiceBotTab::VoiceBotTab(std::shared_ptr<backend::VoiceBotConfigManager> configs,
                         std::shared_ptr<backend::VoiceBotService> bot, TaskScope& tasks, QWidget* parent)
    : QWidget(parent), state_(new VoiceBotTabState(std::move(configs), std::move(bot), tasks, this)) {
    setObjectName(QStringLiteral("voiceBotTab"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    stack_ = new QStackedWidget(this);
    layout->addWidget(stack_);

    // While the configuration loads, only a centred progress indicator.
    auto* waiting = new QWidget(stack_);
    auto* waitLayout = new QVBoxLayout(waiting);
    auto* spinner = new QProgressBar(waiting);
    spinner->setObjectName(QStringLiteral("voicebot-loading"));
    // Equal minimum and maximum turn the bar into an indicator that moves without a percentage.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedWidth(160);
    waitLayout->addStretch(1);
    waitLayout->addWidget(spinner, 0, Qt::AlignCenter);
    waitLayout->addStretch(1);
    stack_->addWidget(waiting);

    connect(state_, &VoiceBotTabState::notice, this,
            [this](const QString& text, NoticeTone tone) { showNotice(this, text, tone); });
    connect(state_, &VoiceBotTabState::message, this, [this](const QString& title, const QString& text) {
        // open() returns at once, unlike exec(), so the state's signal is not held up by the
        // dialog. The box therefore has to outlive this function and deletes itself when closed.
        auto* box = new QMessageBox(QMessageBox::NoIcon, title, text, QMessageBox::Ok, window());
        box->setObjectName(QStringLiteral("voicebot-message"));
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->button(QMessageBox::Ok)->setText(QStringLiteral("OK"));
        box->open();
    });
    // Gives the state a way to ask for a folder without dealing with widgets. The call blocks
    // until the dialog closes and returns an empty string when the user cancels.
    state_->chooseFolder = [this](const QString& title, const QString& startFolder) {
        return QFileDialog::getExistingDirectory(window(), title, startFolder);
    };
    connect(state_, &VoiceBotTabState::refused, this, &VoiceBotTab::showRefused);
    connect(state_, &VoiceBotTabState::changed, this, &VoiceBotTab::redraw);
    // Comes after the connections, so that nothing start() emits is lost. The redraw that follows
    // picks the right stack page even if no signal was sent.
    state_->start();
    redraw();
}

VoiceBotTab::~VoiceBotTab() = default;

void VoiceBotTab::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Spontaneous events come from the window system, for example when a minimised window is
    // restored. They are no change of tab and must not reload the model list.
    if (event->spontaneous()) return;
    // Back from another main tab: the language-model server may have been
    // changed there. The first showing loads the list with the values.
    if (shownBefore_ && !state_->loading) state_->spawn(state_->refreshOllamaModels());
    shownBefore_ = true;
}

// Searches the pages in tab order and stops at the first one holding an editor for the field.
// Before the content has been built there is nothing to search. If the barge-in threshold is
// refused while barge-in is off, its editor is disabled, so the "Spracherkennung" page opens and
// the enabled switch gets the focus; not being a line edit, it has no text to select.
void VoiceBotTab::showRefused(VoiceBotField field) {
    if (!pages_) return;
    for (int i = 0; i < pages_->count(); ++i) {
        QWidget* editor = nullptr;
        QWidget* control = shared_ui::correctionControl(pages_->widget(i), field, &editor);
        if (!editor) continue;
        pages_->setCurrentIndex(i);
        // The editor exists but neither it nor a switch can take input now, so showing its page is
        // all that happens.
        if (!control) return;
        control->setFocus(Qt::OtherFocusReason);
        // What the user types next replaces the refused value.
        if (auto* edit = qobject_cast<QLineEdit*>(control)) edit->selectAll();
        // Climbs from the control to the nearest scroll area, because the control may lie outside
        // the visible part of its page.
        for (QWidget* w = control->parentWidget(); w; w = w->parentWidget()) {
            if (auto* scroll = qobject_cast<QScrollArea*>(w)) {
                scroll->ensureWidgetVisible(control);
                break;
            }
        }
        return;
    }
}

// Called once, by redraw, which puts the result on the stack. It sets the members that redraw and
// placeBanner use, so neither may touch them earlier.
QWidget* VoiceBotTab::buildContent() {
    auto* content = new QWidget(stack_);
    content->setObjectName(QStringLiteral("voicebot-content"));
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(16, 12, 16, 12);

    auto* header = new QHBoxLayout();
    auto* title = new QLabel(QStringLiteral("Telefonie KI-Assistent & Terminkalender"), content);
    QFont tf = title->font();
    tf.setBold(true);
    tf.setPointSizeF(tf.pointSizeF() * 1.5);
    title->setFont(tf);
    header->addWidget(title, 1);
    // What to do when the start was refused, beside the badge.
    startHint_ = new QLabel(content);
    startHint_->setObjectName(QStringLiteral("voicebot-start-hint"));
    startHint_->setWordWrap(true);
    startHint_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    startHint_->setStyleSheet(QStringLiteral("color: #BE123C; font-weight: bold; font-size: 8pt;"));
    startHint_->setVisible(false);
    header->addWidget(startHint_, 2);
    badge_ = new QLabel(content);
    badge_->setObjectName(QStringLiteral("voicebot-status-badge"));
    header->addWidget(badge_);
    // As high as the title and two lines of the hint, whether it is shown or
    // not: a failure beside the badge moves nothing below the header. A
    // longer reason is cut; its tooltip holds all of it.
    auto* headerBox = new QWidget(content);
    headerBox->setObjectName(QStringLiteral("voicebot-header"));
    header->setContentsMargins(0, 0, 0, 0);
    headerBox->setLayout(header);
    const int titleHeight = title->sizeHint().height();
    const int hintLines = 2 * startHint_->fontMetrics().lineSpacing() + 2;
    headerBox->setFixedHeight(std::max(titleHeight, hintLines));
    // What the hint's lines need beyond the title comes out of the margin
    // above, so that the page tabs keep their place.
    const int taller = std::max(0, hintLines - titleHeight);
    // With a title 24 high and a hint needing 28, the header grows by 4 and the margin shrinks
    // from 12 to 8: 8 + 28 equals 12 + 24, and the tabs stay put. The margin never falls below 2,
    // so a hint needing over 10 extra pixels does push the tabs down.
    layout->setContentsMargins(16, std::max(2, 12 - taller), 16, 12);
    layout->addWidget(headerBox);

    // The download banner stands in the page tabs' row, right of the tabs:
    // when it appears, nothing moves.
    banner_ = new QWidget(content);
    // Deliberately added to no layout: placeBanner sets its geometry, so showing or hiding it
    // cannot shift the rows around it.
    banner_->setObjectName(QStringLiteral("voicebot-download-banner"));
    auto* bannerRow = new QHBoxLayout(banner_);
    bannerRow->setContentsMargins(0, 0, 0, 0);
    bannerSpinner_ = new QProgressBar(banner_);
    bannerSpinner_->setRange(0, 0);
    bannerSpinner_->setTextVisible(false);
    bannerSpinner_->setFixedSize(40, 8);
    bannerCheck_ = new QLabel(banner_);
    bannerCheck_->setObjectName(QStringLiteral("voicebot-download-mark"));
    bannerText_ = new ClippedLines(banner_);
    bannerText_->setObjectName(QStringLiteral("voicebot-download-text"));
    // Two lines in the height of the tab row hold most of a failure's sentence.
    bannerText_->setStyleSheet(QStringLiteral("font-size: 8pt;"));
    bannerRow->addWidget(bannerSpinner_);
    bannerRow->addWidget(bannerCheck_);
    bannerRow->addWidget(bannerText_, 1);

    pages_ = new QTabWidget(content);
    pages_->setObjectName(QStringLiteral("voicebot-pages"));
    pages_->setDocumentMode(true);
    pages_->tabBar()->setExpanding(false);
    pages_->setUsesScrollButtons(true);
    // The double ampersands in the titles below appear as a single one; one alone would mark a
    // keyboard shortcut.
    pages_->addTab(new VoiceBotSipPage(*state_, pages_), QStringLiteral("Telefonie (SIP)"));
    pages_->addTab(new VoiceBotDialogPage(*state_, pages_), QStringLiteral("KI && Dialog"));
    pages_->addTab(new VoiceBotTtsPage(*state_, pages_), QStringLiteral("Sprachausgabe (TTS)"));
    pages_->addTab(new VoiceBotSttPage(*state_, {}, pages_), QStringLiteral("Spracherkennung"));
    pages_->addTab(new VoiceBotCalendarPage(*state_, pages_), QStringLiteral("Termine && Provider"));
    pages_->addTab(new VoiceBotStatusPage(*state_, follower_, pages_), QStringLiteral("Status && Protokoll"));
    layout->addWidget(pages_, 1);
    // Both widgets are watched because the tab bar can move or change its size on its own, for
    // instance when the tab widget lays out its parts after a resize.
    pages_->installEventFilter(this);
    pages_->tabBar()->installEventFilter(this);

    auto* bar = new QFrame(content);
    bar->setObjectName(QStringLiteral("voicebotControlBar"));
    bar->setStyleSheet(shared_ui::cardStyle(bar->objectName()));
    auto* barRow = new QHBoxLayout(bar);
    save_ = new QPushButton(appIcon(AppIcon::Copy), QStringLiteral("Einstellungen speichern"), bar);
    save_->setObjectName(QStringLiteral("voicebot-save"));
    stop_ = new QPushButton(appIcon(AppIcon::Stop), QStringLiteral("Bot Stoppen"), bar);
    stop_->setObjectName(QStringLiteral("voicebot-stop"));
    start_ = new QPushButton(appIcon(AppIcon::Play), QStringLiteral("Bot Starten"), bar);
    start_->setObjectName(QStringLiteral("voicebot-start"));
    start_->setStyleSheet(QStringLiteral("QPushButton { background: #0f766e; color: white; padding: 6px 16px; font-weight: bold; }"
                                         "QPushButton:disabled { background: #cbd5e1; color: #f1f5f9; }"));
    barRow->addWidget(save_);
    barRow->addStretch(1);
    barRow->addWidget(stop_);
    barRow->addWidget(start_);
    layout->addWidget(bar);
    keepNoticesAbove(bar);
    // Each button only spawns a task; which buttons are enabled is decided in redraw once the
    // state reports a change.
    connect(save_, &QPushButton::clicked, this, [this] { state_->spawn(discardResult(state_->saveValues())); });
    connect(stop_, &QPushButton::clicked, this, [this] { state_->spawn(state_->stopBot()); });
    connect(start_, &QPushButton::clicked, this, [this] { state_->spawn(state_->startBot()); });
    return content;
}

bool VoiceBotTab::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Resize || event->type() == QEvent::Move || event->type() == QEvent::LayoutRequest) {
        placeBanner();
    }
    // The event is only observed and still reaches the watched widget.
    return QWidget::eventFilter(watched, event);
}

void VoiceBotTab::placeBanner() {
    if (!banner_ || !pages_) return;
    QWidget* content = banner_->parentWidget();
    const QTabBar* tabs = pages_->tabBar();
    // All positions are converted to the content widget's coordinates, since that is the banner's
    // parent.
    const QPoint row = tabs->mapTo(content, QPoint(0, 0));
    // Starts 24 pixels after the width the tabs ask for. With the row at 16, tabs of 600 and pages
    // 1000 wide, the banner runs from 640 to 1016 and is 376 wide. If the tabs fill the row, the
    // difference turns negative and the width becomes 0.
    const int left = row.x() + tabs->sizeHint().width() + 24;
    const int right = pages_->mapTo(content, QPoint(pages_->width(), 0)).x();
    const int twoLines = 2 * bannerText_->fontMetrics().lineSpacing();
    const int height = std::max(tabs->height(), twoLines);
    // Taller than the tabs, it reaches into the page's own gap above its first card.
    banner_->setGeometry(left, row.y(), std::max(0, right - left), height);
    // The tab widget was created after the banner and would otherwise cover it.
    banner_->raise();
}

void VoiceBotTab::redraw() {
    if (state_->loading) {
        stack_->setCurrentIndex(0);
        return;
    }
    // A count of 1 means that only the waiting page exists, so the content is built once and kept
    // for later redraws.
    if (stack_->count() == 1) stack_->addWidget(buildContent());
    stack_->setCurrentIndex(1);
    const backend::VoiceBotService& bot = state_->bot();
    const auto [fg, bg] = badgeColours(bot.status());
    badge_->setText(badgeText(bot.status()));
    badge_->setStyleSheet(QStringLiteral("color: %1; background: %2; border-radius: 10px; padding: 4px 12px; font-weight: bold;")
                              .arg(QLatin1String(fg), QLatin1String(bg)));
    const QString hint = state_->startHint();
    startHint_->setText(hint);
    startHint_->setToolTip(hint);
    startHint_->setVisible(!hint.isEmpty());
    const bool downloading = bot.isDownloadingTts();
    // The banner outlasts the download as long as a progress text remains, so the result can still
    // be read.
    banner_->setVisible(downloading || !bot.downloadProgress().isEmpty());
    bannerSpinner_->setVisible(downloading);
    bannerCheck_->setVisible(!downloading);
    // An error counts only after the download has ended; while it runs, the spinner takes the
    // mark's place. With no error text, the finished download gets the check mark.
    const bool failed = !downloading && !bot.downloadError().isEmpty();
    bannerCheck_->setText(failed ? QStringLiteral("✖") : QStringLiteral("✔"));
    bannerCheck_->setAccessibleName(failed ? QStringLiteral("Fehler") : QStringLiteral("Fertig"));
    bannerCheck_->setStyleSheet(failed ? QStringLiteral("color: #dc2626; font-weight: bold;")
                                       : QStringLiteral("color: #16a34a; font-weight: bold;"));
    bannerText_->setText(bot.downloadProgress());
    bannerText_->setToolTip(bot.downloadProgress());
    // Texts and visibility may just have changed, and the banner has no layout to react to that.
    placeBanner();
    // Saving and starting need an idle state, stopping a busy one, so stop is enabled exactly when
    // the other two are not.
    const bool busy = state_->isBusy();
    save_->setEnabled(!busy);
    stop_->setEnabled(busy);
    start_->setEnabled(!busy);
}

}  // namespace orvane::app::ui
