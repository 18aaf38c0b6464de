#pragma once
// The voice-bot tab's page "Termine & Provider": the slot length, the weekly
// windows in which the bot may book (a dialog for several days at once, copy
// and paste of a day's windows as text) and the synchronisation with an
// online calendar, with its connection test and a manual sync.
#include <QDialog>
#include <QWidget>

#include <optional>
#include <vector>

#include "ui/opening_hours_input.h"

class QCheckBox;
class QComboBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;

namespace orvane::app::ui {

class VoiceBotTabState;

// "Sprechzeiten einstellen": the days and the window to apply to them.
class IntervalDialog final : public QDialog {
    Q_OBJECT
public:
    IntervalDialog(const std::optional<QString>& dayKey, const std::optional<QString>& interval, QWidget* parent);

    QStringList selectedDays() const;
    // The free text when it is not blank, else "start-end".
    QString textToRead() const;
    bool replaceExisting() const;
    // The error line: why the last "Übernehmen" was refused; empty when none.
    QString problem() const;

public slots:
    // Closes only when at least one day is selected and the text reads; else
    // says why in the dialog and keeps everything as typed.
    void accept() override;

private:
    void takeWindowFrom(const QString& text);
    void refuse(const QString& why, QLineEdit* where);

    std::vector<QPushButton*> days_;
    QLineEdit* from_ = nullptr;
    QLineEdit* to_ = nullptr;
    QLineEdit* free_ = nullptr;
    QCheckBox* replace_ = nullptr;
    QLabel* error_ = nullptr;
};

// Opens the dialog over `parent`; "Übernehmen" applies it to the tab state
// (while the state still exists).
void showAddIntervalDialog(QWidget* parent, VoiceBotTabState& state, std::optional<QString> initialDayKey = std::nullopt,
                           std::optional<QString> initialInterval = std::nullopt);

class VoiceBotCalendarPage final : public QWidget {
    Q_OBJECT
public:
    VoiceBotCalendarPage(VoiceBotTabState& state, QWidget* parent = nullptr);

private:
    QWidget* buildHoursCard();
    QWidget* buildSyncCard();
    void redraw();
    void redrawHours();

    VoiceBotTabState& state_;
    QLineEdit* slotLength_ = nullptr;
    QPushButton* severalDays_ = nullptr;
    QGridLayout* hoursGrid_ = nullptr;
    std::vector<QWidget*> hoursRows_;
    std::vector<QStringList> drawnHours_;
    std::optional<bool> drawnBusy_;

    QCheckBox* syncSwitch_ = nullptr;
    QWidget* syncBody_ = nullptr;
    QComboBox* provider_ = nullptr;
    QWidget* caldavBlock_ = nullptr;
    QWidget* outlookBlock_ = nullptr;
    QLineEdit* url_ = nullptr;
    QLineEdit* user_ = nullptr;
    QLabel* userCaption_ = nullptr;
    QLineEdit* password_ = nullptr;
    QLabel* passwordCaption_ = nullptr;
    QLineEdit* clientId_ = nullptr;
    QLineEdit* tenantId_ = nullptr;
    QLineEdit* mailbox_ = nullptr;
    QLineEdit* secret_ = nullptr;
    QWidget* calendarNameBlock_ = nullptr;
    QLineEdit* calendarName_ = nullptr;
    QLineEdit* interval_ = nullptr;
    QLineEdit* backup_ = nullptr;
    QPushButton* backupPick_ = nullptr;
    QPushButton* test_ = nullptr;
    QPushButton* sync_ = nullptr;
};

}  // namespace orvane::app::ui
