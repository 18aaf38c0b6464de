#include "core/shell/app_version.h"

#include <QRegularExpression>
#include <QStringList>

#include "core/settings/json_values.h"

namespace orvane::app {
namespace {

QStringList versionParts(const QString& text) {
    QString t = json_values::trimmed(text);
    if (t.startsWith(QLatin1Char('v')) || t.startsWith(QLatin1Char('V'))) t.remove(0, 1);
    static const QRegularExpression separators(QStringLiteral("[-+.]"));
    return t.split(separators);
}

// A part as a whole decimal number without leading zeros, "0" for anything
// else. Kept as digits so that long numbers compare without overflow.
QString numericPart(const QStringList& parts, qsizetype index) {
    if (index >= parts.size()) return QStringLiteral("0");
    const QString& p = parts[index];
    if (p.isEmpty()) return QStringLiteral("0");
    for (const QChar c : p) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) return QStringLiteral("0");
    }
    qsizetype first = 0;
    while (first < p.size() - 1 && p[first] == QLatin1Char('0')) ++first;
    return p.mid(first);
}

}  // namespace

QString AppVersion::current() { return QStringLiteral(ORVANE_VERSION); }

int AppVersion::compare(const QString& version) { return compare(version, current()); }

int AppVersion::compare(const QString& version, const QString& reference) {
    const QStringList a = versionParts(version);
    const QStringList b = versionParts(reference);
    const qsizetype n = std::max(a.size(), b.size());
    for (qsizetype i = 0; i < n; ++i) {
        const QString x = numericPart(a, i);
        const QString y = numericPart(b, i);
        if (x.size() != y.size()) return x.size() > y.size() ? 1 : -1;
        const int c = QString::compare(x, y);
        if (c != 0) return c > 0 ? 1 : -1;
    }
    return 0;
}

}  // namespace orvane::app
