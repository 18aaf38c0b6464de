// Call audio readers under load, beside a bare pacing loop.
//
//   call_audio_input_bench [--seconds S] [--readers N]... [--echo-rounds R]
//
// For each N (default 1, 64, 256) two phases of S seconds (default 10) run
// in this process: N bare loops (the reader's pacing waits on a run signal,
// no work), then N readers on fake ports that hand out speech-like 20 ms
// frames (8 kHz, the bot "sending" half of the time). Reported per phase:
// the interval between consecutive passes of one reader (p50, p99, max) and
// the process CPU time per frame. Goal: reader p99 within 0.5 ms of the
// bare loop's at 256 readers.
//
// Then the echo filter on a 150-word bot text against a 40-word transcript
// (median and worst of R rounds; goal under 2 ms).
#include "voicebot/call_audio_input.h"
#include "voicebot/echo_filter.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// User and system time of the whole process, summed over all its threads, including those already
// joined. A phase's cost is therefore the difference of two calls, and no other work may run
// between them.
double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Pass times of one loop; only its own thread writes them.
struct PassLog {
    std::vector<Clock::time_point> at;
    // A 20 ms loop makes 50 passes a second, so 60 a second plus 16 leaves headroom: 10 s reserves
    // 616 entries for about 500 passes. Without it the vector would regrow and copy inside the
    // measured loop.
    void reserve(double seconds) { at.reserve(static_cast<std::size_t>(seconds * 60) + 16); }
};

class FakePort : public orvane::voicebot::CallAudioPort {
public:
    // Builds all frames up front, so a read during the measurement only copies one. The log is
    // held by reference: it must outlive the port, and the vector holding it must not be resized.
    FakePort(PassLog& log, unsigned seed) : log_(log), seed_(seed) {
        for (int f = 0; f < 16; ++f) {
            std::string frame(320, '\0');
            for (int i = 0; i < 160; ++i) {
                // A tone of 0.2 rad per sample, about 255 Hz at 8 kHz. Frames 0, 4, 8 and 12 have
                // amplitude 3000 and the others 300, so one frame in four is loud. The seed shifts
                // the phase, so that neighbouring ports do not deliver identical samples.
                const auto v = static_cast<std::int16_t>((f % 4 == 0 ? 3000 : 300) *
                                                         std::sin(0.2 * i + f + static_cast<int>(seed % 7)));
                std::memcpy(frame.data() + 2 * i, &v, 2);
            }
            frames_.push_back(std::move(frame));
        }
    }
    bool answered() const override { return true; }
    int receive_rate() const override { return 8000; }
    int transmit_rate() const override { return 8000; }
    bool has_pcm16_reader() const override { return true; }
    std::string read_pcm16(std::size_t) override {
        // The stamp is taken on entry, before the frame is copied. The time between two reads
        // stands for the time between two passes of the reader.
        log_.at.push_back(Clock::now());
        // The 16 frames repeat every 320 ms. The requested size is ignored: a read returns one
        // full frame of 320 bytes, 160 samples of two bytes.
        return frames_[n_++ % frames_.size()];
    }
    std::string read_audio8(std::size_t) override { return {}; }
    // Flips after every 100 reads, about 2 s at 20 ms a frame. With seed 0 it is true for reads 0
    // to 99 and false for 100 to 199; odd seeds run the opposite way, so about half of the ports
    // are sending at any moment.
    bool is_transmitting_audio(double) const override { return (n_ / 100 + seed_) % 2 == 0; }
    void discard_pcm16_out() override {}

private:
    PassLog& log_;
    const unsigned seed_;
    std::vector<std::string> frames_;
    std::size_t n_ = 0;
};

struct Figures {
    double p50_ms, p99_ms, max_ms, cpu_us_per_frame;
    std::size_t frames;
};

// Pools the intervals of all loops into one distribution, so a single slow loop shows in p99 and
// max. The logs are read without a lock: the threads that write them must have ended.
Figures figures(const std::vector<PassLog>& logs, double cpu) {
    std::vector<double> intervals;
    std::size_t frames = 0;
    for (const PassLog& l : logs) {
        frames += l.at.size();
        // Starting at 1 pairs each stamp with its predecessor in the same log. A log with no stamp
        // or just one adds no interval.
        for (std::size_t i = 1; i < l.at.size(); ++i) {
            intervals.push_back(std::chrono::duration<double, std::milli>(l.at[i] - l.at[i - 1]).count());
        }
    }
    std::sort(intervals.begin(), intervals.end());
    auto pct = [&](double p) {
        if (intervals.empty()) return 0.0;
        // Nearest rank without interpolation: for 499 intervals p99 takes index 494. The min keeps
        // p = 1 inside the vector.
        return intervals[std::min(intervals.size() - 1, static_cast<std::size_t>(p * static_cast<double>(intervals.size())))];
    };
    return {pct(0.5), pct(0.99), intervals.empty() ? 0.0 : intervals.back(),
            frames ? cpu / static_cast<double>(frames) * 1e6 : 0.0, frames};
}

Figures run_bare(int n, double seconds) {
    std::vector<PassLog> logs(static_cast<std::size_t>(n));
    for (auto& l : logs) l.reserve(seconds);
    auto signal = std::make_shared<orvane::voicebot::RunSignal>();
    std::atomic<bool> never{false};
    // Taken before the threads start, so their creation and joining count towards the bare loop's
    // CPU time.
    const double cpu0 = cpu_seconds();
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
        // The index is captured by value because the loop variable moves on. The rest is captured
        // by reference, which holds because the threads are joined before this function returns.
        threads.emplace_back([&, i] {
            const auto frame = std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(20));
            auto next = Clock::now();
            while (!signal->is_set()) {
                logs[static_cast<std::size_t>(i)].at.push_back(Clock::now());
                // On time, the deadline advances by exactly one frame, so small delays do not add
                // up: deadline 100 ms, work done at 101, next 120. After a long stall it restarts
                // from now: done at 135, next 135, without a burst of passes to catch up.
                next = std::max(next + frame, Clock::now());
                signal->wait_until(next, &never);
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    signal->set();
    for (auto& t : threads) t.join();
    // The CPU difference is evaluated before figures() runs, so sorting the intervals is not
    // charged to the loops.
    return figures(logs, cpu_seconds() - cpu0);
}

Figures run_readers(int n, double seconds) {
    std::vector<PassLog> logs(static_cast<std::size_t>(n));
    for (auto& l : logs) l.reserve(seconds);
    auto signal = std::make_shared<orvane::voicebot::RunSignal>();
    std::vector<std::unique_ptr<orvane::voicebot::CallAudioInput>> readers;
    std::atomic<long> debug_updates{0};
    for (int i = 0; i < n; ++i) {
        auto port = std::make_shared<FakePort>(logs[static_cast<std::size_t>(i)], static_cast<unsigned>(i));
        readers.push_back(std::make_unique<orvane::voicebot::CallAudioInput>(
            port, 8000, signal, [] { return orvane::voicebot::DetectionThresholds{}; },
            [&](long, long, bool) { debug_updates.fetch_add(1, std::memory_order_relaxed); },
            [](long, long, bool) {}));
    }
    // Ports and readers are built before this point, which keeps the synthesis of their frames out
    // of the CPU time.
    const double cpu0 = cpu_seconds();
    for (auto& r : readers) r->start();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    // One signal is shared by all readers, so they are told to end together before the loop stops
    // them one by one.
    signal->set();
    for (auto& r : readers) r->stop();
    return figures(logs, cpu_seconds() - cpu0);
}

std::string words(int n, int offset) {
    static const char* vocab[] = {"termin", "praxis", "montag", "dienstag", "uhr", "frei", "gern", "bitte", "wir",
                                  "haben", "noch", "einen", "am", "um", "zehn", "elf", "vormittag", "nachmittag",
                                  "blutabnahme", "kontrolle", "rezept", "überweisung", "ärztin", "größe", "sie"};
    std::string out;
    for (int i = 0; i < n; ++i) {
        // Since 7 and 25 have no common factor, 25 steps visit each word once before the order
        // repeats. Offset 0 begins with the indexes 0, 7, 14, 21, 3.
        out += vocab[(i * 7 + offset) % 25];
        // Every ninth word ends a sentence.
        out += (i % 9 == 8) ? ". " : " ";
    }
    return out;
}

void run_echo(int rounds) {
    const std::string bot = words(150, 0);
    // Offset 3 is where the bot text stands at its fifth word (4 * 7 % 25 = 3). The transcript
    // thus repeats 40 consecutive words of the bot text and differs only in where its sentences
    // end.
    const std::string transcript = words(40, 3);
    std::vector<double> us;
    volatile bool sink = false;
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = Clock::now();
        // Writing to a volatile keeps the compiler from dropping the call as unused.
        sink = orvane::voicebot::is_probable_echo(transcript, bot);
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    (void)sink;
    std::sort(us.begin(), us.end());
    std::printf("is_probable_echo 150-word bot text, 40-word transcript: median %.0f us, worst %.0f us (%d rounds)\n",
                us[us.size() / 2], us.back(), rounds);
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 10;
    int echo_rounds = 200;
    std::vector<int> counts;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) {
            // The increment consumes the value. An option given last without its value fails the i
            // + 1 test and ends in the usage message.
            seconds = std::atof(argv[++i]);
        } else if (a == "--readers" && i + 1 < argc) {
            counts.push_back(std::atoi(argv[++i]));
        } else if (a == "--echo-rounds" && i + 1 < argc) {
            echo_rounds = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: %s [--seconds S] [--readers N]... [--echo-rounds R]\n", argv[0]);
            return 2;
        }
    }
    // Any --readers on the command line replaces the default list instead of adding to it.
    if (counts.empty()) counts = {1, 64, 256};
    std::printf("%-8s %-7s %9s %9s %9s %9s %14s\n", "loops", "kind", "frames", "p50 ms", "p99 ms", "max ms",
                "cpu us/frame");
    for (int n : counts) {
        // The two phases run one after the other, so neither loads the machine while the other is
        // measured.
        const Figures bare = run_bare(n, seconds);
        const Figures read = run_readers(n, seconds);
        std::printf("%-8d %-7s %9zu %9.3f %9.3f %9.3f %14.2f\n", n, "bare", bare.frames, bare.p50_ms, bare.p99_ms,
                    bare.max_ms, bare.cpu_us_per_frame);
        std::printf("%-8d %-7s %9zu %9.3f %9.3f %9.3f %14.2f\n", n, "reader", read.frames, read.p50_ms, read.p99_ms,
                    read.max_ms, read.cpu_us_per_frame);
        std::printf("%-8d p99 reader - bare: %+.3f ms\n", n, read.p99_ms - bare.p99_ms);
        // A default run lasts about a minute (3 counts, 2 phases, 10 s each). Flushing shows each
        // count's rows as they are ready, even through a pipe.
        std::fflush(stdout);
    }
    run_echo(echo_rounds);
    return 0;
}
