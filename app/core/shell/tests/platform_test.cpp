#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "core/shell/platform.h"

namespace orvane::app::platform {
namespace {

TEST(ChooserStartFolder, OpensWhereTheFieldPointsWhenThatFolderExists) {
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString folder = QDir(tmp.path()).filePath(QStringLiteral("Praxis Ordner"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString file = folder + QStringLiteral("/termine.db");
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    struct Case {
        const char* what;
        QString field;
        QString start;
    };
    const Case cases[] = {
        {"a folder", folder, folder},
        {"blanks around it and a closing slash", QStringLiteral("  ") + folder + QStringLiteral("/ "), folder},
        {"a file in it", file, folder},
        {"a file not made yet", folder + QStringLiteral("/neu.db"), folder},
        {"a folder whose parent is missing", tmp.path() + QStringLiteral("/fehlt/tiefer"), QString()},
        {"a relative path", QStringLiteral("Praxis Ordner"), QString()},
        {"an empty field", QString(), QString()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(chooserStartFolder(c.field), c.start) << c.what;
    }
}

}  // namespace
}  // namespace orvane::app::platform
