#pragma once
// What the app sees of a real backend while a test loads it: the backend
// still runs, and /health and the bot's status answered every poll, at p95
// within 500 ms (the app gives up after 2 s).
#include "backend_launcher.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace orvane::voicebot::testing {

inline void expect_app_routes_answered(orvane::testing::RoutePolls& polls, const orvane::testing::BackendProcess& backend) {
    polls.finish();
    EXPECT_TRUE(backend.running()) << backend.log();
    for (const char* route : {"/health", "/api/voicebot/status"}) {
        const auto f = polls.figures(route);
        std::printf("%s: %zu Abfragen, p95 %.1f ms, langsamste %.1f ms\n", route, f.polls, f.p95_ms, f.max_ms);
        EXPECT_GE(f.polls, 20u) << route;
        EXPECT_EQ(f.failed, 0u) << route;
        EXPECT_LE(f.p95_ms, 500.0) << route << " (slowest " << f.max_ms << " ms)";
    }
}

}  // namespace orvane::voicebot::testing
