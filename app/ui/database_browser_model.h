#pragma once
// What the database browser shows of a table, apart from its widgets: the
// offered databases, the search and period filter, the calendar's days, and
// the texts of list cards and appointment cards.
#include <QDate>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "core/files/practice_database.h"

namespace orvane::app::ui {

inline const QString kAppointmentsName = QStringLiteral("Termine (Voice-Bot)");
inline const QString kIcdCatalogName = QStringLiteral("ICD-Katalog");

// Display name -> path, in the order offered.
using DatabaseChoices = std::vector<std::pair<QString, QString>>;

// The databases of a settings map: the registry (always), the practice
// software's four configured ones, and the appointments (configured, else
// the default file in the home folder when it exists).
DatabaseChoices availableDatabases(const nlohmann::ordered_json& settings, const QString& registryPath);

// The five calendar periods, in order; the first is the initial one.
const QStringList& calendarPeriods();

// A stored date and time ("2026-12-31T09:00:00", with "Z" or an offset, a
// blank instead of "T", or a date alone) as local time; nothing when unparseable.
std::optional<QDateTime> parseStoredTime(const QString& text);

struct FilterResult {
    std::vector<DatabaseRow> rows;                        // what passes search and period
    std::map<QString, std::vector<DatabaseRow>> byDay;  // "yyyy-MM-dd" -> the day's rows, by start
};

// The rows that contain `search` in a value (case-insensitive; NULL is not
// searched) and, in calendar mode, whose start lies in `period` as seen from
// `today` (local midnight). Rows without a readable start pass the period
// and appear on no day.
FilterResult filterRows(const std::vector<DatabaseRow>& rows, const QString& search, bool calendarMode,
                        const QString& period, const QDateTime& today);

// A cell as the browser writes it: NULL as "null", reals as the app's toolkit
// writes them (1.0, 1.5).
QString valueText(const QVariant& value);
// "-", "900 B", "1.5 KB", "2.00 MB".
QString sizeText(const QVariant& bytes);
// Seconds since the epoch as local "dd.MM.yyyy HH:mm:ss"; "-" for none or <= 0.
QString timestampText(const QVariant& seconds);

// The column that identifies a row for deletion: datei_hash, id, uuid (the
// first present); nothing when the row has none.
std::optional<QString> keyColumnOf(const DatabaseRow& row);

// Title and subtitle of a list card.
std::pair<QString, QString> listCardTexts(const QString& table, const DatabaseRow& row);

// "09:00 - 09:15" (15 minutes when no end is stored); empty when the start
// is empty or a time cannot be read.
QString appointmentTimeRange(const DatabaseRow& row);
// "Montag, 04.01.2027"; the key itself when it is no date.
QString dayHeader(const QString& dayKey);

}  // namespace orvane::app::ui
