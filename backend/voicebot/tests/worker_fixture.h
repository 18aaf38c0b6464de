#pragma once
// The SIP worker's stand-ins: a scripted phone, previews, database, language
// model, recognizer, phrase cache and calendar sync, and a manager whose
// engine loading runs for real on the streaming engine stand-in.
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

namespace orvane::voicebot::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Serves in config() both as the chosen model and as the key of its path, so the lookup leads to
// the directory SetUp() fills.
inline constexpr const char* kModel = "Qwen/Qwen3-TTS-12Hz-0.6B-CustomVoice";

// Never delivers a packet: wait_readable() returns false at once, whatever time it is given, and
// sent data is dropped. There is no descriptor behind it, hence -1.
class NullSocket final : public telephony::DatagramSocket {
public:
    bool wait_readable(double) override { return false; }
    std::optional<std::pair<telephony::Bytes, telephony::UdpAddress>> recvfrom(std::size_t) override { return std::nullopt; }
    void sendto(telephony::ByteView, const telephony::UdpAddress&) override {}
    int fileno() const override { return -1; }
    telephony::UdpAddress local_address() const override { return {"127.0.0.1", 5070}; }
};

// What the scripted phones of a test saw and do.
struct PhoneScript {
    // Held by the phones whenever they touch the script, except for the stop delay and the
    // on_start call. It is not recursive, so a test must release it before calling a phone's
    // methods.
    std::mutex lock;
    std::vector<telephony::SipAccount> accounts;
    int starts = 0, stops = 0;
    std::string password = "geheim";
    std::vector<std::string> members = {"sock"};
    std::function<void()> on_start;
    std::chrono::milliseconds stop_takes{0};
    telephony::SipPhone::IncomingCall incoming;
    telephony::SipPhone::OnLog detail_log;
    std::map<std::string, std::shared_ptr<telephony::DatagramSocket>> sockets;
};

// All phones of a test share one script, so counts and sockets carry over from one phone to the
// next. The script is held by reference and must outlive every phone.
class ScriptedPhone final : public BotPhone {
public:
    explicit ScriptedPhone(PhoneScript& script) : script_(script) {}
    void start() override {
        std::function<void()> hook;
        {
            std::lock_guard g(script_.lock);
            // Counted before the password check, so a refused registration is a start too.
            ++script_.starts;
            // Compares the account of the phone made last. With the default "geheim" on both sides
            // the start succeeds; changing either the script's or the config's password makes it
            // throw before any socket exists.
            if (script_.accounts.back().password != script_.password) {
                throw telephony::SipRegistrationError("SIP-Registrierung abgelehnt: 401 Unauthorized");
            }
            // Every successful start puts in fresh sockets, replacing those set_socket() stored
            // under the same member names.
            for (const auto& m : script_.members) script_.sockets[m] = std::make_shared<NullSocket>();
            hook = script_.on_start;
        }
        // Called after the lock is released, so the hook may itself use the script or the phone
        // without deadlock.
        if (hook) hook();
    }
    void stop() override {
        // The delay runs outside the lock, so the script stays usable meanwhile, and stops rises
        // only once the delay is over.
        std::this_thread::sleep_for(script_.stop_takes);
        std::lock_guard g(script_.lock);
        ++script_.stops;
    }
    std::shared_ptr<telephony::DatagramSocket> socket(std::string_view member) const override {
        std::lock_guard g(script_.lock);
        const auto it = script_.sockets.find(std::string(member));
        return it == script_.sockets.end() ? nullptr : it->second;
    }
    void set_socket(std::string_view member, std::shared_ptr<telephony::DatagramSocket> socket) override {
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
    // Guards precached; a test takes it to read the list while the worker may still be adding to
    // it.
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
    calendar::SyncResult sync_appointments(const calendar::SyncRequest&, const calendar::CalendarLog&) override {
        ++syncs;
        return {true, "ok"};
    }
    calendar::SyncResult test_connection(const calendar::ConnectionTestRequest&) override { return {true, "ok"}; }
};

// A gate a stand-in step waits at until the test opens it.
struct Gate {
    std::mutex lock;
    std::condition_variable cv;
    std::atomic<bool> closed{false};
    bool reached = false;
    void pass() {
        std::unique_lock g(lock);
        // Set before waiting, so wait_reached() returns while the step is still held. Nothing
        // resets it: if the gate is closed a second time, wait_reached() returns at once unless
        // the test clears it.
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

// Linux lists one entry per thread of the process in this directory, so comparing two counts shows
// whether threads were left behind.
inline std::size_t thread_count() {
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
        // The manager's callbacks point into this fixture, so it goes first, before the base class
        // tears down.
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
            // Counted before the gate, so loads is already 1 while the first load is held.
            ++loads;
            if (load_gate.closed) load_gate.pass();
            return std::make_shared<FakeStreamingEngine>();
        };
        o.recognizer = recognizer;
        o.phrase_cache = phrases;
        o.calendar_sync_port = sync_port;
        o.sip_worker.local_sip_port = 0;
        if (!real_phone) o.sip_worker.make_phone = [this](const telephony::SipAccount& account, telephony::SipPhone::IncomingCall incoming,
                                         telephony::SipPhone::OnLog detail_log) {
            std::lock_guard g(phone.lock);
            phone.accounts.push_back(account);
            phone.incoming = std::move(incoming);
            phone.detail_log = std::move(detail_log);
            return std::make_shared<ScriptedPhone>(phone);
        };
        o.sip_worker.wait_previews = [this] {
            if (preview_gate.closed) preview_gate.pass();
            // Reads the manager pointer at call time, which is assigned only at the end of
            // make_manager(). A run signal set during the wait turns the result into false.
            return !manager->run_signal()->is_set();
        };
        o.sip_worker.ensure_db = [this](const std::string& path) { db_paths.push_back(path); };
        o.sip_worker.check_llm = [this](std::stop_token stop) {
            // A closed gate holds the check whatever the stop says.
            if (check_gate.closed) check_gate.pass();
            // Takes precedence over llm_error, which is not reached in this mode.
            if (check_until_stopped) {
                // A server that never answers: only the stop ends the check.
                while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
                throw std::runtime_error("Verbindung geschlossen");
            }
            if (!llm_error.empty()) throw std::runtime_error(llm_error);
        };
        o.sip_worker.enable_wideband = [] {};
        o.sip_worker.incoming_call = incoming_call;
        manager = std::make_unique<VoiceBotManager>(std::move(o));
    }

    // Each call builds a new object, so a test can alter its copy without affecting later ones.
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

    // Tests the condition before the clock, so it is evaluated at least once even with a zero
    // limit, and once more after the last sleep.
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
        // Strips the prefix up to and including the marker, which is 13 characters long: "[x]
        // [VoiceBot] ready" becomes "ready". Expects the marker in every log line.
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

    // Shared with the manager, so the counts remain readable after it is destroyed.
    std::shared_ptr<CountingRecognizer> recognizer = std::make_shared<CountingRecognizer>();
    std::shared_ptr<RecordingPhrases> phrases = std::make_shared<RecordingPhrases>();
    std::shared_ptr<CountingSyncPort> sync_port = std::make_shared<CountingSyncPort>();
    PhoneScript phone;
    Gate load_gate, preview_gate, check_gate;
    bool check_until_stopped = false;
    std::atomic<int> loads{0};
    std::vector<std::string> db_paths;
    std::string llm_error;
    // Leaves the phone to the user agent of this build.
    bool real_phone = false;
    std::function<void(VoiceBotManager&, const std::shared_ptr<telephony::SipCall>&)> incoming_call;
    std::unique_ptr<VoiceBotManager> manager;
};

}  // namespace orvane::voicebot::testing
