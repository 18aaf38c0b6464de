#include <gtest/gtest.h>

#include <vector>

#include "core/shell/app_version.h"

namespace orvane::app {
namespace {

TEST(AppVersion, ComparesAgainstTheRunningVersion) {
    ASSERT_EQ(AppVersion::current(), QStringLiteral("1.16.0"));
    const std::vector<std::pair<const char*, int>> cases{
        {"1.16.0", 0},  {"v1.16.0", 0},     {"V1.16", 0},     {" 1.16.0-beta ", 0}, {"1.16.0+7", 1},
        {"1.016.0", 0}, {"1.16.x", 0},      {"1.17", 1},      {"v1.17", 1},         {"1.16.1", 1},
        {"2", 1},       {"1.16.0.1", 1},    {"1.15.9", -1},   {"1.9.99", -1},       {"", -1},
        {"abc", -1},    {"vv1.17", -1},     {"1.99999999999999999999999", 1},       {"1.16.0-2", 1},
    };
    for (const auto& [version, expected] : cases) {
        EXPECT_EQ(AppVersion::compare(QString::fromUtf8(version)), expected) << version;
    }
    EXPECT_EQ(AppVersion::compare(QStringLiteral("1.2.10"), QStringLiteral("1.2.9")), 1);
    EXPECT_EQ(AppVersion::compare(QStringLiteral("1.2"), QStringLiteral("v1.2.0.0")), 0);
}

}  // namespace
}  // namespace orvane::app
