// Several callers answered at once, measured on the callers' side of whole
// calls: kamailio as the PBX, sipp callers through it whose audio is this
// program's PCMU sockets (bench/lib/call_bench_rig.h), fake-whisper-server
// and fake-llm answering at once, the bot in this process with the Qwen3-TTS
// engine on the model folder chosen.
//
// For each N, N callers hear the greeting, then all start the same espeak-ng
// utterance at one moment (so they end it within a 20 ms tick of each
// other), and each is answered with one long synthesised sentence (about
// 40 s of speech, the frame budget of its text: the weights are steered
// never to end early). Per caller it reports, from the kernel's receive
// stamps of the bot's voiced packets:
//   first audio     the caller's last voiced packet to the bot's first voiced
//                   packet (the reply or the wait text), and that less the
//                   end-of-speech pause (0.8 s)
//   before reply    the longest silence before the reply's first word (after
//                   the caller's words, or after the wait text that bridges a
//                   wait or the sentences' pre-roll)
//   gaps            silent runs of 60 ms or more inside the reply: how many,
//                   and their total
//   way             streamed, sentence by sentence, or waited (the bot's
//                   lines on the call's thread)
//   RTF             the reply's generation real-time factor, as the bot
//                   logged it ("Antwort erzeugt")
// with the machine's load average at the start and end of each N.
//
//   concurrent_replies_bench [--model tiny|0b6|1b7] [--calls 1,2,3,4,6,8]
//                            [--reply-seconds 40] [--fixture-dir DIR]
// tiny: the seeded tiny snapshot (a check of the measurement: no gaps);
// 0b6 / 1b7: make-tts-fixture's folder at the published shapes, written into
// --fixture-dir (default: <build>/tts-fixtures) unless it is there, about
// 2 and 4 GB. KESTO_TTS_WEIGHTS chooses the weights' form (q8 by default).
// Needs kamailio, sipp, espeak-ng and sox; run from the build's bin/bench.
#include "call_bench_rig.h"

#include "orvane/testing/child_process.h"
#include "orvane/testing/isolated_home.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

using namespace orvane::bench;

constexpr const char* kWait = "Einen Moment bitte, ich bin gleich für Sie da.";
constexpr const char* kThink = "Einen Augenblick.";
constexpr double kEndOfSpeech = 0.8;
constexpr double kGap = 0.060;

// One sentence whose frame budget (4 s and 0.15 s a character) is `seconds`
// of speech; ASCII, so that characters are bytes.
std::string reply_of(double seconds) {
    const auto chars = static_cast<std::size_t>(std::lround((seconds - 4.0) / 0.15));
    const std::string words =
        "Gern, morgen um zehn Uhr ist noch ein Termin frei, ebenso um halb elf und am Nachmittag um drei, bitte "
        "bringen Sie Ihre Versichertenkarte mit, und wenn Sie vorher absagen wollen, rufen Sie uns einfach an, wir "
        "freuen uns auf Ihren Besuch in unserer Praxis, ";
    std::string text;
    while (text.size() + 1 < chars) text += words;
    text.resize(chars - 1);
    while (!text.empty() && (text.back() == ' ' || text.back() == ',')) text.back() = 'a';
    return text + ".";
}

struct CallerResult {
    bool measured = false;
    std::string way = "?";
    double first = 0;          // last voiced packet -> first voiced packet
    double before_reply = 0;   // longest silence before the reply's first word
    int gaps = 0;
    double gap_seconds = 0;
    double reply_seconds = 0;  // voiced packets of the reply
    double rtf = -1;
};

// The bot's line on `thread` after `after` that contains `part`.
const StampedLine* line_on(const std::vector<StampedLine>& lines, std::thread::id thread, double after,
                           const std::string& part) {
    for (const StampedLine& l : lines) {
        if (l.thread == thread && l.at > after && contains(l.text, part)) return &l;
    }
    return nullptr;
}

CallerResult measure(const CallerMedia& media, const std::vector<StampedLine>& lines, const std::string& caller,
                     std::pair<double, double> wait_phrase) {
    CallerResult r;
    const std::vector<double> spoke = media.spoke();
    const std::optional<std::thread::id> thread = call_thread_of(lines, caller);
    if (spoke.empty() || !thread) return r;
    const double t0 = spoke.front();
    std::vector<double> heard;
    for (const double v : media.voiced()) {
        if (v > t0) heard.push_back(v);
    }
    if (heard.empty()) return r;
    r.measured = true;
    r.first = heard.front() - t0;
    const bool waited = line_on(lines, *thread, t0, "Antwort wartet") != nullptr;
    const bool sentences = line_on(lines, *thread, t0, "Antwort wird satzweise vorbereitet") != nullptr;
    r.way = waited ? (sentences ? "waited, sentences" : "waited, streamed") : (sentences ? "sentences" : "streamed");
    // After the wait text (its packets from its start to its end) comes the
    // reply; the bot bridges with it both a wait and the sentences' pre-roll.
    std::size_t start = 0;
    if (waited || sentences) {
        const double phrase_end = heard.front() - wait_phrase.first + wait_phrase.second;
        while (start < heard.size() && heard[start] < phrase_end - 0.01) ++start;
        if (start == heard.size()) return r;
    }
    r.before_reply = heard[start] - (start == 0 ? t0 : heard[start - 1]);
    for (std::size_t i = start; i + 1 < heard.size(); ++i) {
        const double silent = heard[i + 1] - heard[i] - kTick;
        if (silent >= kGap - 0.005) {
            ++r.gaps;
            r.gap_seconds += silent;
        }
    }
    r.reply_seconds = static_cast<double>(heard.size() - start) * kTick;
    if (const StampedLine* made = line_on(lines, *thread, t0, "Antwort erzeugt: ")) {
        const auto at = made->text.find("(Echtzeitfaktor ");
        if (at != std::string::npos) r.rtf = std::atof(made->text.c_str() + at + 16);
    }
    return r;
}

struct RunSummary {
    int calls = 0;
    bool all_measured = true;
    bool all_streamed = true;
    int gaps = 0;
    double most_beyond_pause = 0;
    double most_before_reply = 0;
};

// make-tts-fixture's folder of the published shapes, written unless it is
// there already.
fs::path published_folder(const fs::path& dir, const std::string& size) {
    const fs::path folder = dir / ("qwen-" + size);
    if (fs::exists(folder / "speech_tokenizer" / "model.safetensors")) return folder;
    fs::create_directories(dir);
    std::printf("writing %s with make-tts-fixture --size %s ...\n", folder.c_str(), size.c_str());
    const orvane::testing::ProgramResult r = orvane::testing::run_program(
        {orvane::testing::built_program("make-tts-fixture").string(), "--seed", "7", "--kind", "qwen", "--size", size,
         "--steer-eos", "never", "--out", folder.string()},
        std::chrono::minutes(20));
    if (r.status != 0) throw std::runtime_error("make-tts-fixture failed: " + r.output);
    return folder;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string model = "tiny";
    std::vector<int> calls{1, 2, 3, 4, 6, 8};
    double reply_seconds = 40;
    // <build>/tts-fixtures: this program runs from <build>/bin/bench.
    fs::path fixture_dir = orvane::testing::built_program("").parent_path().parent_path() / "tts-fixtures";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--model") model = argv[i + 1];
        else if (a == "--calls") calls = parse_counts(argv[i + 1]);
        else if (a == "--reply-seconds") reply_seconds = std::stod(argv[i + 1]);
        else if (a == "--fixture-dir") fixture_dir = argv[i + 1];
    }
    if (model != "tiny" && model != "0b6" && model != "1b7") {
        std::fprintf(stderr, "--model tiny, 0b6 or 1b7\n");
        return 2;
    }
    if (!call_peers_ready(CONCURRENT_REPLIES_SOURCE_DIR)) return 2;
    allow_calls_at_once(calls.empty() ? 1 : *std::max_element(calls.begin(), calls.end()));
    try {
        const fs::path folder = model == "tiny" ? fs::path() : published_folder(fixture_dir, model);
        orvane::testing::TempDir dir("orvane-concurrent-replies-bench");
        const fs::path home = orvane::testing::isolate_home_under(dir.path());
        CallBenchBot bot(home, {kCallerWords, kGreetingText, kSuccessText, kEndOfSpeech, folder});
        const std::string reply = reply_of(reply_seconds);
        bot.answer_with(reply);
        const char* weights = std::getenv("KESTO_TTS_WEIGHTS");
        std::printf("model %s, weights %s, reply of %zu characters (%.0f s), endOfSpeechSeconds %.1f\n", model.c_str(),
                    weights && *weights ? weights : "q8 (default)", reply.size(), reply_seconds, kEndOfSpeech);

        std::vector<RunSummary> summaries;
        for (const int n : calls) {
            auto config = bot.config(true);
            config->waitText = kWait;
            config->thinkText = kThink;
            const std::string load_before = load_average();
            bot.start(config, std::chrono::seconds(1800));
            bot.replace_phrase(kGreetingText);
            bot.replace_phrase(kWait);
            bot.replace_phrase(kThink);
            const std::pair<double, double> wait_phrase = bot.phrase_timing(kWait);
            // Each start loads and measures the engine anew.
            std::printf("\n%d caller(s) at once; the bot's start:\n", n);
            for (const StampedLine& l : bot.lines().take()) {
                if (contains(l.text, "TTS-Echtzeitfaktor") || contains(l.text, "Streaming-Engine (geladen"))
                    std::printf("  bot: %s\n", l.text.substr(l.text.find("] [VoiceBot] ") + 13).c_str());
            }

            CallerGate gate(n);
            std::vector<std::unique_ptr<CallerMedia>> media;
            std::vector<int> ports;
            for (int i = 0; i < n; ++i) {
                media.push_back(std::make_unique<CallerMedia>());
                media.back()->take_turns(bot.speech(), bot.last_voiced_packet(), 1, gate.turn_of(i));
                ports.push_back(media.back()->port());
            }
            const auto caller = bot.dial(ports);
            // Every reply turn ends with one of these lines, after its playback.
            const bool done = wait_until(
                [&] {
                    return bot.lines().count("LLM-Antwort vollständig gesprochen") +
                               bot.lines().count("durch Anrufer unterbrochen") >=
                           n;
                },
                std::chrono::seconds(120 + static_cast<int>(reply_seconds) * n));
            std::this_thread::sleep_for(500ms);
            if (!done) std::fprintf(stderr, "not every reply ended in time\n");
            bot.stop();
            caller->wait(30);
            const std::string load_after = load_average();
            const std::vector<StampedLine> lines = bot.lines().take();
            if (std::getenv("CONCURRENT_REPLIES_BENCH_DEBUG")) std::fprintf(stderr, "%s\n", bot.log_tail().c_str());

            RunSummary s;
            s.calls = n;
            std::printf("%d caller(s) at once (load average %s at the start, %s at the end)\n", n, load_before.c_str(),
                        load_after.c_str());
            std::printf("  %-12s %-18s %8s %13s %13s %5s %10s %8s %6s\n", "caller", "way", "first", "beyond pause",
                        "before reply", "gaps", "gap total", "reply", "RTF");
            for (int i = 0; i < n; ++i) {
                const std::string number = CallBenchBot::number(i);
                const CallerResult r = measure(*media[static_cast<std::size_t>(i)], lines, number, wait_phrase);
                if (!r.measured) {
                    std::printf("  %-12s not measured\n", number.c_str());
                    s.all_measured = false;
                    continue;
                }
                std::printf("  %-12s %-18s %6.2f s %11.2f s %11.2f s %5d %8.2f s %6.1f s %6.2f\n", number.c_str(),
                            r.way.c_str(), r.first, r.first - kEndOfSpeech, r.before_reply, r.gaps, r.gap_seconds,
                            r.reply_seconds, r.rtf);
                s.all_streamed = s.all_streamed && r.way == "streamed";
                s.gaps += r.gaps;
                s.most_beyond_pause = std::max(s.most_beyond_pause, r.first - kEndOfSpeech);
                s.most_before_reply = std::max(s.most_before_reply, r.before_reply);
            }
            int underruns = 0;
            for (const StampedLine& l : lines) underruns += contains(l.text, "TTS-Streaming-Unterlauf:");
            double first_end = 1e300, last_end = 0;
            for (const auto& m : media) {
                const std::vector<double> spoke = m->spoke();
                if (spoke.empty()) continue;
                first_end = std::min(first_end, spoke.front());
                last_end = std::max(last_end, spoke.front());
            }
            std::printf("  utterances ended within %.0f ms of each other; longest silence before a reply's first word "
                        "%.2f s; underrun lines of the bot %d\n",
                        (last_end - std::min(first_end, last_end)) * 1e3, s.most_before_reply, underruns);
            summaries.push_back(s);
        }

        std::printf("\ngoals (%s):\n", model.c_str());
        for (const RunSummary& s : summaries) {
            const bool heard = s.all_measured && s.most_beyond_pause <= 1.5;
            std::printf("  N=%d: no gap inside any reply: %s (%d); reply or wait text within 1.5 s beyond the pause: %s "
                        "(%.2f s)\n",
                        s.calls, s.gaps == 0 && s.all_measured ? "met" : "missed", s.gaps, heard ? "met" : "missed",
                        s.most_beyond_pause);
            const bool streamed = s.all_measured && s.all_streamed && s.gaps == 0;
            if (model == "1b7" && s.calls == 3) {
                std::printf("  N=3 streamed without a gap, first audio <= 0.5 s beyond the pause: %s (%s, %.2f s)\n",
                            streamed && s.most_beyond_pause <= 0.5 ? "met" : "missed",
                            s.all_streamed ? "all streamed" : "not all streamed", s.most_beyond_pause);
            }
            if (model == "1b7" && s.calls == 4) {
                std::printf("  N=4 (expected to miss): %s\n", streamed ? "all streamed without a gap" : "not all streamed without a gap");
            }
            if (model == "0b6" && s.calls == 4) {
                std::printf("  N=4 streamed without a gap: %s\n", streamed ? "met" : "missed");
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "concurrent_replies_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
