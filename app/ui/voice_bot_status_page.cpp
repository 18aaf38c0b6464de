/*
 * Draws the state of the current call and the bot's log, both read from the bot service behind the
 * tab state. A changed signal runs redraw, which passes the audio figures to the monitor, aligns
 * the debugging switch and then redraws the log; logsChanged redraws the log alone. The monitor
 * keeps no data between calls and decides from phase and connection which of its lines are
 * visible. Log display and clipboard copy go through the same filter, so both follow the debugging
 * switch.
 */
#include "ui/voice_bot_status_page.h"

#include <QCheckBox>
#include <QClipboard>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QTextBlock>
#include <QTextCursor>
#include <QVBoxLayout>

#include <algorithm>

#include "backend/voice_bot_service.h"
#include "core/shell/log_console_view.h"
#include "ui/log_follow.h"
#include "ui/notice_overlay.h"
#include "ui/voice_bot_shared_ui.h"
#include "ui/voice_bot_tab_state.h"

namespace orvane::app::ui {
namespace {

// Marks an internal message wherever it stands in the line. The filter hides such lines while
// advanced debugging is off, and redrawLog dims them while it is on.
const QString kDebugMark = QStringLiteral("[DEBUG]");

// One decimal with a point, as in "3.5 s".
QString seconds(double value) { return QString::number(value, 'f', 1) + QStringLiteral(" s"); }

QLabel* line(QWidget* parent, const char* name) {
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setWordWrap(true);
    return label;
}

}  // namespace

VoiceBotAudioMonitor::VoiceBotAudioMonitor(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    offline_ = line(this, "voicebot-monitor-offline");
    offline_->setText(QStringLiteral("Keine Live-Verbindung – Anzeige nicht aktuell."));
    phase_ = line(this, "voicebot-monitor-phase");
    QFont bold = phase_->font();
    bold.setBold(true);
    phase_->setFont(bold);
    rtp_ = line(this, "voicebot-monitor-rtp");
    level_ = new QProgressBar(this);
    level_->setObjectName(QStringLiteral("voicebot-monitor-level"));
    level_->setRange(0, 1000);
    level_->setTextVisible(false);
    level_->setFixedHeight(10);
    levelLine_ = line(this, "voicebot-monitor-level-line");
    silence_ = line(this, "voicebot-monitor-silence");
    recorded_ = line(this, "voicebot-monitor-recorded");
    note_ = line(this, "voicebot-monitor-note");
    note_->setText(QStringLiteral("Pegel über der Schwelle setzt den Stille-Timer zurück. "
                                  "Auch Hintergrundgeräusche können als Signal zählen."));
    note_->setStyleSheet(QStringLiteral("color: #64748b; font-size: 9pt;"));
    // The order here is the order from top to bottom. The element type is spelled out because the
    // members are pointers to different widget classes.
    for (QWidget* w : std::initializer_list<QWidget*>{offline_, phase_, rtp_, level_, levelLine_, silence_, recorded_, note_}) {
        layout->addWidget(w);
    }
}

QString VoiceBotAudioMonitor::phaseLabel(const QString& phase) {
    // Keys are plain ASCII and compared as Latin-1, while the labels hold umlauts and must be read
    // as UTF-8. The search is exact and case-sensitive.
    static const std::pair<const char*, const char*> labels[] = {
        {"idle", "Kein aktiver Anruf"},          {"listening", "Hört zu"},
        {"transcribing", "Whisper transkribiert"}, {"thinking", "KI-Antwort wird erzeugt"},
        {"synthesizing", "TTS wird erzeugt"},     {"playing", "Sprachausgabe läuft"},
        {"ended", "Anruf beendet"},               {"error", "Dialogfehler"},
        {"stopped", "Bot gestoppt"}};
    for (const auto& [key, label] : labels) {
        if (phase == QLatin1String(key)) return QString::fromUtf8(label);
    }
    return phase;
}

// Visibility falls into three steps: the phase and RTP lines need a live connection, the level bar
// also needs a phase of a running dialogue, and the silence, recording and note lines need the
// listening phase. In "playing", for example, the bar shows but the silence countdown does not; in
// "idle" only phase and RTP remain. Without a connection the method returns early, so old texts
// stay in the hidden labels until the next live update rewrites them.
void VoiceBotAudioMonitor::display(const backend::VoiceBotAudioDebug& d, bool live) {
    static const QStringList levelPhases{QStringLiteral("listening"), QStringLiteral("transcribing"),
                                         QStringLiteral("thinking"), QStringLiteral("synthesizing"),
                                         QStringLiteral("playing")};
    const bool levels = live && levelPhases.contains(d.phase);
    const bool listening = live && d.phase == QLatin1String("listening");
    offline_->setVisible(!live);
    phase_->setVisible(live);
    rtp_->setVisible(live);
    level_->setVisible(levels);
    levelLine_->setVisible(levels);
    silence_->setVisible(listening);
    recorded_->setVisible(listening);
    note_->setVisible(listening);
    if (!live) return;

    phase_->setText(phaseLabel(d.phase) + QStringLiteral(" · ") + seconds(d.phaseSeconds));
    // Tracking is tested first: while it is off, the receiving flag has no influence on the text.
    QString rtp = !d.rtpTracking  ? QStringLiteral("RTP-Empfang noch nicht erfasst")
                  : d.rtpReceiving ? QStringLiteral("RTP-Audio wird empfangen")
                                   : QStringLiteral("Keine aktuellen RTP-Audiopakete");
    rtp += QStringLiteral(" · %1 Pakete").arg(d.rtpPackets);
    // Tests whether an age is present, not its value, so an age of zero still appears as "0.0 s".
    if (d.lastPacketAgeSeconds) rtp += QStringLiteral(" · letztes vor ") + seconds(*d.lastPacketAgeSeconds);
    rtp_->setText(rtp);
    if (levels) {
        // Maps the level to the bar's range of 0 to 1000; adding 0.5 before the cut rounds to the
        // nearest step. An RMS of 400 gives 400 / 32768 = 0.0122, then 12.7, and is shown as 12;
        // 16384 gives 500. The clamp keeps larger values at a full bar.
        const double fill = std::clamp(static_cast<double>(d.rms) / 32768.0, 0.0, 1.0);
        level_->setValue(static_cast<int>(fill * 1000.0 + 0.5));
        // The colour follows the reported signal flag, green for speech and orange for none. Level
        // and threshold are not compared here, so bar and text below agree with each other.
        level_->setStyleSheet(QStringLiteral("QProgressBar { border: none; background: #e2e8f0; border-radius: 4px; }"
                                             "QProgressBar::chunk { background: %1; border-radius: 4px; }")
                                  .arg(d.signal ? QStringLiteral("#16a34a") : QStringLiteral("#ea580c")));
        levelLine_->setText(QStringLiteral("Audiopegel (RMS): %1 · Aktive Schwelle: %2 · ").arg(d.rms).arg(d.threshold) +
                            (d.signal ? QStringLiteral("Sprachsignal erkannt") : QStringLiteral("Kein Sprachsignal")));
    }
    if (listening) {
        // A missing remaining time means that no countdown is running, which the text presents as
        // waiting for the first speech.
        silence_->setText(d.silenceRemainingSeconds
                              ? QStringLiteral("Transkription nach Stille in ") + seconds(*d.silenceRemainingSeconds)
                              : QStringLiteral("Warte auf erstes Sprachsignal."));
        recorded_->setText(QStringLiteral("Aufnahme: ") + seconds(d.recordedSeconds));
    }
}

VoiceBotStatusPage::VoiceBotStatusPage(VoiceBotTabState& state, LogFollower& follower, QWidget* parent)
    : QWidget(parent), state_(state), follower_(follower) {
    monitor_ = new VoiceBotAudioMonitor();
    QWidget* monitorCard = shared_ui::card(QStringLiteral("Live-Audiodiagnose"), {monitor_});

    auto* copy = new QPushButton(style()->standardIcon(QStyle::SP_FileIcon), QStringLiteral("Kopieren"));
    copy->setObjectName(QStringLiteral("voicebot-log-copy"));
    copy->setFlat(true);
    connect(copy, &QPushButton::clicked, this, &VoiceBotStatusPage::copyLines);
    debugging_ = new QCheckBox(QStringLiteral("Erweitertes Debugging"));
    debugging_->setObjectName(QStringLiteral("voicebot-advanced-debugging"));
    // Enabled at all times, also while the bot runs.
    connect(debugging_, &QCheckBox::clicked, this, [this](bool on) { state_.setAdvancedDebugging(on); });
    auto* explain = new QLabel(QStringLiteral("Blendet interne Meldungen (Audio-Pegel, TTS-Generierung, SIP-Rohpakete) ein/aus."));
    explain->setWordWrap(true);
    explain->setStyleSheet(QStringLiteral("color: #64748b; font-size: 9pt;"));
    log_ = new QPlainTextEdit();
    log_->setObjectName(QStringLiteral("voicebot-log-view"));
    log_->setReadOnly(true);
    wrapLogLines(log_);
    log_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSizeF(9);
    log_->setFont(mono);
    log_->setStyleSheet(QStringLiteral("QPlainTextEdit { background: #0f172a; color: #93c5fd; border-radius: 8px; }"));
    QWidget* logCard = shared_ui::card(QStringLiteral("Live-Protokoll (SIP, Transkript, Kalender)"),
                                       {debugging_, explain, log_}, {}, copy);
    // The fixed height makes a long log scroll inside its card.
    logCard->setFixedHeight(420);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(shared_ui::page({monitorCard, logCard}));
    connect(&state_, &VoiceBotTabState::changed, this, &VoiceBotStatusPage::redraw);
    connect(&state_, &VoiceBotTabState::logsChanged, this, &VoiceBotStatusPage::redrawLog);
    redraw();
}

// Reads the service's lines afresh on each call and keeps their order. With advanced debugging on,
// all lines pass.
QStringList VoiceBotStatusPage::visibleLines() const {
    QStringList out;
    for (const QString& l : state_.bot().logs()) {
        if (state_.advancedDebugging || !l.contains(kDebugMark)) out.append(l);
    }
    return out;
}

void VoiceBotStatusPage::redraw() {
    monitor_->display(state_.bot().audioDebug(), state_.bot().liveAudioConnected());
    // The switch reports through clicked, which setChecked does not emit, so this update from the
    // state cannot run back into setAdvancedDebugging.
    if (debugging_->isChecked() != state_.advancedDebugging) debugging_->setChecked(state_.advancedDebugging);
    redrawLog();
}

void VoiceBotStatusPage::redrawLog() {
    // Flipping the debugging switch changes this list only if the log holds marked lines;
    // otherwise the view is left as it is.
    const QStringList lines = visibleLines();
    // Rebuilt only when the lines change, so a selection survives the polls.
    if (drawn_ && lines == shown_) return;
    // shown_ starts empty and would equal an empty log, so this flag lets the very first call
    // through.
    drawn_ = true;
    shown_ = lines;
    follower_.show(log_, lines.join(QLatin1Char('\n')));
    QTextCharFormat dim;
    dim.setForeground(QColor(255, 255, 255, 140));
    // Runs after the text has been set, since the format belongs to the blocks now in the
    // document. The view is read-only for the user, but a text cursor may still change formats,
    // and the text itself stays the same.
    for (QTextBlock b = log_->document()->begin(); b.isValid(); b = b.next()) {
        if (!b.text().contains(kDebugMark)) continue;
        QTextCursor c(b);
        c.select(QTextCursor::BlockUnderCursor);
        c.setCharFormat(dim);
    }
}

void VoiceBotStatusPage::copyLines() {
    // Copies the filtered lines as they are at this moment, regardless of any selection in the
    // view.
    QGuiApplication::clipboard()->setText(visibleLines().join(QLatin1Char('\n')));
    showNotice(this, QStringLiteral("Angezeigte Logs in Zwischenablage kopiert."));
}

}  // namespace orvane::app::ui
