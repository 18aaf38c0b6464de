// Start, stop and the SIP worker over stand-ins (worker_fixture.h).
#include "worker_fixture.h"

namespace orvane::voicebot {
namespace {

using namespace voicebot::testing;

TEST_F(SipWorker, StartPreparesRegistersTracesAndStopDeregisters) {
    make_manager();
    const auto cfg = config();
    ASSERT_TRUE(manager->start(cfg));
    EXPECT_EQ(manager->config(), cfg);  // taken over, not copied
    ASSERT_TRUE(wait_until([&] { return manager->status() == "running"; }));

    const char* in_order[] = {
        "Initialisiere Voice-Bot als SIP-Nebenstelle (FritzBox/Asterisk/OpenScape)...",
        "[DEBUG] Termin-Datenbank (SQLite) erfolgreich initialisiert.",
        "[DEBUG] Initialisiere TTS (Qwen/Qwen3-TTS-12Hz-0.6B-CustomVoice)...",
        "[DEBUG] TTS einsatzbereit.",
        "[DEBUG] Whisper einsatzbereit.",
        "[DEBUG] Berechne und puffere Begrüßungstexte vorab...",
        "[DEBUG] Lokale IP für SIP/RTP ermittelt: 127.0.0.1",
        "Registriere SIP-Konto ki_bot@127.0.0.1...",
        "[DEBUG] SIP-Logging aktiv: 1 Socket(s) erfolgreich überwacht.",
        "SIP-Konto verbunden. Anrufannahme aktiv.",
    };
    // Starting at -1 lets the first line stand at index 0. Each position must be greater than the
    // one before, so 0, 3, 4 passes: other lines may come between, but none of these may be
    // missing or swapped.
    long last = -1;
    for (const char* line : in_order) {
        const long at = position(line);
        EXPECT_GT(at, last) << line;
        last = at;
    }
    EXPECT_FALSE(logged_prefix("[DEBUG] Kalender-Sync aktiv"));
    EXPECT_EQ(sync_port->syncs.load(), 0);
    EXPECT_EQ(loads.load(), 1);
    EXPECT_TRUE(manager->mlx_active());
    EXPECT_EQ(recognizer->ready_calls.load(), 1);
    // Comparing the whole list also shows that the database was opened just once.
    EXPECT_EQ(db_paths, std::vector<std::string>{cfg->appointmentDbPath});
    {
        // Each text as configured, blank ones included: the cache skips those.
        std::lock_guard g(phrases->lock);
        EXPECT_EQ(phrases->precached, (std::vector<std::string>{cfg->greetingText, "", cfg->thinkText, " "}));
    }
    {
        // The scope gives the lock back before stop(), after which the worker needs the phone
        // again to deregister.
        std::lock_guard g(phone.lock);
        ASSERT_EQ(phone.accounts.size(), 1u);
        const telephony::SipAccount& a = phone.accounts[0];
        EXPECT_EQ(a.server, "127.0.0.1");
        EXPECT_EQ(a.port, 5099);
        EXPECT_EQ(a.user, "ki_bot");
        EXPECT_EQ(a.password, "geheim");
        EXPECT_EQ(a.local_ip, "127.0.0.1");
        // The cast succeeds only if the worker has replaced the phone's socket with its tracing
        // wrapper. The label is the member's name with "sip." in front.
        auto traced = std::dynamic_pointer_cast<DebugSocket>(phone.sockets["sock"]);
        ASSERT_TRUE(traced);
        EXPECT_EQ(traced->label(), "sip.sock");
    }
    // The authenticated BYE's lines are detail lines.
    phone.detail_log("SIP-BYE erhielt 401; authentifizierter BYE wurde erneut gesendet.");
    EXPECT_TRUE(logged("[DEBUG] SIP-BYE erhielt 401; authentifizierter BYE wurde erneut gesendet."));

    const auto before_stop = std::chrono::steady_clock::now();
    manager->stop();
    // The status changes within stop() itself, while the deregistration follows on the worker.
    // That is why the status is checked at once and the sign-off line is waited for.
    EXPECT_EQ(manager->status(), "stopped");
    EXPECT_TRUE(logged("Beende Voice-Bot..."));
    EXPECT_TRUE(logged("Voice-Bot gestoppt."));
    ASSERT_TRUE(wait_until([&] { return logged("SIP-Client abgemeldet."); }, 1500ms));
    EXPECT_LT(std::chrono::steady_clock::now() - before_stop, 1500ms);
    ASSERT_TRUE(worker_ended());
    std::lock_guard g(phone.lock);
    EXPECT_EQ(phone.stops, 1);
    // Checked again after the worker's end, since its last steps must not overwrite the status.
    EXPECT_EQ(manager->status(), "stopped");
}

// Sockets are wrapped by member name: s, out and sock are traced, and a socket under another name
// is left as it was.
TEST_F(SipWorker, TracedSocketCountFollowsTheMembersThatHoldOne) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{}, ""},
        {{"s", "out", "sock"}, "[DEBUG] SIP-Logging aktiv: 3 Socket(s) erfolgreich überwacht."},
        {{"other"}, ""},
    };
    for (const auto& [members, line] : cases) {
        phone.members = members;
        // The third case expects no trace line at all, so it needs a log without the line from the
        // second case; hence a new manager for each.
        make_manager();
        ASSERT_TRUE(manager->start(config()));
        ASSERT_TRUE(wait_until([&] { return manager->status() == "running"; }));
        // With nothing wrapped the line is left out altogether; a count of 0 is not logged.
        if (line.empty()) EXPECT_FALSE(logged_prefix("[DEBUG] SIP-Logging aktiv"));
        else EXPECT_TRUE(logged(line));
        manager->stop();
        ASSERT_TRUE(worker_ended());
        std::lock_guard g(phone.lock);
        for (const auto& [member, socket] : phone.sockets) {
            EXPECT_EQ(member != "other", std::dynamic_pointer_cast<DebugSocket>(socket) != nullptr) << member;
        }
        // Sockets left from this case would be checked again in the next one, where they were not
        // set up.
        phone.sockets.clear();
    }
}

// Two kinds of refusal: while a run is starting or running, start() returns false and logs
// nothing; while a stopped worker is still finishing, it throws StartRefused with a text for the
// user.
TEST_F(SipWorker, SecondStartAndStartWhileTheWorkerWindsDownAreRefused) {
    make_manager();
    // The closed gate holds the worker before it is running, so the second start() surely meets a
    // run that is still starting.
    preview_gate.closed = true;
    ASSERT_TRUE(manager->start(config()));
    ASSERT_TRUE(preview_gate.wait_reached());
    const std::size_t lines_before = manager->logs().size();
    EXPECT_FALSE(manager->start(config()));
    EXPECT_EQ(manager->logs().size(), lines_before);
    preview_gate.open();
    ASSERT_TRUE(wait_until([&] { return manager->status() == "running"; }));
    EXPECT_FALSE(manager->start(config()));

    // The old worker still deregisters: a start now is refused, and says why.
    phone.stop_takes = 300ms;
    manager->stop();
    EXPECT_TRUE(manager->worker_alive());
    const std::size_t after_stop = manager->logs().size();
    const auto old_config = manager->config();
    try {
        manager->start(config());
        ADD_FAILURE() << "a start while the worker winds down was taken";
    } catch (const StartRefused& e) {
        EXPECT_STREQ(e.what(), kPreviousStopFinishing);
    }
    // A refused start leaves log, config and status as they were; the config given to it must not
    // replace the old one.
    EXPECT_EQ(manager->logs().size(), after_stop);
    EXPECT_EQ(manager->config(), old_config);
    EXPECT_EQ(manager->status(), "stopped");
    ASSERT_TRUE(worker_ended());
    phone.stop_takes = 0ms;
    EXPECT_TRUE(manager->start(config()));
    ASSERT_TRUE(wait_until([&] { return manager->status() == "running"; }));
    std::lock_guard g(phone.lock);
    // The first run and the last one; the refused starts never reached the phone.
    EXPECT_EQ(phone.starts, 2);
}

TEST_F(SipWorker, StopDuringTheModelCheckEndsItAndTheNextStartRuns) {
    make_manager();
    check_until_stopped = true;
    ASSERT_TRUE(manager->start(config()));
    // This line comes before the speech engine is set up, so the stop arrives before any model is
    // loaded.
    ASSERT_TRUE(wait_until([&] { return logged("[DEBUG] Termin-Datenbank (SQLite) erfolgreich initialisiert."); }));
    manager->stop();
    ASSERT_TRUE(worker_ended());
    EXPECT_EQ(manager->status(), "stopped");
    // Being stopped during the check is not a failure: no error text, and the status stays
    // stopped.
    EXPECT_EQ(manager->error_message(), "");
    EXPECT_EQ(loads.load(), 0);
    check_until_stopped = false;
    EXPECT_TRUE(manager->start(config()));
    ASSERT_TRUE(wait_until([&] { return manager->status() == "running"; }));
}

// The model is checked inside start(), so the exception reaches the caller directly and no worker
// is there to report it later.
TEST_F(SipWorker, UnsupportedModelIsRefusedBeforeAnythingChanges) {
    make_manager();
    auto cfg = config();
    cfg->ttsModel = "unbekannt/modell";
    const std::size_t lines_before = manager->logs().size();
    try {
        manager->start(cfg);
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Kein unterstuetztes TTS-Modell.");
    }
    EXPECT_EQ(manager->status(), "stopped");
    EXPECT_NE(manager->config(), cfg);
    EXPECT_EQ(manager->logs().size(), lines_before);
    EXPECT_FALSE(manager->worker_alive());
}

// A load under way is not cut short. The worker finishes it, still reports Whisper as ready, and
// only then heeds the stop, before the greetings are cached and before any SIP account is used.
TEST_F(SipWorker, StopDuringTheModelLoadEndsAfterWhisperWithoutRegistering) {
    make_manager();
    load_gate.closed = true;
    ASSERT_TRUE(manager->start(config()));
    ASSERT_TRUE(load_gate.wait_reached());
    manager->stop();
    // The gate is still closed here, so stop() has returned without waiting for the load.
    EXPECT_EQ(manager->status(), "stopped");
    load_gate.open();
    ASSERT_TRUE(worker_ended());
    EXPECT_TRUE(logged("[DEBUG] TTS einsatzbereit."));
    EXPECT_TRUE(logged("[DEBUG] Whisper einsatzbereit."));
    EXPECT_FALSE(logged("[DEBUG] Berechne und puffere Begrüßungstexte vorab..."));
    EXPECT_FALSE(logged_prefix("Registriere SIP-Konto"));
    EXPECT_EQ(manager->status(), "stopped");
    std::lock_guard g(phone.lock);
    EXPECT_TRUE(phone.accounts.empty());
}

TEST_F(SipWorker, StopWhileWaitingForPreviewsEndsQuietly) {
    make_manager();
    preview_gate.closed = true;
    ASSERT_TRUE(manager->start(config()));
    ASSERT_TRUE(preview_gate.wait_reached());
    manager->stop();
    // Opened only after stop(); the other way round the worker could go on into the model load.
    preview_gate.open();
    ASSERT_TRUE(worker_ended());
    // The last line is the one from stop(): the worker adds nothing on its way out.
    EXPECT_EQ(lines().back(), "Voice-Bot gestoppt.");
    EXPECT_EQ(loads.load(), 0);
    EXPECT_EQ(manager->status(), "stopped");
}

TEST_F(SipWorker, StopJustBeforeRegistrationCompletesNeverShowsRunning) {
    make_manager();
    // The stop comes from inside the phone's start, so registration still succeeds although the
    // run is already over. The worker must then deregister once and must not report itself as
    // running.
    phone.on_start = [this] { manager->stop(); };
    std::atomic<bool> seen_running{false};
    ASSERT_TRUE(manager->start(config()));
    // Polls without sleeping, so that even a short flicker of is_running is likely to be seen.
    while (manager->worker_alive()) {
        if (manager->is_running.load()) seen_running = true;
    }
    EXPECT_FALSE(seen_running.load());
    EXPECT_EQ(manager->status(), "stopped");
    EXPECT_TRUE(logged("SIP-Client abgemeldet."));
    std::lock_guard g(phone.lock);
    EXPECT_EQ(phone.starts, 1);
    EXPECT_EQ(phone.stops, 1);
}

TEST_F(SipWorker, RejectedRegistrationIsAnErrorAndAFixedPasswordRegisters) {
    make_manager();
    auto wrong = config();
    wrong->sipPassword = "falsch";
    ASSERT_TRUE(manager->start(wrong));
    ASSERT_TRUE(worker_ended());
    EXPECT_EQ(manager->status(), "error");
    EXPECT_EQ(manager->error_message(), "SIP-Registrierung abgelehnt: 401 Unauthorized");
    const long registering = position("Registriere SIP-Konto ki_bot@127.0.0.1...");
    const long failed = position("Fehler im Voice-Bot Worker: SIP-Registrierung abgelehnt: 401 Unauthorized");
    EXPECT_GE(registering, 0);
    // The error follows directly on the registering line, so neither the trace line nor the
    // connected line came between them.
    EXPECT_EQ(failed, registering + 1);
    EXPECT_FALSE(logged("SIP-Konto verbunden. Anrufannahme aktiv."));
    // Nothing was registered, so no sign-off is reported, although the phone itself is stopped.
    EXPECT_FALSE(logged("SIP-Client abgemeldet."));
    {
        // The phone of the failed run does not stay behind.
        std::lock_guard g(phone.lock);
        EXPECT_EQ(phone.stops, 1);
    }
    // Stop in the error state keeps it.
    manager->stop();
    EXPECT_EQ(manager->status(), "error");

    ASSERT_TRUE(manager->start(config()));
    // start() clears the old error text itself, before the new run has got anywhere.
    EXPECT_EQ(manager->error_message(), "");
    ASSERT_TRUE(wait_until([&] { return manager->status() == "running"; }));
    manager->stop();
    ASSERT_TRUE(worker_ended());
}

TEST_F(SipWorker, ErrorPathEndsTheRunsCalendarLoop) {
    // The failure comes after the calendar loop has started: no recognizer.
    recognizer.reset();
    make_manager();
    // Counted after the manager is built, so threads it may own from the start belong to the
    // baseline.
    const std::size_t threads_before = thread_count();
    auto cfg = config();
    cfg->enableCaldav = true;
    cfg->calendarProvider = "caldav";
    ASSERT_TRUE(manager->start(cfg));
    ASSERT_TRUE(worker_ended());
    EXPECT_EQ(manager->status(), "error");
    EXPECT_EQ(manager->error_message(), "Spracherkennung ist nicht verfügbar.");
    EXPECT_TRUE(logged("[DEBUG] Kalender-Sync aktiv (caldav). Führe ersten Terminabgleich durch..."));
    // A lower bound, because the loop may sync again before the error ends it.
    EXPECT_GE(sync_port->syncs.load(), 1);
    // The worker and the calendar loop are gone.
    EXPECT_TRUE(wait_until([&] { return thread_count() <= threads_before; }, 3s)) << thread_count();
}

TEST_F(SipWorker, ManagerGoingAwayEndsARunningWorker) {
    make_manager();
    const std::size_t threads_before = thread_count();
    ASSERT_TRUE(manager->start(config()));
    ASSERT_TRUE(wait_until([&] { return manager->status() == "running"; }));
    manager.reset();
    // Checked without polling: destroying the manager has to wait for the worker, not just tell it
    // to stop.
    EXPECT_LE(thread_count(), threads_before);
    std::lock_guard g(phone.lock);
    EXPECT_EQ(phone.stops, 1);
}

}  // namespace
}  // namespace orvane::voicebot
