#pragma once
// GDT 6310 records: the small files through which the practice software
// imports a document. One record names the patient and points to the
// document by a path that a Windows workstation can open; a document on a
// mounted SMB share is referenced by the share's UNC path.
#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QString>

#include <map>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/files/filesystem_helpers.h"
#include "core/files/smb_shares.h"

namespace orvane::app {

// A record that cannot be written as GDT (a line too long for its length field).
class GdtError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The bytes of `text` in the character set named by `charset` (lower-cased
// and matched on "8859", then "utf", else the code-page-437 subset). ISO
// 8859-1 falls back to the code-page-437 subset for a text it cannot hold.
QByteArray encodeGdtText(const QString& text, const QString& charset);

// The contents of one record (everything but the record length, which
// buildGdtRecord computes).
struct GdtRecordFields {
    QString charset;
    QString receiverId;     // 8315
    QString senderId;       // 8316
    QString patientId;      // 3000
    QString deviceField;    // 8402
    QString category;       // 6303
    QString documentName;   // file name with extension
    QString windowsPath;    // 6305
    QDate today;            // 6200 when the name holds no date
};

// The whole file, byte for byte. Throws GdtError when a line would be longer
// than 999 bytes, the most its three-digit length field can state.
QByteArray buildGdtRecord(const GdtRecordFields& fields);

// The GDT file name for the naming mode ("GDTIMP.GDT" or the time-stamped form).
QString gdtFileName(const QString& namingMode, const QDateTime& now);

// Pure mapping of a local path through a share map; unchanged when no share holds it.
QString windowsPathThrough(const SmbShareMap& shares, const QString& localPath);
// The path for Windows of a local path on a mounted share; unchanged otherwise.
QCoro::Task<QString> getWindowsNetworkPath(QString localPath);

struct GdtRequest {
    QString namingMode;     // gdt_dateiname_modus
    QString category;       // 6303
    QString receiverId;     // 8315
    QString gdtFolder;
    QString deviceField;    // 8402
    double cooldownSeconds = 1.0;
    QString patientId;      // 3000
    QString documentName;
    QString documentFolder;
    QString senderId;       // 8316
    QString windowsFolder;  // may be empty
    QString charset;
    std::optional<int> workerId;  // the runner's worker, for the log tag
};

// Writes one record into the GDT folder under gdtLock(), holding the lock for
// the cool-down after the file is in place. Nothing happens without a folder
// or patient id, or once `stop` answers true. Write failures are logged
// ("[GDT FEHLER] ..."); other failures reach the caller after the lock is free.
QCoro::Task<> createGdtFile(GdtRequest request, StopQuery stop);

}  // namespace orvane::app
