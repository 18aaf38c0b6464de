/*
 * Checks how CalendarSync turns the bot's configuration into port requests and the port's results
 * into JSON with success and message. Most tests use a fake port that records what it receives;
 * the last one runs the real SyncServicePort against a fake Graph program on the loopback
 * interface. Each sync reads the settings from the VoiceBotManager, so a test replaces the
 * configuration before it calls. The recurring rule is that one sync runs at a time: a second
 * request is turned away at once, and the lock is free again after a success, a failure or an
 * exception.
 */
#include "voicebot/calendar_sync.h"

#include "calendar/http_session.h"
#include "orvane/testing/isolated_home.h"
#include "orvane/testing/loopback_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

namespace orvane::voicebot {
namespace {

using Json = nlohmann::ordered_json;

// A sync service that records its requests, can hold a run until released
// and can throw.
struct FakeSyncPort : CalendarSyncPort {
    // The request is recorded and announced before the hold, so a test can tell that a run is
    // inside the port. Waiting on the condition gives up the mutex, which lets count() and
    // release() in meanwhile.
    calendar::SyncResult sync_appointments(const calendar::SyncRequest& request, const calendar::CalendarLog& log) override {
        std::unique_lock guard(lock);
        requests.push_back(request);
        entered.notify_all();
        changed.wait(guard, [&] { return !hold; });
        // An empty text means success. The exception comes after recording, so a failed run is
        // counted too.
        if (!fail_with.empty()) throw std::runtime_error(fail_with);
        // The callback may be empty, so it is tested first. The line sent here with true reaches
        // the bot's log marked as [DEBUG].
        if (log) log("Sync lief", true);
        return {true, "3 Termine synchronisiert"};
    }
    calendar::SyncResult test_connection(const calendar::ConnectionTestRequest& request) override {
        std::lock_guard guard(lock);
        tests.push_back(request);
        return {true, "Verbindung erfolgreich"};
    }
    // Clears the flag under the mutex and then wakes the held run; without the notification the
    // run could sleep on although hold is false.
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
    // entered tells the test that a run has arrived, changed tells the held run that it may go on.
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
        // Lines can come from the thread of an async sync while the test reads them, hence the
        // mutex here and in logged().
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
    // Edits a copy and swaps it in whole, so whoever still holds the earlier configuration object
    // sees no half-made change.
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
    // Members are destroyed in reverse order: the sync goes before the manager it was built on,
    // and the manager before the lines and mutex its write_line callback uses.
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
    // Had the refusal above kept the lock, this call would report a running sync instead of a
    // success.
    EXPECT_EQ(sync->sync_caldav_now(), Json({{"success", true}, {"message", "3 Termine synchronisiert"}}));
    ASSERT_EQ(port->count(), 1u);
    EXPECT_EQ(port->requests[0].url, "https://dav.example/cal");
    EXPECT_EQ(port->requests[0].password, "geheim");
    EXPECT_EQ(port->requests[0].db_path, "/tmp/termine.db");
    // The tenant was not configured, so the request carries the default.
    EXPECT_EQ(port->requests[0].outlook_tenant_id, "common");
    EXPECT_TRUE(logged("[DEBUG] Sync lief"));
}

TEST_F(CalendarSyncTest, TwoSyncsAtOnceRunOne) {
    // Set before the thread starts, so the first run is sure to stop inside the port.
    port->hold = true;
    auto first = std::async(std::launch::async, [&] { return sync->sync_caldav_now(); });
    {
        std::unique_lock guard(port->lock);
        // Without this wait the second call could reach the port first and block there for good,
        // since release() comes only after it.
        port->entered.wait(guard, [&] { return !port->requests.empty(); });
    }
    EXPECT_EQ(sync->sync_caldav_now(),
              Json({{"success", false}, {"message", "Synchronisation läuft bereits im Hintergrund."}}));
    port->release();
    EXPECT_EQ(first.get()["success"], true);
    // The refused call never reached the port.
    EXPECT_EQ(port->count(), 1u);
}

TEST_F(CalendarSyncTest, LockIsFreeAfterASyncThatThrows) {
    port->fail_with = "Datenbank gesperrt";
    // The exception passes through to the caller and is not turned into a JSON failure.
    EXPECT_THROW(sync->sync_caldav_now(), std::runtime_error);
    port->fail_with.clear();
    EXPECT_EQ(sync->sync_caldav_now()["success"], true);
}

TEST_F(CalendarSyncTest, IntervalIsAtLeastFiveMinutes) {
    // Minutes become seconds with a floor of 300: 0 and -3 are raised to it, 5 lands exactly on
    // it, and 6 gives 360.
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
    // The four values are URL, user, password and calendar name; they override the configured
    // ones, and the empty name is passed on as empty.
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
    // Runs on the test's own thread with a signal nobody sets, so it returns only because the
    // exception ends the loop.
    sync->background_loop(*signal);
    EXPECT_EQ(port->count(), 1u);
    EXPECT_TRUE(logged("] [VoiceBot] Kalender-Sync-Schleife beendet: kaputt"));
}

// Microsoft Graph whose next link points again at a page already read,
// each such page answered 300 ms late (to the page limit that would take
// five minutes): the bot's sync fails with the reason within seconds, turns
// a second request away while it runs, and leaves its lock free afterwards.
class GraphRepeatedLink : public orvane::testing::IsolatedHomeTest {};

TEST_F(GraphRepeatedLink, SyncEndsSoonWithTheReasonAndFreesItsLock) {
    const std::uint16_t port = orvane::testing::free_loopback_port();
    orvane::testing::LoopbackServer graph({orvane::testing::built_program("fake-graph").string(), "--port",
                                           std::to_string(port)},
                                          port, home() / "fake-graph.log");
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    calendar::HttpSession http;
    // The first page links to $skip=7, and that page, given the same body, links to $skip=7 again.
    // The repeat therefore shows after two reads.
    const Json loop_page = {{"value", Json::array()},
                            {"@odata.nextLink", base + "/v1.0/users/praxis%40example.org/calendarView?$skip=7"}};
    // Status 200 makes the planted answer pass for a normal page, and 1000 repetitions outlast the
    // reads of both syncs.
    http.request("POST", base + "/_fake/fail", {"Content-Type: application/json"},
                 Json{{"method", "GET"}, {"match", "calendarView"}, {"status", 200}, {"times", 1000}, {"delay_ms", 300},
                      {"body", loop_page}}
                     .dump());
    // Counts the calendar page reads from the fake's own request record; other requests, such as
    // those of this test, do not match.
    const auto views = [&] {
        std::size_t n = 0;
        for (const Json& r : Json::parse(http.request("GET", base + "/_fake/requests", {}).body))
            n += r["target"].get<std::string>().find("/calendarView") != std::string::npos;
        return n;
    };

    VoiceBotManagerOptions o;
    o.write_line = [](std::string_view) {};
    VoiceBotManager manager(o);
    auto cfg = std::make_shared<VoiceBotConfigModel>(*manager.config());
    cfg->enableCaldav = true;
    cfg->calendarProvider = "outlook";
    cfg->caldavUser = "praxis@example.org";
    cfg->outlookClientId = "fake-client";
    cfg->outlookClientSecret = "fake-secret";
    cfg->outlookTenantId = "praxis";
    cfg->appointmentDbPath = (home() / "termine.db").string();
    manager.replace_config(cfg);
    calendar::SyncRuntime runtime;
    // Both addresses point at the fake, so the sync's Graph traffic stays on this machine.
    runtime.graph = {base, base};
    CalendarSync sync(manager, std::make_shared<SyncServicePort>(runtime));

    const auto started = std::chrono::steady_clock::now();
    auto first = std::async(std::launch::async, [&] { return sync.sync_caldav_now(); });
    // Once a page read is recorded, the first sync holds the lock, and the 300 ms delays leave
    // time for the second call. The 20 second limit keeps a sync that never gets there from
    // hanging the test.
    while (views() == 0 && std::chrono::steady_clock::now() - started < std::chrono::seconds(20))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(sync.sync_caldav_now(),
              Json({{"success", false}, {"message", "Synchronisation läuft bereits im Hintergrund."}}));
    const Json failed = first.get();
    // Two delayed pages take about 0.6 seconds, so 10 seconds leaves room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(failed["success"], false);
    EXPECT_NE(failed["message"].get<std::string>().find("erneut auf eine schon gelesene Seite"), std::string::npos)
        << failed.dump();
    EXPECT_EQ(views(), 2u);

    // The lock is free: the next request runs (and meets the same loop).
    const Json again = sync.sync_caldav_now();
    EXPECT_NE(again["message"].get<std::string>().find("erneut auf eine schon gelesene Seite"), std::string::npos)
        << again.dump();
    // Two more reads: the second run starts afresh and does not remember the pages of the first.
    EXPECT_EQ(views(), 4u);
}

}  // namespace
}  // namespace orvane::voicebot
