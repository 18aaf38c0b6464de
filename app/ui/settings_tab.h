#pragma once
// Content of the main screen's tab "Einstellungen". This build does not contain
// the settings screen yet, so the tab says so plainly.
#include "ui/unavailable_panel.h"

namespace orvane::app::ui {

class SettingsTab : public UnavailablePanel {
    Q_OBJECT
public:
    explicit SettingsTab(QWidget* parent = nullptr);
};

}  // namespace orvane::app::ui
