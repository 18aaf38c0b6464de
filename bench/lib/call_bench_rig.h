#pragma once
// What the benchmarks of whole calls share: the bot in this process behind
// kamailio, with the speech server's engine as fake-whisper-server and the
// model as fake-llm (both answering at once); sipp callers through the PBX
// whose audio is this program's PCMU sockets, each speaking espeak-ng
// speech at a 20 ms pace and recording the kernel's receive stamps of the
// bot's voiced packets; and the bot's log lines, stamped as they are written
// with the thread that wrote them.
//
// Needs kamailio, sipp, espeak-ng and sox; testing/kamailio and testing/sipp
// come from the source tree (ORVANE_SOURCE_DIR).
#include "caller_media.h"
#include "stamped_datagram.h"
#include "whole_call_rig.h"

#include "voicebot/pcm_level.h"
#include "voicebot/phrase_cache.h"
#include "voicebot/voicebot_manager.h"

#include "backend_launcher.h"
#include "orvane/testing/fake_llm.h"
#include "orvane/testing/loopback_port.h"
#include "orvane/testing/tts_fixtures.h"
#include "speech_server/app.h"
#include "telephony/codecs.h"
#include "telephony/sip_phone.h"
#include "telephony/udp_socket.h"
#include "tts/frontend/tts_catalog.h"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orvane::bench {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// What every caller says, what the bot greets with, and its success text
// (cached at start, spoken after a booking).
inline constexpr const char* kCallerWords = "Ich hätte gern morgen um zehn Uhr einen Termin.";
inline constexpr const char* kGreetingText = "Praxis Sonnenschein, guten Tag.";
inline constexpr const char* kSuccessText = "Vielen Dank, auf Wiederhören.";

// The receive playout delay and the transmit tick of the bot's media.
inline constexpr double kPlayout = 0.060;
inline constexpr double kTick = 0.020;
inline constexpr long kSpeechThreshold = 400;

using voicebot::testing::CallerMedia;
using voicebot::testing::realtime_seconds;

inline bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// The machine's load averages, as `uptime` gives them.
inline std::string load_average() {
    std::ifstream in("/proc/loadavg");
    double a = 0, b = 0, c = 0;
    in >> a >> b >> c;
    char text[64];
    std::snprintf(text, sizeof text, "%.2f, %.2f, %.2f", a, b, c);
    return text;
}

// Callers that start speaking together: once each has heard the greeting and
// the bot has been quiet, the gate opens for all at one moment; each starts
// at its first 20 ms tick after it, so their utterances end within a tick of
// each other.
class CallerGate {
public:
    explicit CallerGate(int callers) : callers_(callers) {}
    // The gate as `caller`'s media asks it: ready for its turn, may it begin?
    CallerMedia::TurnGate turn_of(int caller) {
        return [this, caller](double now) {
            const std::optional<double> open_at = ready(caller);
            return open_at && now >= *open_at;
        };
    }

private:
    // `caller` is ready; the moment the gate opens (or none yet).
    std::optional<double> ready(int caller) {
        std::lock_guard g(lock_);
        if (std::find(ready_.begin(), ready_.end(), caller) == ready_.end()) ready_.push_back(caller);
        if (!open_at_ && static_cast<int>(ready_.size()) == callers_) open_at_ = realtime_seconds() + 0.1;
        return open_at_;
    }

    std::mutex lock_;
    const int callers_;
    std::vector<int> ready_;
    std::optional<double> open_at_;
};

// Every log line with its time and the thread that wrote it.
struct StampedLine {
    double at;
    std::thread::id thread;
    std::string text;
};

class LineRecorder {
public:
    void add(std::string_view line) {
        const double at = realtime_seconds();
        std::lock_guard g(lock_);
        lines_.push_back({at, std::this_thread::get_id(), std::string(line)});
    }
    std::vector<StampedLine> take() {
        std::lock_guard g(lock_);
        return std::exchange(lines_, {});
    }
    // How many lines so far contain `part`.
    int count(const std::string& part) const {
        std::lock_guard g(lock_);
        return static_cast<int>(
            std::count_if(lines_.begin(), lines_.end(), [&](const StampedLine& l) { return contains(l.text, part); }));
    }

private:
    mutable std::mutex lock_;
    std::vector<StampedLine> lines_;
};

// The thread of the call of `caller`'s number (its dialog's lines and its
// reply turns' lines come from it).
inline std::optional<std::thread::id> call_thread_of(const std::vector<StampedLine>& lines, const std::string& caller) {
    for (const StampedLine& l : lines) {
        if (contains(l.text, "Dialog für ") && contains(l.text, caller + ") wird gestartet")) return l.thread;
    }
    return std::nullopt;
}

struct Stats {
    std::vector<double> values;
    void add(double v) { values.push_back(v); }
    double q(double p) const {
        if (values.empty()) return -1;
        std::vector<double> v = values;
        std::sort(v.begin(), v.end());
        return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
    }
};

// "1,2,4" -> {1, 2, 4}.
inline std::vector<int> parse_counts(const std::string& text) {
    std::vector<int> out;
    std::size_t at = 0;
    while (at <= text.size()) {
        const std::size_t comma = std::min(text.find(',', at), text.size());
        out.push_back(std::stoi(text.substr(at, comma - at)));
        at = comma + 1;
    }
    return out;
}

// Whether the outside programs are there (else says which are needed), and
// testing/kamailio and testing/sipp taken from `source_dir`, the tree the
// program was built from.
inline bool call_peers_ready(const char* source_dir) {
    if (!voicebot::testing::sip_peers_available() || !telephony::testing::on_path("espeak-ng") ||
        !telephony::testing::on_path("sox")) {
        std::fprintf(stderr, "kamailio, sipp, espeak-ng and sox are needed\n");
        return false;
    }
    ::setenv("ORVANE_SOURCE_DIR", source_dir, 0);
    return true;
}

// More callers at once than the bot takes would be turned away (486): the
// bound is raised for this program's bot, which reads it at start.
inline void allow_calls_at_once(int calls) {
    if (const int allowed = telephony::max_calls_from_environment(); calls > allowed) {
        ::setenv("ORVANE_SIP_MAX_CALLS", std::to_string(calls).c_str(), 1);
        std::printf("ORVANE_SIP_MAX_CALLS raised from %d to %d for the runs\n", allowed, calls);
    }
}

inline bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The bot with its PBX, speech server and language model, and the callers'
// speech. The model folder is the one given, else the tiny seeded snapshot.
class CallBenchBot {
public:
    struct Options {
        std::string transcript;  // what fake-whisper-server hears
        std::string greeting;
        std::string success_text;
        double end_of_speech = 0.8;
        fs::path model_folder;  // empty: the tiny fixture, written here
    };

    CallBenchBot(fs::path home, Options options) : home_(std::move(home)), options_(std::move(options)) {
        pbx_ = std::make_unique<voicebot::testing::KamailioPbx>(home_ / "pbx", "ki_bot", "geheim");
        speech_ = voicebot::testing::espeak_ulaw(home_, "speech", options_.transcript);
        // The last packet the bot counts as voiced.
        for (std::size_t p = 0; p * 160 < speech_.size(); ++p) {
            const std::string ulaw = speech_.substr(p * 160, 160);
            const telephony::Bytes pcm = telephony::pcm16_from_ulaw(
                telephony::ByteView(reinterpret_cast<const std::uint8_t*>(ulaw.data()), ulaw.size()));
            if (voicebot::calculate_rms(std::string_view(reinterpret_cast<const char*>(pcm.data()), pcm.size())) >
                kSpeechThreshold)
                last_voiced_packet_ = p;
        }
        llm_ = std::make_unique<testing::FakeLlm>(home_ / "fake-llm", routes(options_.success_text));
        if (options_.model_folder.empty()) {
            options_.model_folder = home_ / "qwen";
            tts_fixtures::write_qwen_fixture(
                options_.model_folder,
                tts_fixtures::qwen_fixture(7, tts_fixtures::qwen_small_shape(), tts_fixtures::SteerEos::Never), 1);
        }
        voicebot::VoiceBotManagerOptions o;
        o.preview_directory = home_ / "previews";
        o.sip_worker.local_sip_port = telephony::testing::free_udp_port();
        o.write_line = [this](std::string_view line) { lines_.add(line); };
        manager_ = std::make_shared<voicebot::VoiceBotManager>(std::move(o));
        app_ = voicebot::testing::speech_server_saying(home_, manager_, options_.transcript);
    }
    ~CallBenchBot() {
        if (manager_) manager_->stop();
        if (app_) app_->on_shutdown();
        app_.reset();
        manager_.reset();
    }

    const std::string& speech() const { return speech_; }
    std::size_t last_voiced_packet() const { return last_voiced_packet_; }
    LineRecorder& lines() { return lines_; }
    const fs::path& home() const { return home_; }
    static std::string number(int i) { return "03010000" + std::to_string(10 + i); }

    // Every chat answered at once with `reply`.
    void answer_with(const std::string& reply) { answer_with_script(routes(reply)); }
    // The chats answered as `script` (fake-llm's routes) says.
    void answer_with_script(const Json& script) { llm_->set_routes(script.at("routes")); }
    // fake-llm's routes answering every chat at once with `reply`.
    static Json routes(const std::string& reply) {
        return Json{{"routes",
                     {{"GET /api/tags", {{"json", {{"models", Json::array({{{"name", "qwen2.5:7b"}}})}}}}},
                      {"POST /api/chat", Json::array({{{"ollama_chat", {{"steps", Json::array({reply})}}}}})}}}};
    }

    // The configuration every run starts from; `streamed`: replies are
    // synthesised while they stream in.
    std::shared_ptr<voicebot::VoiceBotConfigModel> config(bool streamed) const {
        auto c = std::make_shared<voicebot::VoiceBotConfigModel>();
        c->ttsModel = std::string(tts::frontend::QWEN_MODELS[1]);
        c->ttsModelPaths[c->ttsModel] = options_.model_folder.string();
        c->sipHost = "127.0.0.1";
        c->sipPort = pbx_->port();
        c->sipUser = "ki_bot";
        c->sipPassword = "geheim";
        c->llmUrl = llm_->url();
        c->appointmentDbPath = (home_ / "termine.db").string();
        c->greetingText = options_.greeting;
        c->successText = options_.success_text;
        c->endOfSpeechSeconds = options_.end_of_speech;
        c->speechThreshold = kSpeechThreshold;
        // Sentence by sentence, a finished sentence is looked up in the phrase
        // cache; streamed, the engine speaks the text as it comes.
        c->streamReplies = streamed;
        return c;
    }

    // Starts the bot and waits until it runs (loading the engine included).
    void start(std::shared_ptr<voicebot::VoiceBotConfigModel> config, std::chrono::seconds limit = 300s) {
        // The last run's worker may still be ending; start refuses until it has.
        const auto started = [&] {
            try {
                return manager_->start(config);
            } catch (const voicebot::StartRefused&) {
                return false;
            }
        };
        if (!wait_until(started, 30s))
            throw std::runtime_error("the bot did not start: " + log_tail());
        if (!wait_until([&] { return manager_->status() == "running"; }, limit))
            throw std::runtime_error("the bot is not running: " + log_tail());
    }
    void stop() { manager_->stop(); }

    // The engine's phrases at the line's rate are long noise with the tiny
    // weights: espeak-ng speech in their place gives real pauses and ends.
    void replace_phrase(const std::string& text) const {
        const fs::path wav = home_ / "phrase.wav";
        telephony::testing::PeerProcess espeak({"espeak-ng", "-v", "de", "-w", wav.string(), text}, home_ / "espeak-phrase.out");
        if (espeak.wait(30) != 0) throw std::runtime_error("espeak-ng failed");
        telephony::testing::PeerProcess sox({"sox", wav.string(), "-r", "8000", "-c", "1", "-b", "16", "-e", "signed-integer",
                                             "-t", "raw", phrase_path(text).string()},
                                            home_ / "sox-phrase.out");
        if (sox.wait(30) != 0) throw std::runtime_error("sox failed");
    }
    fs::path phrase_path(const std::string& text) const {
        return home_ / "previews" / ("static_" + voicebot::phrase_cache_key(*manager_->config(), text, 8000) + ".raw");
    }
    // A cached phrase's silence before its first voiced packet, and its
    // length, in seconds; zeros when it is not cached.
    std::pair<double, double> phrase_timing(const std::string& text) const {
        const fs::path path = phrase_path(text);
        if (!fs::exists(path)) return {0, 0};
        const std::string pcm = telephony::testing::read_text(path);
        const telephony::Bytes ulaw =
            telephony::ulaw_from_pcm16(telephony::ByteView(reinterpret_cast<const std::uint8_t*>(pcm.data()), pcm.size()));
        std::size_t i = 0;
        while (i < ulaw.size() && (ulaw[i] == 0xff || ulaw[i] == 0x7f)) ++i;
        // Whole packets: the first voiced packet is the one holding that byte.
        return {static_cast<double>(i / 160) * kTick, static_cast<double>(pcm.size()) / 16000.0};
    }

    // sipp callers through the PBX, one per media port, all dialled at once.
    std::unique_ptr<telephony::testing::PeerProcess> dial(const std::vector<int>& ports) const {
        std::ofstream inf(home_ / "callers.csv");
        inf << "SEQUENTIAL\n";
        for (std::size_t i = 0; i < ports.size(); ++i) inf << number(static_cast<int>(i)) << ";" << ports[i] << "\n";
        inf.close();
        const std::string calls = std::to_string(ports.size());
        return std::make_unique<telephony::testing::PeerProcess>(
            std::vector<std::string>{"sipp", "127.0.0.1:" + std::to_string(pbx_->port()), "-sf",
                                     voicebot::testing::bot_sipp_scenario("caller_speaks_each.xml"), "-inf",
                                     (home_ / "callers.csv").string(), "-i", "127.0.0.1", "-p",
                                     std::to_string(telephony::testing::free_udp_port()), "-m", calls, "-l", calls, "-r",
                                     "50", "-nostdin", "-timeout", "900", "-timeout_error", "-s", "ki_bot", "-key",
                                     "rtp_ip", "127.0.0.1"},
            home_ / "caller.out");
    }

    std::string log_tail() const {
        std::string all;
        for (const auto& l : manager_->logs()) all += l + "\n";
        return all;
    }

private:
    fs::path home_;
    Options options_;
    std::unique_ptr<voicebot::testing::KamailioPbx> pbx_;
    std::unique_ptr<testing::FakeLlm> llm_;
    std::shared_ptr<voicebot::VoiceBotManager> manager_;
    std::unique_ptr<speech_server::SpeechServerApp> app_;
    LineRecorder lines_;
    std::string speech_;
    std::size_t last_voiced_packet_ = 0;
};

}  // namespace orvane::bench
