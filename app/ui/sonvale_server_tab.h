#pragma once
// Content of the main screen's tab "Sonvale Server". This build does not contain
// the speech server screen yet, so the tab says so plainly.
#include "ui/unavailable_panel.h"

namespace orvane::app::ui {

class SonvaleServerTab : public UnavailablePanel {
    Q_OBJECT
public:
    explicit SonvaleServerTab(QWidget* parent = nullptr);
};

}  // namespace orvane::app::ui
