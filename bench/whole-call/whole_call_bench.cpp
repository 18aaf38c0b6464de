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
#include "call_bench_rig.h"

#include "orvane/testing/isolated_home.h"
#include "orvane/testing/loopback_port.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>

namespace {

using namespace orvane::bench;

// The phrase-cache reply is the success text.
constexpr const char* kCachedReply = kSuccessText;
constexpr const char* kSynthesisedReply = "Morgen um zehn Uhr ist noch frei.";
constexpr const char* kBookingSuccess = "ERFOLG";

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

// Prints the bot's lines from the end detection to the first voiced packet.
void print_turn_lines(const std::vector<StampedLine>& lines, double end, double voiced) {
    for (const StampedLine& l : lines) {
        if (l.at > end - 0.001 && l.at <= voiced)
            std::fprintf(stderr, "%8.2f ms %s\n", (l.at - end) * 1e3, l.text.substr(0, 110).c_str());
    }
    std::fprintf(stderr, "%8.2f ms first voiced packet\n", (voiced - end) * 1e3);
}

class Bench {
public:
    Bench(fs::path home, double end_of_speech)
        : end_of_speech_(end_of_speech), bot_(std::move(home), {kCallerWords, kGreetingText, kSuccessText, end_of_speech, {}}) {}

    // One run: `calls` callers at once, `turns` turns each, every reply
    // `reply`; `streamed`: replies are synthesised while they stream in.
    RunResult run(int calls, int turns, const std::string& reply, bool streamed) {
        return run_calls(calls, turns, CallBenchBot::routes(reply), bot_.config(streamed), reply, false);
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
        Json script = CallBenchBot::routes("Gern.");
        script["routes"]["POST /api/chat"].push_back(
            {{"ollama_chat", {{"steps", Json::array({{{"content", ""}, {"tool_calls", Json::array({call})}}})}}}});
        auto cfg = bot_.config(false);
        // A practice that books syncs its calendar: the sync starts beside the
        // goodbye and makes its backup first (the server is not there).
        cfg->enableCaldav = true;
        cfg->caldavUrl = "http://127.0.0.1:" + std::to_string(orvane::testing::free_loopback_port()) + "/";
        cfg->caldavUser = "praxis";
        cfg->caldavPassword = "geheim";
        cfg->appointmentBackupPath = (bot_.home() / "backups").string();
        return run_calls(1, 1, script, cfg, kCachedReply, true);
    }

private:
    RunResult run_calls(int calls, int turns, const Json& script,
                        std::shared_ptr<orvane::voicebot::VoiceBotConfigModel> cfg, const std::string& reply,
                        bool booking) {
        bot_.answer_with_script(script);
        bot_.start(std::move(cfg));
        // The tiny engine's phrases are long noise: speech in their place
        // keeps the turns short and gives the reply a real leading silence.
        bot_.replace_phrase(kGreetingText);
        bot_.replace_phrase(kCachedReply);
        const double leading = bot_.phrase_timing(reply).first;
        bot_.lines().take();

        std::vector<std::unique_ptr<CallerMedia>> media;
        std::vector<int> ports;
        for (int i = 0; i < calls; ++i) {
            media.push_back(std::make_unique<CallerMedia>());
            media.back()->take_turns(bot_.speech(), bot_.last_voiced_packet(), turns);
            ports.push_back(media.back()->port());
        }
        const auto caller = bot_.dial(ports);
        const bool all_done = wait_until(
            [&] { return std::all_of(media.begin(), media.end(), [](const auto& m) { return m->finished(); }); },
            std::chrono::seconds(60 + 15 * turns));
        if (!all_done) std::fprintf(stderr, "not every caller finished its turns\n");
        if (std::getenv("WHOLE_CALL_BENCH_DEBUG")) {
            std::fprintf(stderr, "%s\n%s\n", orvane::telephony::testing::read_text(bot_.home() / "caller.out").c_str(),
                         bot_.log_tail().c_str());
        }
        bot_.stop();
        caller->wait(30);
        const std::vector<StampedLine> lines = bot_.lines().take();

        RunResult result;
        result.turns_expected = calls * turns;
        result.calls = calls;
        for (int i = 0; i < calls; ++i) {
            const CallerMedia& m = *media[static_cast<std::size_t>(i)];
            if (booking)
                collect_booking(CallBenchBot::number(i), m, lines, leading, result);
            else
                collect(CallBenchBot::number(i), m, lines, calls, leading, result);
        }
        return result;
    }

    void collect(const std::string& caller, const CallerMedia& media, const std::vector<StampedLine>& lines, int calls,
                 double leading, RunResult& result) const {
        const std::optional<std::thread::id> call_thread = call_thread_of(lines, caller);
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
            if (std::getenv("WHOLE_CALL_BENCH_DEBUG") && t == 1) print_turn_lines(lines, end, voiced);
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
        const std::optional<std::thread::id> call_thread = call_thread_of(lines, caller);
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
        if (std::getenv("WHOLE_CALL_BENCH_DEBUG")) print_turn_lines(lines, end, voiced);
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

    double end_of_speech_;
    CallBenchBot bot_;
    int bookings_ = 0;
};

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
        else if (a == "--calls") calls = parse_counts(argv[i + 1]);
        else if (a == "--booking-calls") booking_calls = std::stoi(argv[i + 1]);
        else if (a == "--end-of-speech") end_of_speech = std::stod(argv[i + 1]);
    }
    if (!call_peers_ready(WHOLE_CALL_SOURCE_DIR)) return 2;
    allow_calls_at_once(calls.empty() ? 1 : *std::max_element(calls.begin(), calls.end()));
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
