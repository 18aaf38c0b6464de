/*
 * Turns stored rows and settings into the choices, filtered lists and German texts that a browser
 * screen shows, with no widget involved. Rows pass through filterRows first, which drops what the
 * search or the period excludes and groups the dated rest by day; the card and header functions
 * then write one row or one day as text. parseStoredTime serves both the filter and the time
 * range, and valueText both the search and the cards, so a search meets the same text a card
 * displays. The functions keep no state between calls; results depend on the arguments, the local
 * time zone and, for the default appointment file, the environment and the disk.
 */
#include "ui/database_browser_model.h"

#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QTimeZone>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/settings/json_values.h"

namespace orvane::app::ui {

// The registry goes in first and without a check, so the list has at least one entry even when the
// settings are empty; the screen's constructor relies on that when it takes front(). Configured
// paths are offered even if the file is missing, which shows up only on opening. The guessed
// appointment file, in contrast, must exist to be listed.
DatabaseChoices availableDatabases(const nlohmann::ordered_json& settings, const QString& registryPath) {
    DatabaseChoices out{{QStringLiteral("Pipeline (analysierte_dateien)"), registryPath}};
    const std::pair<const char*, QString> configured[] = {
        {"dexmora_patient_db", QStringLiteral("Patienten-Datenbank")},
        {"dexmora_user_db", QStringLiteral("Benutzer-Datenbank")},
        {"dexmora_email_db", QStringLiteral("E-Mail Historie")},
        {"dexmora_log_db", QStringLiteral("Logs")},
    };
    for (const auto& [key, name] : configured) {
        const QString path = json_values::trimmedText(settings, key);
        if (!path.isEmpty()) out.emplace_back(name, path);
    }
    QString appointments = json_values::trimmedText(settings, "dexmora_appointment_db");
    if (appointments.isEmpty()) {
        QString home = qEnvironmentVariable("HOME");
        if (home.isEmpty()) home = qEnvironmentVariable("USERPROFILE");
        if (!home.isEmpty()) {
            const QString file = QDir(home).filePath(QStringLiteral("Documents/Orvane/Datenbanken/termine.db"));
            if (QFileInfo::exists(file)) appointments = file;
        }
    }
    if (!appointments.isEmpty()) out.emplace_back(kAppointmentsName, appointments);
    return out;
}

const QStringList& calendarPeriods() {
    static const QStringList periods{QStringLiteral("Nächste 2 Wochen"), QStringLiteral("Nächster Monat"),
                                     QStringLiteral("Alle zukünftigen"), QStringLiteral("Vergangene Termine"),
                                     QStringLiteral("Alle")};
    return periods;
}

// Every result is in local time, so callers can take its date() as the day and its time as the
// clock time shown. A text of exactly ten characters counts as a date alone: "2026-12-31" becomes
// midnight of that day.
std::optional<QDateTime> parseStoredTime(const QString& raw) {
    QString text = raw.trimmed();
    if (text.isEmpty()) return std::nullopt;
    if (text.size() == 10) {
        const QDate date = QDate::fromString(text, Qt::ISODate);
        if (!date.isValid()) return std::nullopt;
        return QDateTime(date, QTime(0, 0));
    }
    // Index 10 is the place between date and time. "2026-12-31 09:00:00" becomes
    // "2026-12-31T09:00:00", the form ISO parsing expects.
    if (text.size() > 10 && text[10] == QLatin1Char(' ')) text[10] = QLatin1Char('T');
    QDateTime parsed = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!parsed.isValid()) return std::nullopt;
    // A text with "Z" or an offset arrives in another time spec. Without the conversion an
    // appointment close to midnight UTC would be grouped under the wrong local day.
    if (parsed.timeSpec() != Qt::LocalTime) parsed = parsed.toLocalTime();
    return parsed;
}

namespace {

// Both days are expected at midnight, and the upper limits are exclusive. With today on 1 June,
// two weeks means before 16 June, so 15 June is the last day in; the month ends before 3 July, so
// 2 July is the last. A period text that matches none of the names lets nothing through.
bool inPeriod(const QDateTime& day, const QString& period, const QDateTime& today) {
    constexpr qint64 kDay = 24 * 3600;
    if (period == QLatin1String("Alle")) return true;
    if (period == QLatin1String("Vergangene Termine")) return day < today;
    if (period == QStringLiteral("Alle zukünftigen")) return day >= today;
    if (period == QStringLiteral("Nächste 2 Wochen")) return day >= today && day < today.addSecs(15 * kDay);
    if (period == QStringLiteral("Nächster Monat")) return day >= today && day < today.addSecs(32 * kDay);
    return false;
}

// The needle must already be lower case, as only the cell is lowered here. NULL cells are skipped
// before valueText, otherwise typing "null" would find each row with an empty cell.
bool matchesSearch(const DatabaseRow& row, const QString& needle) {
    for (const auto& entry : row) {
        if (!entry.second.isValid() || entry.second.isNull()) continue;
        if (valueText(entry.second).toLower().contains(needle)) return true;
    }
    return false;
}

}  // namespace

FilterResult filterRows(const std::vector<DatabaseRow>& rows, const QString& search, bool calendarMode,
                        const QString& period, const QDateTime& today) {
    FilterResult out;
    const QString needle = search.toLower();
    for (const DatabaseRow& row : rows) {
        if (!needle.isEmpty() && !matchesSearch(row, needle)) continue;
        std::optional<QDateTime> start;
        if (calendarMode) {
            const QVariant value = rowValue(row, QStringLiteral("start_time"));
            if (value.typeId() == QMetaType::QString) start = parseStoredTime(value.toString());
            // The start is cut to midnight before the comparison, so an appointment from earlier
            // today still counts as today and not as past. A start that is no string or cannot be
            // parsed leaves `start` empty and the row skips this test.
            if (start && !inPeriod(QDateTime(start->date(), QTime(0, 0)), period, today)) continue;
        }
        out.rows.push_back(row);
        // Year, month and day with leading zeros make the map's text order the calendar order,
        // which the screen uses to lay out its columns.
        if (start) out.byDay[start->date().toString(QStringLiteral("yyyy-MM-dd"))].push_back(row);
    }
    for (auto& [day, list] : out.byDay) {
        // Compares the stored texts, not parsed times; rows with equal texts stay in the order in
        // which they came.
        std::stable_sort(list.begin(), list.end(), [](const DatabaseRow& a, const DatabaseRow& b) {
            return rowValue(a, QStringLiteral("start_time")).toString() < rowValue(b, QStringLiteral("start_time")).toString();
        });
    }
    return out;
}

QString valueText(const QVariant& value) {
    if (!value.isValid() || value.isNull()) return QStringLiteral("null");
    if (value.typeId() == QMetaType::Double) {
        const double d = value.toDouble();
        // Handled before the number formatting, because to_chars writes "inf" for infinity, which
        // has neither a point nor an "e" and would end up as "inf.0".
        if (std::isnan(d)) return QStringLiteral("NaN");
        if (std::isinf(d)) return d > 0 ? QStringLiteral("Infinity") : QStringLiteral("-Infinity");
        char buffer[64];
        // Gives the shortest digits that read back as the same double, whatever the locale. 1.0
        // comes out as "1" and gets ".0" below, 1.5 stays as it is, and 1e+30 is left alone
        // because of its "e".
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, d);
        QString text = QString::fromLatin1(buffer, static_cast<qsizetype>(result.ptr - buffer));
        if (!text.contains(QLatin1Char('.')) && !text.contains(QLatin1Char('e'))) text += QStringLiteral(".0");
        return text;
    }
    if (value.typeId() == QMetaType::QByteArray) return QString::fromUtf8(value.toByteArray());
    return value.toString();
}

// Units change at 1024 and 1048576 bytes, decided before rounding: 1048575 is still below the
// second limit and reads "1024.0 KB". Null, zero, negative and non-numeric sizes all give "-".
QString sizeText(const QVariant& bytes) {
    bool ok = false;
    const double size = bytes.toDouble(&ok);
    if (!bytes.isValid() || bytes.isNull() || !ok || size <= 0) return QStringLiteral("-");
    if (size < 1024) return valueText(bytes) + QStringLiteral(" B");
    if (size >= 1048576) return QString::number(size / 1048576.0, 'f', 2) + QStringLiteral(" MB");
    return QString::number(size / 1024.0, 'f', 1) + QStringLiteral(" KB");
}

QString timestampText(const QVariant& seconds) {
    bool ok = false;
    const double value = seconds.toDouble(&ok);
    if (!seconds.isValid() || seconds.isNull() || !ok || value <= 0) return QStringLiteral("-");
    // Rounded to whole milliseconds, so the fraction of a stored real survives the conversion to
    // an integer: 1.5 seconds becomes 1500.
    const auto millis = static_cast<qint64>(std::llround(value * 1000.0));
    return QDateTime::fromMSecsSinceEpoch(millis).toLocalTime().toString(QStringLiteral("dd.MM.yyyy HH:mm:ss"));
}

std::optional<QString> keyColumnOf(const DatabaseRow& row) {
    for (const QString& key : {QStringLiteral("datei_hash"), QStringLiteral("id"), QStringLiteral("uuid")}) {
        if (rowHas(row, key)) return key;
    }
    return std::nullopt;
}

// For the registry table the title is the first non-empty one of file name and path, else a fixed
// word. Any other table shows its first column as title and the rest as subtitle: id 7, name A,
// ort B gives "id: 7" and "name: A | ort: B".
std::pair<QString, QString> listCardTexts(const QString& table, const DatabaseRow& row) {
    if (table == QLatin1String("verarbeitete_dateien")) {
        QString title;
        for (const QString& column : {QStringLiteral("dateiname"), QStringLiteral("datei_pfad")}) {
            const QVariant value = rowValue(row, column);
            if (value.isValid() && !value.isNull() && !valueText(value).isEmpty()) {
                title = valueText(value);
                break;
            }
        }
        if (title.isEmpty()) title = QStringLiteral("Unbekannt");
        const QString subtitle = QStringLiteral("Pfad: ") + valueText(rowValue(row, QStringLiteral("datei_pfad"))) +
                                 QStringLiteral("\nGröße: ") + sizeText(rowValue(row, QStringLiteral("dateigroesse"))) +
                                 QStringLiteral(" | Datum: ") + timestampText(rowValue(row, QStringLiteral("zeitstempel")));
        return {title, subtitle};
    }
    if (row.empty()) return {QString(), QString()};
    const QString title = row.front().first + QStringLiteral(": ") + valueText(row.front().second);
    QStringList rest;
    for (std::size_t i = 1; i < row.size(); ++i) rest << row[i].first + QStringLiteral(": ") + valueText(row[i].second);
    return {title, rest.join(QStringLiteral(" | "))};
}

QString appointmentTimeRange(const DatabaseRow& row) {
    const QVariant startValue = rowValue(row, QStringLiteral("start_time"));
    const QString startText = startValue.isValid() && !startValue.isNull() ? valueText(startValue) : QString();
    if (startText.isEmpty()) return {};
    const std::optional<QDateTime> start = parseStoredTime(startText);
    if (!start) return {};
    const QVariant endValue = rowValue(row, QStringLiteral("end_time"));
    const QString endText = endValue.isValid() && !endValue.isNull() ? valueText(endValue) : QString();
    // A missing end and an unreadable one differ: a start of 09:00 without an end is taken to last
    // until 09:15, while an end that is stored but cannot be parsed empties the whole range.
    std::optional<QDateTime> end = endText.isEmpty() ? std::optional<QDateTime>(start->addSecs(15 * 60)) : parseStoredTime(endText);
    if (!end) return {};
    return start->toString(QStringLiteral("HH:mm")) + QStringLiteral(" - ") + end->toString(QStringLiteral("HH:mm"));
}

QString dayHeader(const QString& dayKey) {
    static const QStringList weekdays{QStringLiteral("Montag"),  QStringLiteral("Dienstag"), QStringLiteral("Mittwoch"),
                                      QStringLiteral("Donnerstag"), QStringLiteral("Freitag"), QStringLiteral("Samstag"),
                                      QStringLiteral("Sonntag")};
    const QDate date = QDate::fromString(dayKey, QStringLiteral("yyyy-MM-dd"));
    if (!date.isValid()) return dayKey;
    // Qt numbers the days from 1 for Monday to 7 for Sunday, hence the minus one: 4 January 2027
    // is a Monday and takes index 0. The fixed names keep the header German under any system
    // locale.
    return weekdays[date.dayOfWeek() - 1] + QStringLiteral(", ") + date.toString(QStringLiteral("dd.MM.yyyy"));
}

}  // namespace orvane::app::ui
