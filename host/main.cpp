// Window shell: owns the QApplication. Replaced by the full shell with the app
// start-up; kept minimal so that the tree builds from the first commit.
#include <QApplication>

#include "core/log_console.h"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    orvane::app::customPrint(QStringLiteral("Orvane"));
    return 0;
}
