#pragma once
// Reading time windows as people type and paste them: "08:00 - 12:00",
// "0800-1200", "8 bis 12", "8-12, 14-17". Pure functions, no widgets, so that
// the calendar page and its tests share one reading.
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>
#include <vector>

class QLineEdit;

namespace orvane::app::ui {

// The weekdays in display order: key in the opening hours, name.
const std::vector<std::pair<QString, QString>>& weekdays();

// "H:MM", "HH:MM", "HHMM" or "H"/"HH" (trimmed) as "HH:MM"; nothing when the
// text is none of these or out of range.
std::optional<QString> normalizeTimeString(const QString& text);

// Every window "start - end" (separators "-", "bis", "to", any letter case)
// in the text, as "HH:MM-HH:MM" with the start before the end, in the order of
// first appearance, without duplicates.
QStringList parseIntervalsFromText(const QString& text);

// Why `text` cannot be taken as it was typed: no window in it at all, or a
// part that reads as a window but holds no valid time or ends before it
// starts. Nothing when every such part reads.
std::optional<QString> intervalTextProblem(const QString& text);

// The pairs of windows ("HH:MM-HH:MM") that share time, each pair in list
// order; windows that only touch ("08:00-12:00", "12:00-14:00") do not.
std::vector<std::pair<QString, QString>> overlappingWindows(const QStringList& windows);

// Completes a time as it is typed: keeps up to four digits and puts the colon
// in ("083" shows "08:3"); hours above 23 become 23, minutes above 59 become 59.
class TimeInputFormatter {
public:
    // The value to show after the user changed `oldValue` into `newValue`.
    static QString formatEditUpdate(const QString& oldValue, const QString& newValue);
    // Formats every edit of `field`, with the cursor at the end of the result.
    static void attach(QLineEdit* field);
};

}  // namespace orvane::app::ui
