#include "pipelines/gdt_writer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QCoro/QCoroTimer>

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>

#include <unistd.h>

#include "core/runtime/executors.h"
#include "core/shell/log_console.h"

namespace orvane::app {
namespace {

char cp437Byte(char16_t unit) {
    if (unit < 128) return static_cast<char>(unit);
    switch (unit) {
        case u'§': return static_cast<char>(21);
        case u'°': return static_cast<char>(248);
        case u'Ä': return static_cast<char>(142);
        case u'Ö': return static_cast<char>(153);
        case u'Ü': return static_cast<char>(154);
        case u'ß': return static_cast<char>(225);
        case u'ä': return static_cast<char>(132);
        case u'ö': return static_cast<char>(148);
        case u'ü': return static_cast<char>(129);
        case u'€': return static_cast<char>(238);
        default: return '?';
    }
}

QByteArray cp437Subset(const QString& text) {
    QByteArray out;
    out.reserve(text.size());
    for (const QChar c : text) out.append(cp437Byte(c.unicode()));
    return out;
}

QString documentDate(const QString& documentName, const QDate& today) {
    static const QRegularExpression datePattern(QStringLiteral("(\\d{2}\\.\\d{2}\\.\\d{4})"));
    const QRegularExpressionMatch match = datePattern.match(QFileInfo(documentName).completeBaseName());
    if (match.hasMatch()) return match.captured(1).remove(QLatin1Char('.'));
    return today.toString(QStringLiteral("ddMMyyyy"));
}

QString freeGdtName(const QString& folder, const QString& name) {
    const QDir dir(folder);
    if (!QFileInfo::exists(dir.filePath(name))) return name;
    const QString base = QFileInfo(name).completeBaseName();
    for (int counter = 1;; ++counter) {
        const QString candidate = base + QLatin1Char('_') + QString::number(counter) + QStringLiteral(".GDT");
        if (!QFileInfo::exists(dir.filePath(candidate))) return candidate;
    }
}

// Writes the bytes to a hidden temporary file beside the target; the path, or
// throws with the reason.
QString writeHiddenTemporary(const QString& folder, const QByteArray& bytes) {
    const QString temp = QDir(folder).filePath(QStringLiteral(".~sys_write_") +
                                              QString::number(QDateTime::currentMSecsSinceEpoch() * 1000) +
                                              QStringLiteral(".tmp"));
    QFile file(temp);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) throw std::runtime_error(file.errorString().toStdString());
    // Synced before the rename, so the practice software never finds a record whose bytes are not on disk yet.
    const bool written = file.write(bytes) == bytes.size() && file.flush() && ::fsync(file.handle()) == 0;
    const QString error = file.errorString();
    file.close();
    if (!written) {
        QFile::remove(temp);
        throw std::runtime_error(error.toStdString());
    }
    return temp;
}

// Outcome of one blocking file step: empty on success, else the reason.
struct StepResult {
    QString value;
    QString error;
};

QCoro::Task<StepResult> placeRecord(QString folder, QString name, QByteArray bytes) {
    auto writing = practiceFolders().call([folder, bytes]() -> StepResult {
        try {
            return {writeHiddenTemporary(folder, bytes), {}};
        } catch (const std::exception& e) {
            return {{}, QString::fromStdString(e.what())};
        }
    });
    const std::optional<StepResult> written = co_await writing;
    if (!written) co_return StepResult{{}, QStringLiteral("GDT-Ordner antwortet nicht")};
    if (!written->error.isEmpty()) co_return *written;
    const QString temp = written->value;
    co_await QCoro::sleepFor(std::chrono::milliseconds(100));
    auto renaming = practiceFolders().call([folder, name, temp]() -> StepResult {
        // QFile::rename never replaces a record the practice software has not taken yet.
        const QString target = QDir(folder).filePath(freeGdtName(folder, name));
        QFile file(temp);
        if (file.rename(target)) return {QFileInfo(target).fileName(), {}};
        const QString error = file.errorString();
        QFile::remove(temp);
        return {{}, error};
    });
    const std::optional<StepResult> renamed = co_await renaming;
    if (!renamed) {
        auto cleaning = practiceFolders().call([temp] { return QFile::remove(temp); });
        [[maybe_unused]] const std::optional<bool> cleaned = co_await cleaning;
        co_return StepResult{{}, QStringLiteral("GDT-Ordner antwortet nicht")};
    }
    co_return *renamed;
}

QCoro::Task<bool> folderExists(QString folder) {
    auto checking = practiceFolders().call([folder] { return QFileInfo(folder).isDir(); });
    const std::optional<bool> exists = co_await checking;
    co_return exists.value_or(false);
}

}  // namespace

QByteArray encodeGdtText(const QString& text, const QString& charset) {
    const QString lower = charset.toLower();
    if (lower.contains(QStringLiteral("8859"))) {
        const bool latin1 = std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c.unicode() <= 0xFF; });
        return latin1 ? text.toLatin1() : cp437Subset(text);
    }
    if (lower.contains(QStringLiteral("utf"))) return text.toUtf8();
    return cp437Subset(text);
}

QByteArray buildGdtRecord(const GdtRecordFields& f) {
    // 9206 "3" is what the practice software reads for UTF-8 too, although
    // the standard defines it as ISO 8859-1.
    const QString charsetCode = f.charset.toLower().contains(QStringLiteral("437")) ? QStringLiteral("2")
                                                                                    : QStringLiteral("3");
    std::vector<std::pair<QString, QString>> lines = {
        {QStringLiteral("8000"), QStringLiteral("6310")},
        {QStringLiteral("8100"), QStringLiteral("000000")},
        {QStringLiteral("9218"), QStringLiteral("02.10")},
        {QStringLiteral("9206"), charsetCode},
        {QStringLiteral("8315"), f.receiverId},
        {QStringLiteral("8316"), f.senderId},
        {QStringLiteral("3000"), f.patientId},
        {QStringLiteral("6200"), documentDate(f.documentName, f.today)},
        {QStringLiteral("8402"), f.deviceField},
        {QStringLiteral("6302"), QStringLiteral("1")},
        {QStringLiteral("6303"), f.category},
        {QStringLiteral("6304"), QFileInfo(f.documentName).completeBaseName()},
        {QStringLiteral("6305"), f.windowsPath},
    };
    const auto encodeAll = [&] {
        QByteArray out;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const bool last = i + 1 == lines.size();
            const QByteArray value = encodeGdtText(lines[i].second, f.charset);
            const qsizetype length = 3 + 4 + value.size() + (last ? 0 : 2);
            if (length > 999) {
                throw GdtError("GDT-Feld " + lines[i].first.toStdString() + " ist zu lang (" + std::to_string(length) +
                               " Bytes, höchstens 999)");
            }
            out += encodeGdtText(QStringLiteral("%1").arg(length, 3, 10, QLatin1Char('0')) + lines[i].first, f.charset);
            out += value;
            if (!last) out += "\r\n";
        }
        return out;
    };
    const qsizetype total = encodeAll().size();
    lines[1].second = QStringLiteral("%1").arg(total, 6, 10, QLatin1Char('0'));
    return encodeAll();
}

QString gdtFileName(const QString& namingMode, const QDateTime& now) {
    const QString lower = namingMode.toLower();
    if (lower.contains(QStringLiteral("zeitstempel")) || lower.contains(QStringLiteral("dynamisch"))) {
        return QStringLiteral("GDTIMP_") + now.toString(QStringLiteral("ddMMyyHHmmzzz")) + QStringLiteral(".GDT");
    }
    return QStringLiteral("GDTIMP.GDT");
}

QString windowsPathThrough(const SmbShareMap& shares, const QString& localPath) {
    std::vector<std::pair<QString, QString>> ordered(shares.begin(), shares.end());
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    for (const auto& [mountPoint, unc] : ordered) {
        if (localPath == mountPoint) return unc;
        const QString prefix = mountPoint.endsWith(QLatin1Char('/')) ? mountPoint : mountPoint + QLatin1Char('/');
        if (localPath.startsWith(prefix)) {
            QString rest = localPath.mid(prefix.size());
            return unc + QLatin1Char('\\') + rest.replace(QLatin1Char('/'), QLatin1Char('\\'));
        }
    }
    return localPath;
}

QCoro::Task<QString> getWindowsNetworkPath(QString localPath) {
    if (!localPath.startsWith(QLatin1Char('/'))) co_return localPath;
    const SmbShareMap shares = co_await getSmbShares();
    co_return windowsPathThrough(shares, localPath);
}

QCoro::Task<> createGdtFile(GdtRequest request, StopQuery stop) {
    if (request.gdtFolder.isEmpty() || request.patientId.isEmpty() || (stop && stop())) co_return;
    const QString tag = getTag(request.documentName, request.workerId);
    Mutex& lock = gdtLock();
    co_await lock.acquire();
    Mutex::Guard guard(lock);
    if (stop && stop()) co_return;
    co_await createDirectorySafely(request.gdtFolder);
    const bool exists = co_await folderExists(request.gdtFolder);
    if (!exists) co_return;

    QString windowsPath;
    const QString windowsFolder = request.windowsFolder.trimmed();
    if (!windowsFolder.isEmpty()) {
        windowsPath = QString(windowsFolder).replace(QLatin1Char('/'), QLatin1Char('\\'));
        if (!windowsPath.endsWith(QLatin1Char('\\'))) windowsPath += QLatin1Char('\\');
        windowsPath += request.documentName;
    } else {
        const QString mapped = co_await getWindowsNetworkPath(request.documentFolder);
        if (mapped.startsWith(QStringLiteral("\\\\"))) {
            windowsPath = mapped + QLatin1Char('\\') + request.documentName;
        } else {
            windowsPath = QDir(mapped).filePath(request.documentName).replace(QLatin1Char('/'), QLatin1Char('\\'));
        }
    }

    const QDateTime now = QDateTime::currentDateTime();
    GdtRecordFields fields{request.charset,     request.receiverId, request.senderId,
                           request.patientId,   request.deviceField, request.category,
                           request.documentName, windowsPath,       now.date()};
    const QByteArray bytes = buildGdtRecord(fields);
    const QString name = gdtFileName(request.namingMode, now);

    const StepResult placed = co_await placeRecord(request.gdtFolder, name, bytes);
    if (!placed.error.isEmpty()) {
        customPrint(tag + QStringLiteral(" [GDT FEHLER] Konnte GDT-Datei nicht schreiben: ") + placed.error);
        co_return;
    }
    const double cooldown = std::isfinite(request.cooldownSeconds) ? std::max(0.0, request.cooldownSeconds) : 1.0;
    co_await QCoro::sleepFor(std::chrono::milliseconds(std::llround(cooldown * 1000.0)));
    customPrint(tag + QStringLiteral(" [GDT ERFOLG] GDT '") + placed.value + QStringLiteral("' für Patient-ID ") +
                request.patientId + QStringLiteral(" bereitgestellt."));
    customPrint(tag + QStringLiteral("              Pfad (6305): ") + windowsPath);
}

}  // namespace orvane::app
