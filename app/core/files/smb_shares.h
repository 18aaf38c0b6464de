#pragma once
// The SMB shares mounted on this machine, read from the kernel's mount table:
// the GDT writer names documents on a share by their UNC path, and the folder
// export tells the practice software which local folder is which share.
#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <map>

namespace orvane::app {

// "//host/share/dir" or "smb://user@host._smb._tcp.local/share" to "\\host\share\dir".
QString smbRemoteToUnc(const QString& remote);

// Mount point -> UNC path of every SMB (cifs) share in a mount table in the
// form of /proc/mounts.
using SmbShareMap = std::map<QString, QString>;
SmbShareMap parseSmbShares(const QByteArray& mountTable);
// The share map of the system's mount table (read on practiceFolders()).
// Empty on any failure (logged).
QCoro::Task<SmbShareMap> getSmbShares();

// Where the mount table is read; tests point it at their own file. Empty: the platform's.
void setMountTableFileForTesting(QString file);

}  // namespace orvane::app
