#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>

#include "orvane/testing/isolated_home.h"

// Tests of the app and the window shell need a QApplication; the offscreen
// platform renders without a display.
int main(int argc, char** argv) {
    orvane::testing::isolate_process_environment();
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("QT_LOGGING_RULES", "qt.qpa.*=false", 0);
    ::testing::InitGoogleMock(&argc, argv);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
