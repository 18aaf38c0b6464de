#pragma once
// The voice-bot tab's page "Telefonie (SIP)": the SIP account with which the
// bot registers as an extension of the practice's telephone system.
#include <QWidget>

class QLineEdit;

namespace orvane::app::ui {

class VoiceBotTabState;

class VoiceBotSipPage final : public QWidget {
    Q_OBJECT
public:
    VoiceBotSipPage(VoiceBotTabState& state, QWidget* parent = nullptr);

private:
    void redraw();

    VoiceBotTabState& state_;
    QList<QLineEdit*> fields_;
};

}  // namespace orvane::app::ui
