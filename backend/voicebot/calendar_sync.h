#pragma once
// The bot's calendar sync: the connection test of the calendar screen, one
// sync run with the current configuration (only one at a time; every other
// request returns at once), and the background loop that syncs at once and
// then every interval until the run stops.
#include "voicebot/run_signal.h"
#include "voicebot/voicebot_manager.h"

#include "calendar/sync_service.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace orvane::voicebot {

// What the glue needs of the calendar's sync service.
class CalendarSyncPort {
public:
    virtual ~CalendarSyncPort() = default;
    virtual calendar::SyncResult sync_appointments(const calendar::SyncRequest& request, const calendar::CalendarLog& log) = 0;
    virtual calendar::SyncResult test_connection(const calendar::ConnectionTestRequest& request) = 0;
};

// The calendar module's own service.
class SyncServicePort final : public CalendarSyncPort {
public:
    explicit SyncServicePort(calendar::SyncRuntime runtime = {}) : service_(std::move(runtime)) {}
    calendar::SyncResult sync_appointments(const calendar::SyncRequest& request, const calendar::CalendarLog& log) override {
        return service_.sync_appointments(request, log);
    }
    calendar::SyncResult test_connection(const calendar::ConnectionTestRequest& request) override {
        return service_.test_connection(request);
    }

private:
    calendar::CaldavSyncService service_;
};

// The connection test's request as the calendar screen sends it.
struct CaldavTestFields {
    std::string caldavUrl;
    std::string caldavUser;
    std::string caldavPassword;
    std::string caldavCalendarName;
    // Absent: the configuration's value.
    std::optional<std::string> calendarProvider;
    std::optional<std::string> outlookClientId;
    std::optional<std::string> outlookTenantId;
    std::optional<std::string> outlookClientSecret;
};

class CalendarSync {
public:
    // `port` null: the calendar module's service.
    explicit CalendarSync(VoiceBotManager& manager, std::shared_ptr<CalendarSyncPort> port = nullptr);
    // Ends the background loop and joins it.
    ~CalendarSync();
    CalendarSync(const CalendarSync&) = delete;
    CalendarSync& operator=(const CalendarSync&) = delete;

    // The CalDAV fields from the request, and the provider and Outlook
    // credentials too where it has them (else the configuration's); no lock.
    nlohmann::ordered_json test_caldav_connection(const CaldavTestFields& req);
    // {"success": false, "message": ...} when disabled or when a sync runs;
    // otherwise the service's result. An error of the service reaches the
    // caller with the lock released.
    nlohmann::ordered_json sync_caldav_now();

    // max(5, minutes) * 60.
    static long interval_seconds(long minutes);

    // The loop's body: syncs when enabled, then waits the interval in 1 s
    // steps on `stop`; ends once `stop` is set or the owner goes. An error
    // that escapes a sync ends it with the line "Kalender-Sync-Schleife
    // beendet: <text>".
    void background_loop(const RunSignal& stop);
    // Starts the loop on its own thread (one at a time; an earlier one is
    // ended and joined first).
    void start_background_loop(std::shared_ptr<const RunSignal> stop);
    // Ends the loop's wait and joins it.
    void stop_background_loop();

private:
    VoiceBotManager& manager_;
    const std::shared_ptr<CalendarSyncPort> port_;
    std::mutex sync_lock_;  // one sync at a time, only ever tried
    std::mutex loop_lock_;  // the thread below
    std::atomic<bool> loop_ending_{false};
    std::shared_ptr<const RunSignal> loop_signal_;
    std::thread loop_thread_;
};

}  // namespace orvane::voicebot
