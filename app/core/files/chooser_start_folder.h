#pragma once
// Where a file or folder chooser opens: in the folder its field names, else
// in the practice's base folder, else in the home folder. A field often names
// a share, and a share may not answer: the folders are looked at on the
// practice-folder executor within its time limit, never on the UI thread,
// and one that does not answer in time counts as not there.
#include <QString>

#include <QCoro/QCoroTask>

#include <nlohmann/json.hpp>

namespace orvane::app {

// The folder `fieldText` names: the path itself when it is a folder, else
// the folder of the file it names (the file need not exist yet); empty when
// neither is a folder or the text is not an absolute path. Blocking: for
// executor threads and tests.
QString folderNamedBy(const QString& fieldText);

// The folder a chooser for a field holding `fieldText` opens in (an empty
// text for a chooser without a field): the named folder, else the base
// folder when it is there, else the home folder. The base folder is that of
// `settings` (a screen's working copy), by default of the live settings.
QCoro::Task<QString> chooserStartFolder(QString fieldText);
QCoro::Task<QString> chooserStartFolder(QString fieldText, nlohmann::ordered_json settings);

}  // namespace orvane::app
