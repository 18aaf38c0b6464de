#include <QStandardPaths>

#include "core/platform.h"

namespace orvane::app::platform {

// $XDG_CONFIG_HOME/Orvane/Orvane.conf: where QSettings keeps an application
// named "Orvane" of the organisation "Orvane" on Linux.
QString preferenceStoreFile() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/Orvane/Orvane.conf");
}

}  // namespace orvane::app::platform
