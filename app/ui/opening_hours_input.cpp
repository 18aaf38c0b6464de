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
