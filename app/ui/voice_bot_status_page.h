#pragma once
// The voice-bot tab's page "Status & Protokoll": the live audio diagnostics
// of the current call and the bot's live log, filtered, colour-coded,
// following new lines and copyable, with the advanced-debugging switch.
#include <QStringList>
#include <QWidget>

#include "backend/voice_bot_config.h"

class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

namespace orvane::app::ui {

class LogFollower;
class VoiceBotTabState;

// The card "Live-Audiodiagnose".
class VoiceBotAudioMonitor final : public QWidget {
    Q_OBJECT
public:
    explicit VoiceBotAudioMonitor(QWidget* parent = nullptr);
    void display(const backend::VoiceBotAudioDebug& debug, bool live);
    // The German label of a phase; an unlisted phase as its raw text.
    static QString phaseLabel(const QString& phase);

private:
    QLabel* offline_;
    QLabel* phase_;
    QLabel* rtp_;
    QProgressBar* level_;
    QLabel* levelLine_;
    QLabel* silence_;
    QLabel* recorded_;
    QLabel* note_;
};

class VoiceBotStatusPage final : public QWidget {
    Q_OBJECT
public:
    VoiceBotStatusPage(VoiceBotTabState& state, LogFollower& follower, QWidget* parent = nullptr);

    // The log lines the filter lets through, oldest first.
    QStringList visibleLines() const;

private:
    void redraw();
    void redrawLog();
    void copyLines();

    VoiceBotTabState& state_;
    LogFollower& follower_;
    VoiceBotAudioMonitor* monitor_;
    QCheckBox* debugging_;
    QPlainTextEdit* log_;
    QStringList shown_;
    bool drawn_ = false;
};

}  // namespace orvane::app::ui
