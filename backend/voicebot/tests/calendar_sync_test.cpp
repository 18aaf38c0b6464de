#include "voicebot/calendar_sync.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

namespace orvane::voicebot {
namespace {

using Json = nlohmann::ordered_json;

// A sync service that records its requests, can hold a run until released
// and can throw.
struct FakeSyncPort : CalendarSyncPort {
    calendar::SyncResult sync_appointments(const calendar::SyncRequest& request, const calendar::CalendarLog& log) override {
        std::unique_lock guard(lock);
        requests.push_back(request);
        entered.notify_all();
        changed.wait(guard, [&] { return !hold; });
        if (!fail_with.empty()) throw std::runtime_error(fail_with);
        if (log) log("Sync lief", true);
        return {true, "3 Termine synchronisiert"};
    }
    calendar::SyncResult test_connection(const calendar::ConnectionTestRequest& request) override {
        std::lock_guard guard(lock);
        tests.push_back(request);
        return {true, "Verbindung erfolgreich"};
    }
    void release() {
        {
            std::lock_guard guard(lock);
            hold = false;
        }
        changed.notify_all();
    }
    std::size_t count() {
        std::lock_guard guard(lock);
        return requests.size();
    }

    std::mutex lock;
    std::condition_variable changed, entered;
    bool hold = false;
    std::string fail_with;
    std::vector<calendar::SyncRequest> requests;
    std::vector<calendar::ConnectionTestRequest> tests;
};

class CalendarSyncTest : public ::testing::Test {
protected:
    void SetUp() override {
        VoiceBotManagerOptions o;
        o.write_line = [this](std::string_view line) {
            std::lock_guard guard(lines_lock);
            lines.emplace_back(line);
        };
        manager = std::make_unique<VoiceBotManager>(o);
        port = std::make_shared<FakeSyncPort>();
        sync = std::make_unique<CalendarSync>(*manager, port);
        configure([](VoiceBotConfigModel& c) {
            c.enableCaldav = true;
            c.caldavUrl = "https://dav.example/cal";
            c.caldavUser = "praxis";
            c.caldavPassword = "geheim";
            c.appointmentDbPath = "/tmp/termine.db";
        });
    }
    void configure(const std::function<void(VoiceBotConfigModel&)>& edit) {
        auto cfg = std::make_shared<VoiceBotConfigModel>(*manager->config());
        edit(*cfg);
        manager->replace_config(cfg);
    }
    bool logged(const std::string& text) {
        std::lock_guard guard(lines_lock);
        for (const auto& l : lines) {
            if (l.find(text) != std::string::npos) return true;
        }
        return false;
    }
    std::mutex lines_lock;
    std::vector<std::string> lines;
    std::unique_ptr<VoiceBotManager> manager;
    std::shared_ptr<FakeSyncPort> port;
    std::unique_ptr<CalendarSync> sync;
};

TEST_F(CalendarSyncTest, DisabledSyncRefusesWithoutTakingTheLock) {
    configure([](VoiceBotConfigModel& c) { c.enableCaldav = false; });
    EXPECT_EQ(sync->sync_caldav_now(),
              Json({{"success", false}, {"message", "Kalender-Synchronisation ist nicht aktiviert."}}));
    EXPECT_EQ(port->count(), 0u);
    configure([](VoiceBotConfigModel& c) { c.enableCaldav = true; });
    EXPECT_EQ(sync->sync_caldav_now(), Json({{"success", true}, {"message", "3 Termine synchronisiert"}}));
    ASSERT_EQ(port->count(), 1u);
    EXPECT_EQ(port->requests[0].url, "https://dav.example/cal");
    EXPECT_EQ(port->requests[0].password, "geheim");
    EXPECT_EQ(port->requests[0].db_path, "/tmp/termine.db");
    EXPECT_EQ(port->requests[0].outlook_tenant_id, "common");
    EXPECT_TRUE(logged("[DEBUG] Sync lief"));
}

TEST_F(CalendarSyncTest, TwoSyncsAtOnceRunOne) {
    port->hold = true;
    auto first = std::async(std::launch::async, [&] { return sync->sync_caldav_now(); });
    {
        std::unique_lock guard(port->lock);
        port->entered.wait(guard, [&] { return !port->requests.empty(); });
    }
    EXPECT_EQ(sync->sync_caldav_now(),
              Json({{"success", false}, {"message", "Synchronisation läuft bereits im Hintergrund."}}));
    port->release();
    EXPECT_EQ(first.get()["success"], true);
    EXPECT_EQ(port->count(), 1u);
}

TEST_F(CalendarSyncTest, LockIsFreeAfterASyncThatThrows) {
    port->fail_with = "Datenbank gesperrt";
    EXPECT_THROW(sync->sync_caldav_now(), std::runtime_error);
    port->fail_with.clear();
    EXPECT_EQ(sync->sync_caldav_now()["success"], true);
}

TEST_F(CalendarSyncTest, IntervalIsAtLeastFiveMinutes) {
    for (const auto& [minutes, seconds] : std::vector<std::pair<long, long>>{{0, 300}, {-3, 300}, {5, 300}, {6, 360}, {15, 900}}) {
        EXPECT_EQ(CalendarSync::interval_seconds(minutes), seconds) << minutes;
    }
}

TEST_F(CalendarSyncTest, ConnectionTestTakesProviderAndOutlookKeysFromTheConfiguration) {
    configure([](VoiceBotConfigModel& c) {
        c.calendarProvider = "outlook";
        c.outlookClientId = "app";
        c.outlookClientSecret = "s3cret";
    });
    const Json result = sync->test_caldav_connection({"https://other/", "u", "p", ""});
    EXPECT_EQ(result, Json({{"success", true}, {"message", "Verbindung erfolgreich"}}));
    ASSERT_EQ(port->tests.size(), 1u);
    EXPECT_EQ(port->tests[0].provider, "outlook");
    EXPECT_EQ(port->tests[0].url, "https://other/");
    EXPECT_EQ(port->tests[0].calendar_name, "");
    EXPECT_EQ(port->tests[0].outlook_client_id, "app");
    EXPECT_EQ(port->tests[0].outlook_client_secret, "s3cret");
    EXPECT_EQ(port->tests[0].outlook_tenant_id, "common");
}

TEST_F(CalendarSyncTest, LoopEndsWithALineWhenASyncThrows) {
    port->fail_with = "kaputt";
    auto signal = std::make_shared<RunSignal>();
    sync->background_loop(*signal);
    EXPECT_EQ(port->count(), 1u);
    EXPECT_TRUE(logged("] [VoiceBot] Kalender-Sync-Schleife beendet: kaputt"));
}

}  // namespace
}  // namespace orvane::voicebot
