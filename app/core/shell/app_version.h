#pragma once
// The one version comparison of the app (updates and the start-up hand-over).
#include <QString>

namespace orvane::app {

class AppVersion {
public:
    // The version of this build.
    static QString current();

    // Sign of (`version` − the running version): 1 when `version` is newer,
    // -1 when older, 0 when equal.
    static int compare(const QString& version);

    // The same comparison against any `reference` version. Both texts are
    // trimmed, lose one leading "v"/"V" and are split at "-", "+" and "."; parts
    // are compared as whole numbers from the left, a missing or non-numeric part
    // counting as 0 (so 1.16, v1.16.0 and 1.16.0-beta all equal 1.16.0).
    static int compare(const QString& version, const QString& reference);
};

}  // namespace orvane::app
