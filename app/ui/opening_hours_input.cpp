#include "ui/opening_hours_input.h"

#include <QLineEdit>
#include <QRegularExpression>

#include <memory>

namespace orvane::app::ui {
namespace {

// Digits are ASCII 0 to 9 only: other scripts' digits are no times here.
const QRegularExpression& colonTime() {
    static const QRegularExpression re(QStringLiteral("^([0-9]{1,2}):([0-9]{2})$"));
    return re;
}
const QRegularExpression& fourDigits() {
    static const QRegularExpression re(QStringLiteral("^([0-9]{2})([0-9]{2})$"));
    return re;
}
const QRegularExpression& hourOnly() {
    static const QRegularExpression re(QStringLiteral("^[0-9]{1,2}$"));
    return re;
}
const QRegularExpression& window() {
    static const QRegularExpression re(
        QStringLiteral("([0-9]{1,2}:[0-9]{2}|[0-9]{4}|\\b[0-9]{1,2}\\b)\\s*(?:-|bis|to)\\s*"
                       "([0-9]{1,2}:[0-9]{2}|[0-9]{4}|\\b[0-9]{1,2}\\b)"),
        QRegularExpression::CaseInsensitiveOption);
    return re;
}

std::optional<QString> hoursAndMinutes(int hours, int minutes) {
    if (hours < 0 || hours > 23 || minutes < 0 || minutes > 59) return std::nullopt;
    return QStringLiteral("%1:%2").arg(hours, 2, 10, QLatin1Char('0')).arg(minutes, 2, 10, QLatin1Char('0'));
}

int minutesOf(const QString& hhmm) { return hhmm.left(2).toInt() * 60 + hhmm.mid(3, 2).toInt(); }

}  // namespace

const std::vector<std::pair<QString, QString>>& weekdays() {
    static const std::vector<std::pair<QString, QString>> days{
        {QStringLiteral("mo"), QStringLiteral("Montag")},   {QStringLiteral("di"), QStringLiteral("Dienstag")},
        {QStringLiteral("mi"), QStringLiteral("Mittwoch")}, {QStringLiteral("do"), QStringLiteral("Donnerstag")},
        {QStringLiteral("fr"), QStringLiteral("Freitag")},  {QStringLiteral("sa"), QStringLiteral("Samstag")},
        {QStringLiteral("so"), QStringLiteral("Sonntag")}};
    return days;
}

std::optional<QString> normalizeTimeString(const QString& text) {
    const QString t = text.trimmed();
    if (const QRegularExpressionMatch m = colonTime().match(t); m.hasMatch()) {
        return hoursAndMinutes(m.captured(1).toInt(), m.captured(2).toInt());
    }
    if (const QRegularExpressionMatch m = fourDigits().match(t); m.hasMatch()) {
        return hoursAndMinutes(m.captured(1).toInt(), m.captured(2).toInt());
    }
    if (hourOnly().match(t).hasMatch()) return hoursAndMinutes(t.toInt(), 0);
    return std::nullopt;
}

QStringList parseIntervalsFromText(const QString& text) {
    QStringList out;
    for (QRegularExpressionMatchIterator it = window().globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        const std::optional<QString> start = normalizeTimeString(m.captured(1));
        const std::optional<QString> end = normalizeTimeString(m.captured(2));
        if (!start || !end || minutesOf(*start) >= minutesOf(*end)) continue;
        const QString joined = *start + QLatin1Char('-') + *end;
        if (!out.contains(joined)) out.append(joined);
    }
    return out;
}

std::optional<QString> intervalTextProblem(const QString& text) {
    QRegularExpressionMatchIterator it = window().globalMatch(text);
    if (!it.hasNext()) return QStringLiteral("Keine Uhrzeit von–bis erkannt. Bitte z.B. '08:00' bis '12:00' angeben.");
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        const std::optional<QString> start = normalizeTimeString(m.captured(1));
        const std::optional<QString> end = normalizeTimeString(m.captured(2));
        if (!start || !end) {
            return QStringLiteral("„%1“ ist keine gültige Uhrzeit (00:00 bis 23:59).").arg(m.captured(start ? 2 : 1));
        }
        if (minutesOf(*start) >= minutesOf(*end)) {
            return QStringLiteral("„%1“: Das Ende muss nach dem Beginn liegen.").arg(m.captured(0).trimmed());
        }
    }
    return std::nullopt;
}

std::vector<std::pair<QString, QString>> overlappingWindows(const QStringList& windows) {
    std::vector<std::pair<QString, QString>> out;
    for (qsizetype i = 0; i < windows.size(); ++i) {
        for (qsizetype j = i + 1; j < windows.size(); ++j) {
            const QString& a = windows[i];
            const QString& b = windows[j];
            // Two windows share time when each starts before the other ends.
            if (minutesOf(a.left(5)) < minutesOf(b.mid(6)) && minutesOf(b.left(5)) < minutesOf(a.mid(6))) {
                out.emplace_back(a, b);
            }
        }
    }
    return out;
}

QString TimeInputFormatter::formatEditUpdate(const QString& oldValue, const QString& newValue) {
    // Deleting, or replacing a selection by shorter text, stays as it is.
    if (newValue.size() < oldValue.size()) return newValue;
    QString digits;
    for (const QChar c : newValue) {
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9')) digits.append(c);
    }
    digits.truncate(4);
    if (digits.size() >= 3) {
        int hours = digits.left(2).toInt();
        QString minutes = digits.mid(2);
        if (minutes.size() == 2 && minutes.toInt() > 59) minutes = QStringLiteral("59");
        if (hours > 23) hours = 23;
        return QStringLiteral("%1:").arg(hours, 2, 10, QLatin1Char('0')) + minutes;
    }
    if (digits.size() == 2 && digits.toInt() > 23) return QStringLiteral("23");
    return digits;
}

void TimeInputFormatter::attach(QLineEdit* field) {
    struct Seen {
        QString text;
        bool skipNext = false;
    };
    auto seen = std::make_shared<Seen>(Seen{field->text()});
    // Programmatic changes are the new starting point of the next edit.
    QObject::connect(field, &QLineEdit::textChanged, field, [seen](const QString& text) {
        if (seen->skipNext) {
            seen->skipNext = false;
            return;
        }
        seen->text = text;
    });
    QObject::connect(field, &QLineEdit::textEdited, field, [field, seen](const QString& text) {
        const QString shown = formatEditUpdate(seen->text, text);
        if (shown != text) field->setText(shown);
        seen->text = shown;
        field->setCursorPosition(static_cast<int>(shown.size()));
        // The edit's own change notification follows this one and carries the raw text.
        seen->skipNext = true;
    });
}

}  // namespace orvane::app::ui
