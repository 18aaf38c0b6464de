// The bot's own time in whole calls, tried from outside as a caller would:
// kamailio as the PBX, sipp callers through it whose audio is this program's
// PCMU sockets sending espeak-ng speech at a 20 ms pace, the speech server's
// engine with fake-whisper-server and fake-llm answering at once.
//
// Each caller waits for the bot to finish speaking, says its words, and
// measures from its last voiced packet (RMS above the bot's speech
// threshold) to the bot's first voiced reply packet (kernel receive stamps).
// The bot's own time is that, less `endOfSpeechSeconds`, the 60 ms receive
// playout delay, one 20 ms transmit tick and the reply's own leading
// silence. The bot's log lines, stamped as they are written, split it into
// stages:
//   end detection   last voiced packet -> "Sprachende erkannt" (less the
//                   pause and the playout delay)
//   transcription   -> "Transkription abgeschlossen" (the pause transcript)
//   turn start      -> "Generiere Antwort"
//   model reply     -> "KI: ..." (request, stream reader, first sentence);
//                   for a booking -> "KI bestätigt Buchung" (the tool call)
//   player start    -> "Erster TTS-Audiochunk" (one call only: the player
//                   thread's line names no call)
//   transmit        -> first voiced packet at the caller, less the leading
//                   silence
// A booking turn has, after the model's reply:
//   booking write   "KI löst System-Aktion aus: book_appointment" ->
//                   "Termin lokal gebucht" (the insert and its durable commit)
//   goodbye start   -> "KI: <success text>" (the reply's end, the hang-up path)
//   phrase lookup   -> "Erster TTS-Audiochunk" (the success text's file)
//   transmit        -> first voiced packet, less the leading silence
//   backup          "Termin lokal gebucht" -> "Lokales Backup erstellt": the
//                   calendar sync's backup, which runs beside the goodbye
// Runs: the reply from the phrase cache with 1, 2, 4 and 8 calls at once,
// then a reply the tiny engine synthesises while it streams in, the same
// way; one call speaks T turns, more calls T/2 each (at least 4). Then B
// calls one after another whose one turn books (calendar sync on, against a
// server that is not there, with a backup folder, as a practice sets it up):
// the caller hears the success text and the bot hangs up.
//
// Every call must reach the dialog and every turn must be measured, or the
// program fails (exit 1) after printing what it has: a figure over fewer
// turns than asked is no figure. Asked for more calls at once than
// ORVANE_SIP_MAX_CALLS allows, it raises that bound for its own bot.
//
//   whole_call_bench [--turns T] [--calls 1,2,4,8] [--booking-calls B] [--end-of-speech S]
// Needs kamailio, sipp, espeak-ng and sox; run from the build's bin/bench.
#include "stamped_datagram.h"
#include "whole_call_rig.h"

#include "voicebot/pcm_level.h"
#include "voicebot/phrase_cache.h"
#include "voicebot/voicebot_manager.h"

#include "backend_launcher.h"
#include "orvane/testing/fake_llm.h"
#include "orvane/testing/isolated_home.h"
#include "orvane/testing/loopback_port.h"
#include "orvane/testing/tts_fixtures.h"
#include "speech_server/app.h"
#include "telephony/codecs.h"
#include "telephony/sip_phone.h"
#include "telephony/udp_socket.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using orvane::voicebot::testing::KamailioPbx;
using orvane::telephony::testing::PeerProcess;

constexpr const char* kTranscript = "Ich hätte gern morgen um zehn Uhr einen Termin.";
// The phrase-cache reply: the success text is cached at start and spoken
// only after a booking, which these calls never make.
constexpr const char* kCachedReply = "Vielen Dank, auf Wiederhören.";
constexpr const char* kGreeting = "Praxis Sonnenschein, guten Tag.";
constexpr const char* kSynthesisedReply = "Morgen um zehn Uhr ist noch frei.";
constexpr const char* kBookingSuccess = "ERFOLG";
constexpr double kPlayout = 0.060;
constexpr double kTick = 0.020;
constexpr long kSpeechThreshold = 400;

double realtime_now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// µ-law silence is 0xff / 0x7f.
bool voiced_ulaw(const std::uint8_t* b, std::size_t n) {
    return std::any_of(b, b + n, [](std::uint8_t v) { return v != 0xff && v != 0x7f; });
}

// One caller's media: records the times of the bot's voiced packets and, turn
// by turn, speaks once the bot has been quiet for a while after speaking.
class CallerMedia {
public:
    CallerMedia(std::string speech, std::size_t last_voiced_packet, int turns)
        : socket_(orvane::telephony::UdpSocket::bind("127.0.0.1", 0)),
          speech_(std::move(speech)),
          last_voiced_packet_(last_voiced_packet),
          turns_(turns) {
        receiver_ = std::thread([this] { receive(); });
        sender_ = std::thread([this] { send(); });
    }
    ~CallerMedia() {
        done_ = true;
        receiver_.join();
        sender_.join();
    }
    int port() const { return socket_.local_address().port; }
    bool finished() const { return finished_.load(); }
    // Send time of the last voiced packet of each turn.
    std::vector<double> spoke() const {
        std::lock_guard g(lock_);
        return spoke_at_;
    }
    // The first voiced packet after `t`, or -1.
    double first_voiced_after(double t) const {
        std::lock_guard g(lock_);
        for (double v : voiced_at_) {
            if (v > t) return v;
        }
        return -1;
    }

private:
    void receive() {
        orvane::voicebot::testing::enable_receive_stamps(socket_.fd());
        while (!done_) {
            if (!socket_.wait_readable(0.05)) continue;
            while (const auto d = orvane::voicebot::testing::receive_stamped(socket_.fd())) {
                if (d->data.size() < 12) continue;
                std::lock_guard g(lock_);
                bot_ = {d->from_ip, d->from_port};
                if (voiced_ulaw(d->data.data() + 12, d->data.size() - 12)) {
                    voiced_at_.push_back(d->at_seconds);
                    last_voiced_ = d->at_seconds;
                }
            }
        }
    }
    void send() {
        auto next_send = std::chrono::steady_clock::now();
        std::uint16_t seq = 1;
        std::uint32_t ts = 0;
        std::size_t offset = 0;
        bool speaking = false;
        while (!done_) {
            std::this_thread::sleep_until(next_send);
            next_send += 20ms;
            orvane::telephony::UdpAddress to;
            orvane::telephony::Bytes packet = orvane::voicebot::testing::pcmu_header(seq, ts);
            bool last_voiced = false;
            {
                std::lock_guard g(lock_);
                if (bot_.port == 0) continue;
                to = bot_;
                // The bot has spoken and has been quiet for 0.6 s: the next turn.
                if (!speaking && turn_ < turns_ && last_voiced_ > heard_until_ && realtime_now() - last_voiced_ > 0.6) {
                    speaking = true;
                    offset = 0;
                }
                if (speaking) {
                    last_voiced = offset / 160 == last_voiced_packet_;
                    for (int i = 0; i < 160; ++i, ++offset) {
                        packet.push_back(offset < speech_.size() ? static_cast<std::uint8_t>(speech_[offset]) : 0xff);
                    }
                    if (offset >= speech_.size()) {
                        speaking = false;
                        ++turn_;
                    }
                } else {
                    packet.resize(12 + 160, 0xff);
                }
            }
            socket_.send_to(packet, to.ip, to.port);
            const double sent = realtime_now();
            {
                std::lock_guard g(lock_);
                if (last_voiced) {
                    spoke_at_.push_back(sent);
                    heard_until_ = sent;
                }
                // After the last turn's reply has played: done.
                if (turn_ == turns_ && !speaking && last_voiced_ > heard_until_ && sent - last_voiced_ > 0.6)
                    finished_ = true;
            }
            ++seq;
            ts += 160;
        }
    }

    orvane::telephony::UdpSocket socket_;
    const std::string speech_;
    const std::size_t last_voiced_packet_;
    const int turns_;
    mutable std::mutex lock_;
    orvane::telephony::UdpAddress bot_;
    std::vector<double> voiced_at_, spoke_at_;
    double last_voiced_ = 0, heard_until_ = 0;
    int turn_ = 0;
    std::atomic<bool> finished_{false}, done_{false};
    std::thread receiver_, sender_;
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
        const double at = realtime_now();
        std::lock_guard g(lock_);
        lines_.push_back({at, std::this_thread::get_id(), std::string(line)});
    }
    std::vector<StampedLine> take() {
        std::lock_guard g(lock_);
        return std::exchange(lines_, {});
    }

private:
    std::mutex lock_;
    std::vector<StampedLine> lines_;
};

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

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

struct RunResult {
    std::map<std::string, Stats> stages;
    Stats own;
    Stats own_beyond_write;  // booking turns: the own time less the booking's write
    int turns_expected = 0;
    int calls = 0;
    int calls_in_dialog = 0;  // calls whose dialog began (the others were refused or lost)

    void add(const RunResult& other) {
        for (const auto& [name, stats] : other.stages)
            stages[name].values.insert(stages[name].values.end(), stats.values.begin(), stats.values.end());
        own.values.insert(own.values.end(), other.own.values.begin(), other.own.values.end());
        own_beyond_write.values.insert(own_beyond_write.values.end(), other.own_beyond_write.values.begin(),
                                       other.own_beyond_write.values.end());
        turns_expected += other.turns_expected;
        calls += other.calls;
        calls_in_dialog += other.calls_in_dialog;
    }
    // What makes the run's figures no figures: a call that never reached the
    // dialog, a turn that went unmeasured.
    std::string incomplete() const {
        std::string why;
        if (calls_in_dialog < calls)
            why = std::to_string(calls - calls_in_dialog) + " of " + std::to_string(calls) +
                  " calls never reached the dialog (refused or lost)";
        const int measured = static_cast<int>(own.values.size());
        if (measured < turns_expected)
            why += (why.empty() ? "" : "; ") + std::to_string(turns_expected - measured) + " of " +
                   std::to_string(turns_expected) + " turns unmeasured";
        return why;
    }
};

const std::vector<std::string> kStageOrder{"end detection", "transcription",  "turn start",    "model reply",
                                           "booking write", "goodbye start",  "phrase lookup", "player start",
                                           "transmit",      "player + transmit", "backup"};

void print_run(const char* title, int calls, const RunResult& r) {
    std::printf("\n%s, %d call(s) at once: %zu of %d turns measured\n", title, calls, r.own.values.size(),
                r.turns_expected);
    std::printf("  %-20s %9s %9s %9s\n", "stage", "p50 ms", "p99 ms", "max ms");
    for (const std::string& name : kStageOrder) {
        const auto it = r.stages.find(name);
        if (it == r.stages.end() || it->second.values.empty()) continue;
        std::printf("  %-20s %9.1f %9.1f %9.1f\n", name.c_str(), it->second.q(0.5) * 1e3, it->second.q(0.99) * 1e3,
                    it->second.q(1.0) * 1e3);
    }
    std::printf("  %-20s %9.1f %9.1f %9.1f\n", "bot's own time", r.own.q(0.5) * 1e3, r.own.q(0.99) * 1e3,
                r.own.q(1.0) * 1e3);
    if (!r.own_beyond_write.values.empty())
        std::printf("  %-20s %9.1f %9.1f %9.1f\n", "own time - write", r.own_beyond_write.q(0.5) * 1e3,
                    r.own_beyond_write.q(0.99) * 1e3, r.own_beyond_write.q(1.0) * 1e3);
    if (const std::string why = r.incomplete(); !why.empty()) std::printf("  INCOMPLETE: %s\n", why.c_str());
}

class Bench {
public:
    Bench(fs::path home, double end_of_speech) : home_(std::move(home)), end_of_speech_(end_of_speech) {
        pbx_ = std::make_unique<KamailioPbx>(home_ / "pbx", "ki_bot", "geheim");
        speech_ = orvane::voicebot::testing::espeak_ulaw(home_, "speech", kTranscript);
        // The last packet the bot counts as voiced.
        for (std::size_t p = 0; p * 160 < speech_.size(); ++p) {
            const std::string ulaw = speech_.substr(p * 160, 160);
            const orvane::telephony::Bytes pcm =
                orvane::telephony::pcm16_from_ulaw(orvane::telephony::ByteView(reinterpret_cast<const std::uint8_t*>(ulaw.data()), ulaw.size()));
            if (orvane::voicebot::calculate_rms(std::string_view(reinterpret_cast<const char*>(pcm.data()), pcm.size())) >
                kSpeechThreshold)
                last_voiced_packet_ = p;
        }

        llm_ = std::make_unique<orvane::testing::FakeLlm>(home_ / "fake-llm", routes(kCachedReply));
        tts_fixtures::write_qwen_fixture(
            home_ / "qwen", tts_fixtures::qwen_fixture(7, tts_fixtures::qwen_small_shape(), tts_fixtures::SteerEos::Never), 1);

        orvane::voicebot::VoiceBotManagerOptions o;
        o.preview_directory = home_ / "previews";
        o.sip_worker.local_sip_port = orvane::telephony::testing::free_udp_port();
        o.write_line = [this](std::string_view line) { lines_.add(line); };
        manager_ = std::make_shared<orvane::voicebot::VoiceBotManager>(std::move(o));

        app_ = orvane::voicebot::testing::speech_server_saying(home_, manager_, kTranscript);
    }
    ~Bench() {
        if (manager_) manager_->stop();
        if (app_) app_->on_shutdown();
        app_.reset();
        manager_.reset();
    }

    // One run: `calls` callers at once, `turns` turns each, every reply
    // `reply`; `streamed`: replies are synthesised while they stream in.
    RunResult run(int calls, int turns, const std::string& reply, bool streamed) {
        return run_calls(calls, turns, routes(reply), config(streamed), reply, false);
    }

    // One call whose one turn books the next free slot (eight a morning from
    // 09:00, on the coming weekdays): the bot writes the booking, says the
    // success text and hangs up.
    RunResult run_booking() {
        const int slot = bookings_++;
        const int minutes = 9 * 60 + 15 * (slot % 8);
        char time[32];
        std::snprintf(time, sizeof time, "%02d:%02d", minutes / 60, minutes % 60);
        const Json call = {{"function",
                            {{"name", "book_appointment"},
                             {"arguments",
                              {{"date", orvane::voicebot::testing::next_weekday(slot / 8)},
                               {"time", time},
                               {"patient_name", "Erika Muster"},
                               {"patient_birthdate", "01.01.1980"},
                               {"reason", "Kontrolle"}}}}}};
        Json script = routes("Gern.");
        script["routes"]["POST /api/chat"].push_back(
            {{"ollama_chat", {{"steps", Json::array({{{"content", ""}, {"tool_calls", Json::array({call})}}})}}}});
        auto cfg = config(false);
        // A practice that books syncs its calendar: the sync starts beside the
        // goodbye and makes its backup first (the server is not there).
        cfg->enableCaldav = true;
        cfg->caldavUrl = "http://127.0.0.1:" + std::to_string(orvane::testing::free_loopback_port()) + "/";
        cfg->caldavUser = "praxis";
        cfg->caldavPassword = "geheim";
        cfg->appointmentBackupPath = (home_ / "backups").string();
        return run_calls(1, 1, script, cfg, kCachedReply, true);
    }

private:
    RunResult run_calls(int calls, int turns, const Json& script,
                        const std::shared_ptr<orvane::voicebot::VoiceBotConfigModel>& cfg, const std::string& reply,
                        bool booking) {
        llm_->set_routes(script.at("routes"));
        // The last run's worker may still be ending; start refuses until it has.
        if (!wait_until([&] { return manager_->start(cfg); }, 30s))
            throw std::runtime_error("the bot did not start: " + log_tail());
        if (!wait_until([&] { return manager_->status() == "running"; }, 300s))
            throw std::runtime_error("the bot is not running: " + log_tail());
        // The tiny engine's phrases are long noise: speech in their place
        // keeps the turns short and gives the reply a real leading silence.
        replace_phrase(kGreeting);
        replace_phrase(kCachedReply);
        const double leading = leading_silence(reply);
        lines_.take();

        std::vector<std::unique_ptr<CallerMedia>> media;
        std::ofstream inf(home_ / "callers.csv");
        inf << "SEQUENTIAL\n";
        for (int i = 0; i < calls; ++i) {
            media.push_back(std::make_unique<CallerMedia>(speech_, last_voiced_packet_, turns));
            inf << number(i) << ";" << media.back()->port() << "\n";
        }
        inf.close();
        PeerProcess caller({"sipp", "127.0.0.1:" + std::to_string(pbx_->port()), "-sf",
                            orvane::voicebot::testing::bot_sipp_scenario("caller_speaks_each.xml"), "-inf",
                            (home_ / "callers.csv").string(), "-i", "127.0.0.1", "-p",
                            std::to_string(orvane::telephony::testing::free_udp_port()), "-m", std::to_string(calls), "-l",
                            std::to_string(calls), "-r", "50", "-nostdin", "-timeout", "900", "-timeout_error", "-s",
                            "ki_bot", "-key", "rtp_ip", "127.0.0.1"},
                           home_ / "caller.out");
        const bool all_done = wait_until(
            [&] { return std::all_of(media.begin(), media.end(), [](const auto& m) { return m->finished(); }); },
            std::chrono::seconds(60 + 15 * turns));
        if (!all_done) std::fprintf(stderr, "not every caller finished its turns\n");
        if (std::getenv("WHOLE_CALL_BENCH_DEBUG")) {
            std::fprintf(stderr, "%s\n%s\n", orvane::telephony::testing::read_text(home_ / "caller.out").c_str(), log_tail().c_str());
        }
        manager_->stop();
        caller.wait(30);
        const std::vector<StampedLine> lines = lines_.take();

        RunResult result;
        result.turns_expected = calls * turns;
        result.calls = calls;
        for (int i = 0; i < calls; ++i) {
            const CallerMedia& m = *media[static_cast<std::size_t>(i)];
            if (booking)
                collect_booking(number(i), m, lines, leading, result);
            else
                collect(number(i), m, lines, calls, leading, result);
        }
        return result;
    }

    static std::string number(int i) { return "03010000" + std::to_string(10 + i); }

    Json routes(const std::string& reply) const {
        return Json{{"routes",
                     {{"GET /api/tags", {{"json", {{"models", Json::array({{{"name", "qwen2.5:7b"}}})}}}}},
                      {"POST /api/chat", Json::array({{{"ollama_chat", {{"steps", Json::array({reply})}}}}})}}}};
    }

    void replace_phrase(const std::string& text) const {
        const fs::path path = phrase_path(text);
        const fs::path wav = home_ / "phrase.wav";
        PeerProcess espeak({"espeak-ng", "-v", "de", "-w", wav.string(), text}, home_ / "espeak-phrase.out");
        if (espeak.wait(30) != 0) throw std::runtime_error("espeak-ng failed");
        PeerProcess sox({"sox", wav.string(), "-r", "8000", "-c", "1", "-b", "16", "-e", "signed-integer", "-t", "raw",
                         path.string()},
                        home_ / "sox-phrase.out");
        if (sox.wait(30) != 0) throw std::runtime_error("sox failed");
    }
    fs::path phrase_path(const std::string& text) const {
        return home_ / "previews" / ("static_" + orvane::voicebot::phrase_cache_key(*manager_->config(), text, 8000) + ".raw");
    }

    std::shared_ptr<orvane::voicebot::VoiceBotConfigModel> config(bool streamed) const {
        auto c = std::make_shared<orvane::voicebot::VoiceBotConfigModel>();
        c->ttsModel = std::string(orvane::tts::frontend::QWEN_MODELS[1]);
        c->ttsModelPaths[c->ttsModel] = (home_ / "qwen").string();
        c->sipHost = "127.0.0.1";
        c->sipPort = pbx_->port();
        c->sipUser = "ki_bot";
        c->sipPassword = "geheim";
        c->llmUrl = llm_->url();
        c->appointmentDbPath = (home_ / "termine.db").string();
        c->greetingText = kGreeting;
        c->successText = kCachedReply;
        c->endOfSpeechSeconds = end_of_speech_;
        c->speechThreshold = kSpeechThreshold;
        // Sentence by sentence, a finished sentence is looked up in the phrase
        // cache; streamed, the engine speaks the text as it comes.
        c->streamReplies = streamed;
        return c;
    }

    // The reply's silence before its first voiced µ-law byte, when it comes
    // from the phrase cache; 0 for synthesised replies (unknown beforehand).
    double leading_silence(const std::string& reply) const {
        const fs::path path = phrase_path(reply);
        if (!fs::exists(path)) return 0;
        const std::string pcm = orvane::telephony::testing::read_text(path);
        const orvane::telephony::Bytes ulaw =
            orvane::telephony::ulaw_from_pcm16(orvane::telephony::ByteView(reinterpret_cast<const std::uint8_t*>(pcm.data()), pcm.size()));
        std::size_t i = 0;
        while (i < ulaw.size() && (ulaw[i] == 0xff || ulaw[i] == 0x7f)) ++i;
        // Whole packets: the first voiced packet is the one holding that byte.
        return static_cast<double>(i / 160) * 0.020;
    }

    // The thread of `caller`'s dialog, when its dialog began.
    static std::optional<std::thread::id> dialog_thread(const std::string& caller, const std::vector<StampedLine>& lines) {
        std::optional<std::thread::id> call_thread;
        for (const StampedLine& l : lines) {
            if (contains(l.text, "Dialog für ") && contains(l.text, caller + ") wird gestartet")) call_thread = l.thread;
        }
        return call_thread;
    }

    void collect(const std::string& caller, const CallerMedia& media, const std::vector<StampedLine>& lines, int calls,
                 double leading, RunResult& result) const {
        const std::optional<std::thread::id> call_thread = dialog_thread(caller, lines);
        if (!call_thread) return;
        ++result.calls_in_dialog;
        const std::vector<double> spoke = media.spoke();
        for (std::size_t t = 0; t < spoke.size(); ++t) {
            const double t0 = spoke[t];
            const double until = t + 1 < spoke.size() ? spoke[t + 1] : 1e300;
            auto on_call = [&](const char* marker, double after) -> double {
                for (const StampedLine& l : lines) {
                    if (l.thread == *call_thread && l.at > after && l.at < until && contains(l.text, marker)) return l.at;
                }
                return -1;
            };
            const double end = on_call("Sprachende erkannt", t0);
            const double transcribed = on_call("Transkription abgeschlossen", end);
            const double turn = on_call("Generiere Antwort", transcribed);
            const double said = on_call("] KI: ", turn);
            const double voiced = media.first_voiced_after(said);
            if (end < 0 || transcribed < 0 || turn < 0 || said < 0 || voiced < 0 || voiced > until) continue;
            if (std::getenv("WHOLE_CALL_BENCH_DEBUG") && t == 1) {
                for (const StampedLine& l : lines) {
                    if (l.at > end - 0.001 && l.at <= voiced)
                        std::fprintf(stderr, "%8.2f ms %s\n", (l.at - end) * 1e3, l.text.substr(0, 110).c_str());
                }
                std::fprintf(stderr, "%8.2f ms first voiced packet\n", (voiced - end) * 1e3);
            }
            result.stages["end detection"].add(end - t0 - end_of_speech_ - kPlayout);
            result.stages["transcription"].add(transcribed - end);
            result.stages["turn start"].add(turn - transcribed);
            result.stages["model reply"].add(said - turn);
            if (calls == 1) {
                double first_chunk = -1;
                for (const StampedLine& l : lines) {
                    if (l.at > said && l.at < voiced && contains(l.text, "Erster TTS-Audiochunk")) {
                        first_chunk = l.at;
                        break;
                    }
                }
                if (first_chunk > 0) {
                    result.stages["player start"].add(first_chunk - said);
                    result.stages["transmit"].add(voiced - first_chunk - leading);
                }
            }
            result.stages["player + transmit"].add(voiced - said - leading);
            result.own.add(voiced - t0 - end_of_speech_ - kPlayout - kTick - leading);
        }
    }

    // The one turn of a booking call: its stages up to the success text's
    // first voiced packet.
    void collect_booking(const std::string& caller, const CallerMedia& media, const std::vector<StampedLine>& lines,
                         double leading, RunResult& result) const {
        const std::optional<std::thread::id> call_thread = dialog_thread(caller, lines);
        if (!call_thread) return;
        ++result.calls_in_dialog;
        const std::vector<double> spoke = media.spoke();
        if (spoke.size() != 1) return;
        const double t0 = spoke[0];
        auto on_call = [&](const std::string& marker, double after) -> double {
            for (const StampedLine& l : lines) {
                if (l.thread == *call_thread && l.at > after && contains(l.text, marker)) return l.at;
            }
            return -1;
        };
        const double end = on_call("Sprachende erkannt", t0);
        const double transcribed = on_call("Transkription abgeschlossen", end);
        const double turn = on_call("Generiere Antwort", transcribed);
        const double tool = on_call("-> KI bestätigt Buchung!", turn);
        const double write_start = on_call("-> KI löst System-Aktion aus: book_appointment", tool);
        const double written = on_call("[Kalender] Termin lokal gebucht", write_start);
        const double booked = on_call(std::string("<- Ergebnis der System-Aktion: ") + kBookingSuccess, write_start);
        const double said = on_call(std::string("] KI: ") + kCachedReply, written);
        const double chunk = on_call("Erster TTS-Audiochunk", said);
        const double voiced = media.first_voiced_after(said);
        if (end < 0 || transcribed < 0 || turn < 0 || tool < 0 || written < 0 || booked < 0 || said < 0 ||
            chunk < 0 || voiced < 0)
            return;
        double backup = -1;
        for (const StampedLine& l : lines) {
            if (l.at > written && contains(l.text, "[Kalender-Backup] Lokales Backup erstellt")) {
                backup = l.at;
                break;
            }
        }
        if (std::getenv("WHOLE_CALL_BENCH_DEBUG")) {
            for (const StampedLine& l : lines) {
                if (l.at > end - 0.001 && l.at <= voiced)
                    std::fprintf(stderr, "%8.2f ms %s\n", (l.at - end) * 1e3, l.text.substr(0, 110).c_str());
            }
            std::fprintf(stderr, "%8.2f ms first voiced packet\n", (voiced - end) * 1e3);
        }
        const double write = written - write_start;
        result.stages["end detection"].add(end - t0 - end_of_speech_ - kPlayout);
        result.stages["transcription"].add(transcribed - end);
        result.stages["turn start"].add(turn - transcribed);
        result.stages["model reply"].add(tool - turn);
        result.stages["booking write"].add(write);
        result.stages["goodbye start"].add(said - written);
        result.stages["phrase lookup"].add(chunk - said);
        result.stages["transmit"].add(voiced - chunk - leading);
        if (backup > 0) result.stages["backup"].add(backup - written);
        const double own = voiced - t0 - end_of_speech_ - kPlayout - kTick - leading;
        result.own.add(own);
        result.own_beyond_write.add(own - write);
    }

    bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
    std::string log_tail() const {
        std::string all;
        for (const auto& l : manager_->logs()) all += l + "\n";
        return all;
    }

    fs::path home_;
    double end_of_speech_;
    std::unique_ptr<KamailioPbx> pbx_;
    std::unique_ptr<orvane::testing::FakeLlm> llm_;
    std::shared_ptr<orvane::voicebot::VoiceBotManager> manager_;
    std::unique_ptr<orvane::speech_server::SpeechServerApp> app_;
    LineRecorder lines_;
    std::string speech_;
    std::size_t last_voiced_packet_ = 0;
    int bookings_ = 0;
};

std::vector<int> parse_list(const std::string& text) {
    std::vector<int> out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) out.push_back(std::stoi(item));
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    int turns = 20;
    std::vector<int> calls{1, 2, 4, 8};
    int booking_calls = 5;
    double end_of_speech = 0.8;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--turns") turns = std::stoi(argv[i + 1]);
        else if (a == "--calls") calls = parse_list(argv[i + 1]);
        else if (a == "--booking-calls") booking_calls = std::stoi(argv[i + 1]);
        else if (a == "--end-of-speech") end_of_speech = std::stod(argv[i + 1]);
    }
    if (!orvane::voicebot::testing::sip_peers_available() || !orvane::telephony::testing::on_path("espeak-ng") ||
        !orvane::telephony::testing::on_path("sox")) {
        std::fprintf(stderr, "kamailio, sipp, espeak-ng and sox are needed\n");
        return 2;
    }
    // testing/kamailio and testing/sipp of the tree this program was built from.
    ::setenv("ORVANE_SOURCE_DIR", WHOLE_CALL_SOURCE_DIR, 0);
    // More callers at once than the bot takes would be turned away (486):
    // the bound is raised for this program's bot, which reads it at start.
    const int most_calls = calls.empty() ? 1 : *std::max_element(calls.begin(), calls.end());
    if (const int allowed = orvane::telephony::max_calls_from_environment(); most_calls > allowed) {
        ::setenv("ORVANE_SIP_MAX_CALLS", std::to_string(most_calls).c_str(), 1);
        std::printf("ORVANE_SIP_MAX_CALLS raised from %d to %d for the runs\n", allowed, most_calls);
    }
    std::vector<std::string> incomplete;
    try {
        orvane::testing::TempDir dir("orvane-whole-call-bench");
        const fs::path home = orvane::testing::isolate_home_under(dir.path());
        Bench bench(home, end_of_speech);
        std::printf("endOfSpeechSeconds %.1f; own time = last voiced packet to first voiced reply packet, less the "
                    "pause, %.0f ms playout, one %.0f ms tick and the reply's leading silence\n",
                    end_of_speech, kPlayout * 1e3, kTick * 1e3);
        struct Kind {
            const char* title;
            const char* reply;
            bool streamed;
        };
        for (const Kind& kind : {Kind{"phrase-cache reply", kCachedReply, false},
                                 Kind{"synthesised reply (streamed)", kSynthesisedReply, true}}) {
            const char* title = kind.title;
            int most = 0;
            for (int n : calls) {
                const RunResult r = bench.run(n, n == 1 ? turns : std::max(4, turns / 2), kind.reply, kind.streamed);
                print_run(title, n, r);
                if (const std::string why = r.incomplete(); !why.empty()) {
                    incomplete.push_back(std::string(title) + ", " + std::to_string(n) + " call(s): " + why);
                    continue;
                }
                const double p50 = r.own.q(0.5) * 1e3, p99 = r.own.q(0.99) * 1e3;
                if (p50 <= 20 && p99 <= 40) most = std::max(most, n);
                if (n == 8) {
                    std::printf("  8 calls: p50 %.1f ms (goal <= 40), p99 %.1f ms (goal <= 80)\n", p50, p99);
                }
            }
            std::printf("%s: most concurrent calls with the own time within 20 ms p50 and 40 ms p99: %d\n", title, most);
        }
        if (booking_calls > 0) {
            RunResult all;
            for (int i = 0; i < booking_calls; ++i) all.add(bench.run_booking());
            print_run("booking turn (success text from the phrase cache)", 1, all);
            if (const std::string why = all.incomplete(); !why.empty()) {
                incomplete.push_back("booking turns: " + why);
            } else {
                const double beyond = all.own_beyond_write.q(0.5) * 1e3;
                std::printf("booking turn: own time beyond the booking's write %.1f ms p50 over %d calls (goal <= 20): "
                            "%s\n",
                            beyond, booking_calls, beyond <= 20 ? "met" : "missed");
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "whole_call_bench: %s\n", e.what());
        return 1;
    }
    for (const std::string& why : incomplete) std::fprintf(stderr, "whole_call_bench: incomplete run: %s\n", why.c_str());
    return incomplete.empty() ? 0 : 1;
}
