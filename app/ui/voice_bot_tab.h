#pragma once
// Content of the main screen's tab "Voice-Bot". This build does not contain
// the voice-bot screens yet, so the tab says so plainly.
#include "ui/unavailable_panel.h"

namespace orvane::app::ui {

class VoiceBotTab : public UnavailablePanel {
    Q_OBJECT
public:
    explicit VoiceBotTab(QWidget* parent = nullptr);
};

}  // namespace orvane::app::ui
