#include "ui/voice_bot_tab.h"

namespace orvane::app::ui {

VoiceBotTab::VoiceBotTab(QWidget* parent) : UnavailablePanel(QStringLiteral("Voice-Bot"), parent) {}

}  // namespace orvane::app::ui
