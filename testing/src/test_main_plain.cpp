#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvane/testing/isolated_home.h"

int main(int argc, char** argv) {
    orvane::testing::isolate_process_environment();
    ::testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
