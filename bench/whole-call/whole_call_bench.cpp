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
//   model reply     -> "KI: ..." (request, stream reader, first sentence)
//   player start    -> "Erster TTS-Audiochunk" (one call only: the player
//                   thread's line names no call)
//   transmit        -> first voiced packet at the caller, less the leading
//                   silence
// Runs: the reply from the phrase cache with 1, 2, 4 and 8 calls at once,
// then a reply the tiny engine synthesises while it streams in, the same
// way. One call speaks T turns, more calls T/2 each (at least 4).
//
//   whole_call_bench [--turns T] [--calls 1,2,4,8] [--end-of-speech S]
// Needs kamailio, sipp, espeak-ng and sox; run from the build's bin/bench.
#include "call_bench_rig.h"

#include "orvane/testing/isolated_home.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>

namespace {

using namespace orvane::bench;

// The phrase-cache reply is the success text.
constexpr const char* kCachedReply = kSuccessText;
constexpr const char* kSynthesisedReply = "Morgen um zehn Uhr ist noch frei.";

struct RunResult {
    std::map<std::string, Stats> stages;
    Stats own;
    int turns_expected = 0;
};

const std::vector<std::string> kStageOrder{"end detection", "transcription", "turn start", "model reply",
                                           "player start",  "transmit",      "player + transmit"};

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
}

class Bench {
public:
    Bench(fs::path home, double end_of_speech)
        : end_of_speech_(end_of_speech), bot_(std::move(home), {kCallerWords, kGreetingText, kSuccessText, end_of_speech, {}}) {}

    // One run: `calls` callers at once, `turns` turns each, every reply
    // `reply`; `streamed`: replies are synthesised while they stream in.
    RunResult run(int calls, int turns, const std::string& reply, bool streamed) {
        bot_.answer_with(reply);
        bot_.start(bot_.config(streamed));
        // The tiny engine's phrases are long noise: speech in their place
        // keeps the turns short and gives the reply a real leading silence.
        bot_.replace_phrase(kGreetingText);
        bot_.replace_phrase(kCachedReply);
        const double leading = bot_.phrase_timing(reply).first;
        bot_.lines().take();

        std::vector<std::unique_ptr<CallerMedia>> media;
        std::vector<int> ports;
        for (int i = 0; i < calls; ++i) {
            media.push_back(std::make_unique<CallerMedia>(bot_.speech(), bot_.last_voiced_packet(), turns));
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
        for (int i = 0; i < calls; ++i) {
            collect(CallBenchBot::number(i), *media[static_cast<std::size_t>(i)], lines, calls, leading, result);
        }
        return result;
    }

private:
    void collect(const std::string& caller, const CallerMedia& media, const std::vector<StampedLine>& lines, int calls,
                 double leading, RunResult& result) const {
        const std::optional<std::thread::id> call_thread = call_thread_of(lines, caller);
        if (!call_thread) return;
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

    double end_of_speech_;
    CallBenchBot bot_;
};

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    int turns = 20;
    std::vector<int> calls{1, 2, 4, 8};
    double end_of_speech = 0.8;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--turns") turns = std::stoi(argv[i + 1]);
        else if (a == "--calls") calls = parse_counts(argv[i + 1]);
        else if (a == "--end-of-speech") end_of_speech = std::stod(argv[i + 1]);
    }
    if (!call_peers_ready(WHOLE_CALL_SOURCE_DIR)) return 2;
    try {
        orvane::testing::TempDir dir("orvane-whole-call-bench");
        const fs::path home = orvane::testing::isolate_home_under(dir.path());
        Bench bench(home, end_of_speech);
        std::printf("endOfSpeechSeconds %.1f; own time = last voiced packet to first voiced reply packet, less the "
                    "pause, %.0f ms playout, one %.0f ms tick and the reply's leading silence\n",
                    end_of_speech, kPlayout * 1e3, kTick * 1e3);
        std::map<int, std::pair<double, double>> cached_at;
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
                if (r.own.values.empty()) continue;
                const double p50 = r.own.q(0.5) * 1e3, p99 = r.own.q(0.99) * 1e3;
                if (p50 <= 20 && p99 <= 40) most = std::max(most, n);
                if (n == 8) {
                    std::printf("  8 calls: p50 %.1f ms (goal <= 40), p99 %.1f ms (goal <= 80)\n", p50, p99);
                }
            }
            std::printf("%s: most concurrent calls with the own time within 20 ms p50 and 40 ms p99: %d\n", title, most);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "whole_call_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
