/*
 * Runs calendar syncs and connection tests through a port, with settings taken from the manager's
 * configuration. A direct request and the background thread both go through sync_caldav_now, where
 * sync_lock_ lets one run in and turns the other away. The thread watches loop_ending_ and the
 * run's stop signal; loop_lock_ guards its handle, and starting a loop first ends the previous
 * one.
 */
#include "voicebot/calendar_sync.h"

#include "voicebot/thread_name.h"

#include <algorithm>
#include <chrono>

namespace orvane::voicebot {
namespace {

nlohmann::ordered_json refusal(const char* message) {
    return calendar::SyncResult{false, message}.to_json();
}

}  // namespace

CalendarSync::CalendarSync(VoiceBotManager& manager, std::shared_ptr<CalendarSyncPort> port)
    : manager_(manager), port_(port ? std::move(port) : std::make_shared<SyncServicePort>()) {}

// The thread works on this object's members, so it must be joined before they are destroyed.
CalendarSync::~CalendarSync() { stop_background_loop(); }

nlohmann::ordered_json CalendarSync::test_caldav_connection(const CaldavTestFields& req) {
    const auto cfg = manager_.config();
    calendar::ConnectionTestRequest request;
    // value_or falls back only when the field is absent: an empty string in the request still
    // replaces the configured value.
    request.provider = req.calendarProvider.value_or(cfg->calendarProvider);
    request.url = req.caldavUrl;
    request.user = req.caldavUser;
    request.password = req.caldavPassword;
    request.calendar_name = req.caldavCalendarName;
    request.outlook_client_id = req.outlookClientId.value_or(cfg->outlookClientId);
    request.outlook_tenant_id = req.outlookTenantId.value_or(cfg->outlookTenantId);
    request.outlook_client_secret = req.outlookClientSecret.value_or(cfg->outlookClientSecret);
    return port_->test_connection(request).to_json();
}

nlohmann::ordered_json CalendarSync::sync_caldav_now() {
    if (!manager_.config()->enableCaldav) return refusal("Kalender-Synchronisation ist nicht aktiviert.");
    std::unique_lock hold(sync_lock_, std::try_to_lock);
    if (!hold.owns_lock()) return refusal("Synchronisation läuft bereits im Hintergrund.");
    const auto cfg = manager_.config();
    calendar::SyncRequest request;
    request.provider = cfg->calendarProvider;
    request.url = cfg->caldavUrl;
    request.user = cfg->caldavUser;
    request.password = cfg->caldavPassword;
    request.calendar_name = cfg->caldavCalendarName;
    request.db_path = cfg->appointmentDbPath;
    request.backup_dir = cfg->appointmentBackupPath;
    request.outlook_client_id = cfg->outlookClientId;
    request.outlook_tenant_id = cfg->outlookTenantId;
    request.outlook_client_secret = cfg->outlookClientSecret;
    const std::shared_ptr<VoiceBotLog> log = manager_.log();
    // The unique_lock releases the lock however the run ends.
    return port_->sync_appointments(request, [log](const std::string& text, bool detail) { log->add(text, detail); })
        .to_json();
}

// Has a floor of five minutes: 2 gives 300 seconds, 15 gives 900.
long CalendarSync::interval_seconds(long minutes) { return std::max(5L, minutes) * 60; }

void CalendarSync::background_loop(const RunSignal& stop) {
    // Read once per loop, so a changed interval applies after the loop is restarted, whereas
    // enableCaldav is looked up anew each round.
    const long interval = interval_seconds(manager_.config()->caldavSyncIntervalMinutes);
    try {
        while (!stop.is_set() && !loop_ending_.load()) {
            // The result is discarded: a round refused because another sync is running is not
            // retried before the next interval.
            if (manager_.config()->enableCaldav) sync_caldav_now();
            for (long i = 0; i < interval; ++i) {
                if (stop.is_set() || loop_ending_.load()) return;
                stop.wait_for(std::chrono::seconds(1), &loop_ending_);
            }
        }
    } catch (const std::exception& e) {
        manager_.add_log(std::string("Kalender-Sync-Schleife beendet: ") + e.what());
    } catch (...) {
        manager_.add_log("Kalender-Sync-Schleife beendet: unbekannter Fehler");
    }
}

void CalendarSync::start_background_loop(std::shared_ptr<const RunSignal> stop) {
    stop_background_loop();
    std::lock_guard guard(loop_lock_);
    // stop_background_loop left this flag set; without the reset the new thread would leave its
    // loop before the first sync.
    loop_ending_.store(false);
    loop_signal_ = stop;
    loop_thread_ = std::thread([this, stop] {
        name_current_thread("VoiceBot-CalSync");
        try {
            background_loop(*stop);
        } catch (...) {
            // background_loop logs its own errors; a failing log line ends the loop quietly.
        }
    });
}

void CalendarSync::stop_background_loop() {
    std::lock_guard guard(loop_lock_);
    // The flag goes up before the wake, or the woken thread could find it clear and wait again. A
    // sync already under way is not cut short, so the join lasts until it returns; the loop's own
    // thread must not call this.
    loop_ending_.store(true);
    if (loop_signal_) loop_signal_->wake();
    if (loop_thread_.joinable()) loop_thread_.join();
    loop_signal_.reset();
}

}  // namespace orvane::voicebot
