#pragma once
// The voice-bot tab's page "Spracherkennung": when a caller counts as
// speaking, as finished and as interrupting the bot, with the microphone test
// that tries the speech threshold on the computer's own microphone.
#include <QWidget>

#include "ui/voice_bot_microphone_test.h"

class QCheckBox;
class QLineEdit;

namespace orvane::app::ui {

class VoiceBotTabState;

class VoiceBotSttPage final : public QWidget {
    Q_OBJECT
public:
    VoiceBotSttPage(VoiceBotTabState& state, RecorderFactory makeRecorder = {}, QWidget* parent = nullptr);

private:
    void redraw();

    VoiceBotTabState& state_;
    QLineEdit* threshold_ = nullptr;
    QLineEdit* pause_ = nullptr;
    QCheckBox* bargeIn_ = nullptr;
    QLineEdit* bargeThreshold_ = nullptr;
    QLineEdit* bargeMinimum_ = nullptr;
};

}  // namespace orvane::app::ui
