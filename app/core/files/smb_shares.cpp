/*
 * Turns the cifs and smb3 lines of a mount table into a map from local mount point to UNC path.
 * getSmbShares() picks the file name, has the practiceFolders() executor read the bytes and passes
 * them to parseSmbShares(), which unescapes the fields and hands the remote name to
 * smbRemoteToUnc(). The one state shared between calls that can change is the override of the
 * table's file name, read and written under mountTableMutex.
 */
#include "core/files/smb_shares.h"

#include <QFile>
#include <QRegularExpression>
#include <QUrl>

#include <mutex>
#include <optional>
#include <utility>

#include "core/files/filesystem_helpers.h"
#include "core/runtime/executors.h"
#include "core/shell/log_console.h"
#include "core/shell/platform.h"

namespace orvane::app {
namespace {

// Percent-decoding of one host or path piece, as the share's URL spells it.
QString percentDecoded(const QString& piece) { return QUrl::fromPercentEncoding(piece.toUtf8()); }

// /proc/mounts writes blanks, tabs, line breaks and backslashes as octal escapes.
QString unescapeMountField(const QByteArray& field) {
    QByteArray out;
    for (qsizetype i = 0; i < field.size(); ++i) {
        // Three bytes must follow the backslash and read as octal: in "Praxis\040Nord" the digits
        // 040 give 32, a blank. Anything else is copied as it stands.
        if (field[i] == '\\' && i + 3 < field.size()) {
            const QByteArray digits = field.mid(i + 1, 3);
            bool ok = false;
            const int value = digits.toInt(&ok, 8);
            if (ok && digits.size() == 3) {
                out.append(static_cast<char>(value));
                i += 3;
                continue;
            }
        }
        out.append(field[i]);
    }
    // Decoded only once all bytes are joined, because a UTF-8 character can span several of them.
    return QString::fromUtf8(out);
}


std::mutex mountTableMutex;
// Callers hold mountTableMutex for as long as they use the reference.
QString& mountTableOverride() {
    static QString file;
    return file;
}

QString mountTableFileInUse() {
    const std::lock_guard lock(mountTableMutex);
    return mountTableOverride().isEmpty() ? platform::mountTableFile() : mountTableOverride();
}

// The mount table's bytes, or why it could not be read.
struct TableRead {
    QByteArray bytes;
    QString error;
};

}  // namespace

QString smbRemoteToUnc(const QString& remote) {
    QString rest = remote.trimmed();
    if (rest.startsWith(QStringLiteral("smb://"))) rest = rest.mid(6);
    else if (rest.startsWith(QStringLiteral("//"))) rest = rest.mid(2);
    const qsizetype slash = rest.indexOf(QLatin1Char('/'));
    QString host = slash < 0 ? rest : rest.left(slash);
    const QString path = slash < 0 ? QString() : rest.mid(slash + 1);
    if (host.contains(QLatin1Char('@'))) host = host.mid(host.lastIndexOf(QLatin1Char('@')) + 1);
    if (host.contains(QLatin1Char(';'))) host = host.mid(host.indexOf(QLatin1Char(';')) + 1);
    static const QRegularExpression bonjour(QStringLiteral("\\._smb\\._tcp\\.local\\.?$"),
                                            QRegularExpression::CaseInsensitiveOption);
    host.remove(bonjour);
    QString unc = QStringLiteral("\\\\") + percentDecoded(host);
    for (const QString& piece : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        unc += QLatin1Char('\\') + percentDecoded(piece);
    }
    return unc;
}

SmbShareMap parseSmbShares(const QByteArray& mountTable) {
    SmbShareMap shares;
    for (const QByteArray& line : mountTable.split('\n')) {
        // Blanks inside a field are still escaped here, so the split must come before
        // unescapeMountField().
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 3) continue;
        const QByteArray type = fields[2];
        if (type != "cifs" && type != "smb3") continue;
        // When two lines name the same mount point, the later one wins.
        shares[unescapeMountField(fields[1])] = smbRemoteToUnc(unescapeMountField(fields[0]));
    }
    return shares;
}

void setMountTableFileForTesting(QString file) {
    const std::lock_guard lock(mountTableMutex);
    mountTableOverride() = std::move(file);
}

QCoro::Task<SmbShareMap> getSmbShares() {
    const QString table = mountTableFileInUse();
    auto reading = practiceFolders().call([table]() -> TableRead {
        QFile file(table);
        if (!file.open(QIODevice::ReadOnly)) return {{}, file.errorString()};
        return {file.readAll(), {}};
    });
    const std::optional<TableRead> read = co_await reading;
    // No value means the executor gave no answer, a non-empty error that the file did not open.
    // Callers get an empty map for both, just as on a machine without shares.
    if (!read || !read->error.isEmpty()) {
        customPrint(getTag() + QStringLiteral(" [WARNUNG] Fehler bei autom. Netzwerkerkennung: ") +
                    (read ? read->error : QStringLiteral("Einhängetabelle antwortet nicht")));
        co_return SmbShareMap{};
    }
    co_return parseSmbShares(read->bytes);
}

}  // namespace orvane::app
