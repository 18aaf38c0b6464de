// Start, stop and the SIP worker over stand-ins: a scripted phone, previews,
// database, language model, recognizer and phrase cache, and the streaming
// engine stand-in behind the real engine loading.
#include "voicebot/calendar_sync.h"
#include "voicebot/debug_socket.h"
#include "voicebot/voicebot_manager.h"

#include "fake_tts_engines.h"

#include "orvane/testing/isolated_home.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace parlon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kModel = "Qwen/Qwen3-TTS-12Hz-0.6B-CustomVoice";

class NullSocket final : public rillet::DatagramSocket {
public:
    bool wait_readable(double) override { return false; }
    std::optional<std::pair<rillet::Bytes, rillet::UdpAddress>> recvfrom(std::size_t) override { return std::nullopt; }
    void sendto(rillet::ByteView, const rillet::UdpAddress&) override {}
    int fileno() const override { return -1; }
    rillet::UdpAddress local_address() const override { return {"127.0.0.1", 5070}; }
};

// What the scripted phones of a test saw and do.
struct PhoneScript {
    std::mutex lock;
    std::vector<rillet::SipAccount> accounts;
    int starts = 0, stops = 0;
    std::string password = "geheim";
    std::vector<std::string> members = {"sock"};
    std::function<void()> on_start;
    std::chrono::milliseconds stop_takes{0};
    rillet::SipPhone::IncomingCall incoming;
    rillet::SipPhone::OnLog detail_log;
    std::map<std::string, std::shared_ptr<rillet::DatagramSocket>> sockets;
};

class ScriptedPhone final : public BotPhone {
public:
    explicit ScriptedPhone(PhoneScript& script) : script_(script) {}
    void start() override {
        std::function<void()> hook;
        {
            std::lock_guard g(script_.lock);
            ++script_.starts;
            if (script_.accounts.back().password != script_.password) {
                throw rillet::SipRegistrationError("SIP-Registrierung abgelehnt: 401 Unauthorized");
            }
            for (const auto& m : script_.members) script_.sockets[m] = std::make_shared<NullSocket>();
            hook = script_.on_start;
        }
        if (hook) hook();
    }
    void stop() override {
        std::this_thread::sleep_for(script_.stop_takes);
        std::lock_guard g(script_.lock);
        ++script_.stops;
    }
    std::shared_ptr<rillet::DatagramSocket> socket(std::string_view member) const override {
        std::lock_guard g(script_.lock);
        const auto it = script_.sockets.find(std::string(member));
        return it == script_.sockets.end() ? nullptr : it->second;
    }
    void set_socket(std::string_view member, std::shared_ptr<rillet::DatagramSocket> socket) override {
        std::lock_guard g(script_.lock);
        script_.sockets[std::string(member)] = std::move(socket);
    }

private:
    PhoneScript& script_;
};

class CountingRecognizer final : public SpeechRecognizer {
public:
    std::atomic<int> ready_calls{0};
    std::string transcribe_pcm16(std::string_view, int, const std::string&, const std::string&) override { return {}; }
    void ensure_engine_ready() override { ++ready_calls; }
};

class RecordingPhrases final : public PhraseCachePort {
public:
    std::mutex lock;
    std::vector<std::string> precached;
    fs::path cache_file_path(const std::string&, int) override { return {}; }
    void precache_phrase(const std::string& text) override {
        std::lock_guard g(lock);
        precached.push_back(text);
    }
};

class CountingSyncPort final : public CalendarSyncPort {
public:
    std::atomic<int> syncs{0};
    almerin::SyncResult sync_appointments(const almerin::SyncRequest&, const almerin::CalendarLog&) override {
        ++syncs;
        return {true, "ok"};
    }
    almerin::SyncResult test_connection(const almerin::ConnectionTestRequest&) override { return {true, "ok"}; }
};

// A gate a stand-in step waits at until the test opens it.
struct Gate {
    std::mutex lock;
    std::condition_variable cv;
    std::atomic<bool> closed{false};
    bool reached = false;
    void pass() {
        std::unique_lock g(lock);
        reached = true;
        cv.notify_all();
        cv.wait(g, [&] { return !closed; });
    }
    void open() {
        std::lock_guard g(lock);
        closed = false;
        cv.notify_all();
    }
    bool wait_reached() {
        std::unique_lock g(lock);
        return cv.wait_for(g, 10s, [&] { return reached; });
    }
};

std::size_t thread_count() {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

class SipWorker : public orvane::testing::IsolatedHomeTest {
protected:
    void SetUp() override {
        IsolatedHomeTest::SetUp();
        fs::create_directories(home() / "model");
        std::ofstream(home() / "model" / "config.json") << R"({"tts_model_type": "custom_voice"})";
        std::ofstream(home() / "model" / "model.safetensors") << std::string(64, 'w');
    }
    void TearDown() override {
        manager.reset();
        IsolatedHomeTest::TearDown();
    }

    void make_manager() {
        VoiceBotManagerOptions o;
        o.write_line = [](std::string_view) {};
        o.preview_directory = home() / "previews";
        o.tts_platform.streaming_available = [] { return true; };
        o.tts_platform.cuda_available = [] { return false; };
        o.tts_platform.cuda_bf16_supported = [] { return false; };
        o.tts_platform.mps_available = [] { return false; };
        o.tts_platform.tts_backend = [] { return std::optional<std::string>(); };
        o.tts_loader.load_streaming = [this](const std::string&) -> std::shared_ptr<StreamingTtsEngine> {
            ++loads;
            if (load_gate.closed) load_gate.pass();
            return std::make_shared<testing::FakeStreamingEngine>();
        };
        o.recognizer = recognizer;
        o.phrase_cache = phrases;
        o.calendar_port = sync_port;
        o.sip_worker.local_sip_port = 0;
        o.sip_worker.make_phone = [this](const rillet::SipAccount& account, rillet::SipPhone::IncomingCall incoming,
                                         rillet::SipPhone::OnLog detail_log) {
            std::lock_guard g(phone.lock);
            phone.accounts.push_back(account);
            phone.incoming = std::move(incoming);
            phone.detail_log = std::move(detail_log);
            return std::make_shared<ScriptedPhone>(phone);
        };
        o.sip_worker.wait_previews = [this] {
            if (preview_gate.closed) preview_gate.pass();
            return !manager->run_signal()->is_set();
        };
        o.sip_worker.ensure_db = [this](const std::string& path) { db_paths.push_back(path); };
        o.sip_worker.check_llm = [this] {
            if (!llm_error.empty()) throw std::runtime_error(llm_error);
        };
        o.sip_worker.enable_wideband = [] {};
        manager = std::make_unique<VoiceBotManager>(std::move(o));
    }

    std::shared_ptr<VoiceBotConfigModel> config() const {
        auto c = std::make_shared<VoiceBotConfigModel>();
        c->ttsModel = kModel;
        c->ttsProvider = "qwen";
        c->ttsSpeaker = "serena";
        c->ttsModelPaths[kModel] = (home() / "model").string();
        c->sipHost = "127.0.0.1";
        c->sipPort = 5099;
        c->sipUser = "ki_bot";
        c->sipPassword = "geheim";
        c->appointmentDbPath = (home() / "termine.db").string();
        c->greetingText = "Praxis Sonnenschein, guten Tag.";
        c->waitText = "";
        c->thinkText = "Einen Moment bitte.";
        c->successText = " ";
        return c;
    }

    bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }
    bool worker_ended() { return wait_until([&] { return !manager->worker_alive(); }); }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const std::string& l : manager->logs()) out.push_back(l.substr(l.find("] [VoiceBot] ") + 13));
        return out;
    }
    bool logged(const std::string& line) const {
        const auto all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
    bool logged_prefix(const std::string& prefix) const {
        for (const auto& l : lines()) {
            if (l.starts_with(prefix)) return true;
        }
        return false;
    }
    // Index of the first line starting with `prefix`, or -1.
    long position(const std::string& prefix) const {
        const auto all = lines();
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (all[i].starts_with(prefix)) return static_cast<long>(i);
        }
        return -1;
    }

    std::shared_ptr<CountingRecognizer> recognizer = std::make_shared<CountingRecognizer>();
    std::shared_ptr<RecordingPhrases> phrases = std::make_shared<RecordingPhrases>();
    std::shared_ptr<CountingSyncPort> sync_port = std::make_shared<CountingSyncPort>();
    PhoneScript phone;
    Gate load_gate, preview_gate;
    std::atomic<int> loads{0};
    std::vector<std::string> db_paths;
    std::string llm_error;
    std::unique_ptr<VoiceBotManager> manager;
};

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
    EXPECT_EQ(db_paths, std::vector<std::string>{cfg->appointmentDbPath});
    {
        // Each text as configured, blank ones included: the cache skips those.
        std::lock_guard g(phrases->lock);
        EXPECT_EQ(phrases->precached, (std::vector<std::string>{cfg->greetingText, "", cfg->thinkText, " "}));
    }
    {
        std::lock_guard g(phone.lock);
        ASSERT_EQ(phone.accounts.size(), 1u);
        const rillet::SipAccount& a = phone.accounts[0];
        EXPECT_EQ(a.server, "127.0.0.1");
        EXPECT_EQ(a.port, 5099);
        EXPECT_EQ(a.user, "ki_bot");
        EXPECT_EQ(a.password, "geheim");
        EXPECT_EQ(a.local_ip, "127.0.0.1");
        auto traced = std::dynamic_pointer_cast<DebugSocket>(phone.sockets["sock"]);
        ASSERT_TRUE(traced);
        EXPECT_EQ(traced->label(), "sip.sock");
    }
    // The authenticated BYE's lines are detail lines.
    phone.detail_log("SIP-BYE erhielt 401; authentifizierter BYE wurde erneut gesendet.");
    EXPECT_TRUE(logged("[DEBUG] SIP-BYE erhielt 401; authentifizierter BYE wurde erneut gesendet."));

    const auto before_stop = std::chrono::steady_clock::now();
    manager->stop();
    EXPECT_EQ(manager->status(), "stopped");
    EXPECT_TRUE(logged("Beende Voice-Bot..."));
    EXPECT_TRUE(logged("Voice-Bot gestoppt."));
    ASSERT_TRUE(wait_until([&] { return logged("SIP-Client abgemeldet."); }, 1500ms));
    EXPECT_LT(std::chrono::steady_clock::now() - before_stop, 1500ms);
    ASSERT_TRUE(worker_ended());
    std::lock_guard g(phone.lock);
    EXPECT_EQ(phone.stops, 1);
    EXPECT_EQ(manager->status(), "stopped");
}

TEST_F(SipWorker, TracedSocketCountFollowsTheMembersThatHoldOne) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{}, ""},
        {{"s", "out", "sock"}, "[DEBUG] SIP-Logging aktiv: 3 Socket(s) erfolgreich überwacht."},
        {{"other"}, ""},
    };
    for (const auto& [members, line] : cases) {
        phone.members = members;
        make_manager();
        ASSERT_TRUE(manager->start(config()));
        ASSERT_TRUE(wait_until([&] { return manager->status() == "running"; }));
        if (line.empty()) EXPECT_FALSE(logged_prefix("[DEBUG] SIP-Logging aktiv"));
        else EXPECT_TRUE(logged(line));
        manager->stop();
        ASSERT_TRUE(worker_ended());
        std::lock_guard g(phone.lock);
        for (const auto& [member, socket] : phone.sockets) {
            EXPECT_EQ(member != "other", std::dynamic_pointer_cast<DebugSocket>(socket) != nullptr) << member;
        }
        phone.sockets.clear();
    }
}

TEST_F(SipWorker, SecondStartAndStartWhileTheWorkerWindsDownAreRefused) {
    make_manager();
    preview_gate.closed = true;
    ASSERT_TRUE(manager->start(config()));
    ASSERT_TRUE(preview_gate.wait_reached());
    const std::size_t lines_before = manager->logs().size();
    EXPECT_FALSE(manager->start(config()));
    EXPECT_EQ(manager->logs().size(), lines_before);
    preview_gate.open();
    ASSERT_TRUE(wait_until([&] { return manager->status() == "running"; }));
    EXPECT_FALSE(manager->start(config()));

    // The old worker still deregisters: a start now is ignored silently.
    phone.stop_takes = 300ms;
    manager->stop();
    EXPECT_TRUE(manager->worker_alive());
    const std::size_t after_stop = manager->logs().size();
    EXPECT_FALSE(manager->start(config()));
    EXPECT_EQ(manager->logs().size(), after_stop);
    ASSERT_TRUE(worker_ended());
    phone.stop_takes = 0ms;
    EXPECT_TRUE(manager->start(config()));
    ASSERT_TRUE(wait_until([&] { return manager->status() == "running"; }));
    std::lock_guard g(phone.lock);
    EXPECT_EQ(phone.starts, 2);
}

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

TEST_F(SipWorker, StopDuringTheModelLoadEndsAfterWhisperWithoutRegistering) {
    make_manager();
    load_gate.closed = true;
    ASSERT_TRUE(manager->start(config()));
    ASSERT_TRUE(load_gate.wait_reached());
    manager->stop();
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
    preview_gate.open();
    ASSERT_TRUE(worker_ended());
    EXPECT_EQ(lines().back(), "Voice-Bot gestoppt.");
    EXPECT_EQ(loads.load(), 0);
    EXPECT_EQ(manager->status(), "stopped");
}

TEST_F(SipWorker, StopJustBeforeRegistrationCompletesNeverShowsRunning) {
    make_manager();
    phone.on_start = [this] { manager->stop(); };
    std::atomic<bool> seen_running{false};
    ASSERT_TRUE(manager->start(config()));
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
    const long failed = position("Fehler im Voice-Bot Worker: SIP-Registrierung abgelehnt: 401 Unauthorized\n");
    EXPECT_GE(registering, 0);
    EXPECT_EQ(failed, registering + 1);
    EXPECT_FALSE(logged("SIP-Konto verbunden. Anrufannahme aktiv."));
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
    EXPECT_EQ(manager->error_message(), "");
    ASSERT_TRUE(wait_until([&] { return manager->status() == "running"; }));
    manager->stop();
    ASSERT_TRUE(worker_ended());
}

TEST_F(SipWorker, ErrorPathEndsTheRunsCalendarLoop) {
    // The failure comes after the calendar loop has started: no recognizer.
    recognizer.reset();
    make_manager();
    const std::size_t threads_before = thread_count();
    auto cfg = config();
    cfg->enableCaldav = true;
    cfg->calendarProvider = "caldav";
    ASSERT_TRUE(manager->start(cfg));
    ASSERT_TRUE(worker_ended());
    EXPECT_EQ(manager->status(), "error");
    EXPECT_EQ(manager->error_message(), "Spracherkennung ist nicht verfügbar.");
    EXPECT_TRUE(logged("[DEBUG] Kalender-Sync aktiv (caldav). Führe ersten Terminabgleich durch..."));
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
    EXPECT_LE(thread_count(), threads_before);
    std::lock_guard g(phone.lock);
    EXPECT_EQ(phone.stops, 1);
}

}  // namespace
}  // namespace parlon
