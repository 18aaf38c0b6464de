#pragma once
// The content of a screen area whose function this build does not contain
// yet: its title and one plain sentence saying so, centred.
#include <QWidget>

namespace orvane::app::ui {

class UnavailablePanel : public QWidget {
    Q_OBJECT
public:
    explicit UnavailablePanel(const QString& title, QWidget* parent = nullptr);

    static QString notice();  // "Dieser Bereich ist noch nicht verfügbar."
};

}  // namespace orvane::app::ui
