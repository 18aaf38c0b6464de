// Speaking on a real telephony transmit buffer over loopback RTP, with a paced
// stand-in engine:
//   StreamedUtterance       underruns per 5 s utterance and the time an emit
//                           takes to reach the transmit buffer (goal < 0.1 ms),
//                           by real-time factor ×10 and chunk length; a gap
//                           counts from 40 ms, so 40 ms chunks never show one
//   BargeInStop             caller's speech onset (frames sent to the bot) to
//                           the bot's last voiced packet, beside bargeInMinMs
//                           (goal: at most 60 ms over it)
//   SecondGreetingDelay/N   with N calls greeting at once on an instant
//                           engine, how long the second one waits before its
//                           first audio is written (goal < 20 ms)
//   RealEngineReply         the Qwen3-TTS engine itself (tiny fixture
//                           weights, its real chunk ramp), its chunks held
//                           back to the pace of a real-time factor as the
//                           warm-up measures it on the published model
//                           sizes: underruns of a 10 s streamed reply
//                           (goal: none at a factor the bot streams at)
#include "paced_engine.h"
#include "session_fixture.h"
#include "session_port.h"

#include "voicebot/voicebot_manager.h"

#include "orvane/testing/isolated_home.h"
#include "orvane/testing/tts_fixtures.h"
#include "tts/qwen/synthesizer.h"

#include "telephony/codecs.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <mutex>
#include <numeric>
#include <thread>

namespace orvane::voicebot {
namespace {

using Clock = std::chrono::steady_clock;
using telephony::testing::LoopbackPeer;
using telephony::testing::SessionFixture;

// Skips the 12-byte fixed RTP header, so the packet must hold at least that many bytes. In µ-law,
// 0xFF is a zero sample: 160 payload bytes of 0xFF count as silence, and a single different byte
// makes the packet voiced. This holds only for PCMU payloads.
bool voiced_ulaw(const telephony::Bytes& packet) {
    return std::any_of(packet.begin() + 12, packet.end(), [](std::uint8_t b) { return b != 0xFF; });
}

// The writer captures this object by pointer, so the log must outlive the manager that calls it.
// The benchmarks declare it before the manager, which makes it the later of the two to be
// destroyed.
struct CountingLog {
    std::mutex lock;
    int underruns = 0;
    VoiceBotLog::WriteLine writer() {
        return [this](std::string_view line) {
            // A string_view need not end in a zero byte, hence the explicit length. Setting
            // SPEAK_BENCH_LOG to any value, even an empty one, turns the echo on.
            if (std::getenv("SPEAK_BENCH_LOG")) std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
            // The count rests on this exact wording in the manager's log. If the message changes
            // there without changing here, the benchmarks report zero underruns whatever happens.
            if (line.find("TTS-Streaming-Unterlauf: ") != std::string_view::npos) {
                std::lock_guard g(lock);
                ++underruns;
            }
        };
    }
};

// Each iteration builds its own peer, session, log and manager, so no buffered audio or count
// carries over. The underruns and emit times are summed across iterations and turned into averages
// only at the end.
void StreamedUtterance(benchmark::State& state) {
    const double rtf = static_cast<double>(state.range(0)) / 10.0;
    const double chunk = static_cast<double>(state.range(1)) / 1000.0;
    double underruns = 0, emits = 0, emit_total = 0, emit_max = 0;
    for (auto _ : state) {
        LoopbackPeer peer;
        SessionFixture session({{0, telephony::PayloadType::PCMU}}, peer.port());
        CountingLog log;
        // The cast truncates, so 0.5 is added to round the chunk count: 40 ms chunks give 5.0 /
        // 0.04 + 0.5 = 125.5, hence 125, and 500 ms chunks give 10.
        auto engine = std::make_shared<testing::PacedEngine>(rtf, chunk, static_cast<int>(5.0 / chunk + 0.5));  // 5 s
        VoiceBotManagerOptions o;
        o.write_line = log.writer();
        o.speech_engine = engine;
        VoiceBotManager manager(std::move(o));
        VoiceBotCall call(std::make_shared<testing::SessionPort>(session.audio));
        session.client->start();
        manager.speak(call, std::string("Ihr Termin ist am Dienstag um zehn Uhr."));
        // Read as soon as speak() returns, so it covers the underruns logged up to then.
        underruns += log.underruns;
        for (double e : engine->emit_seconds) {
            emits += 1;
            emit_total += e;
            emit_max = std::max(emit_max, e);
        }
    }
    state.counters["underruns_per_utterance"] = underruns / static_cast<double>(state.iterations());
    // The mean is taken over all emits of all iterations, not per utterance, so short chunks
    // contribute more samples. The factor 1e3 turns seconds into milliseconds.
    state.counters["emit_to_buffer_mean_ms"] = 1e3 * emit_total / emits;
    state.counters["emit_to_buffer_max_ms"] = 1e3 * emit_max;
}
// Runs all six pairs of factor and chunk length. A value of 11 means a factor of 1.1, where 5 s of
// speech takes 5.5 s to make and the engine falls behind playback.
BENCHMARK(StreamedUtterance)
    ->ArgsProduct({{5, 9, 11}, {40, 500}})
    ->ArgNames({"rtf10", "chunk_ms"})
    ->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// Three threads work together: the bot speaks, the listener notes when voiced packets arrive, and
// the main thread plays the caller. The result is the time from the caller's first frame to the
// last voiced packet.
void BargeInStop(benchmark::State& state) {
    double over_total = 0, stop_total = 0;
    long min_ms = 0;
    for (auto _ : state) {
        LoopbackPeer peer;
        // PCMU is the one codec offered, because voiced_ulaw() tells speech from silence by µ-law
        // byte values.
        SessionFixture session({{0, telephony::PayloadType::PCMU}}, peer.port());
        VoiceBotManagerOptions o;
        o.write_line = [](std::string_view) {};
        o.speech_engine = std::make_shared<testing::PacedEngine>(0.5, 0.04, 125);  // 5 s of speech
        VoiceBotManager manager(std::move(o));
        min_ms = manager.config()->bargeInMinMs;
        auto call = std::make_shared<VoiceBotCall>(std::make_shared<testing::SessionPort>(session.audio));
        auto input = manager.make_call_audio_input(call);
        session.client->start();
        input->start();

        std::atomic<bool> done{false};
        std::mutex lock;
        Clock::time_point last_voiced{};
        std::thread listener([&] {
            while (!done) {
                // The 50 ms timeout lets the loop look at done again even when no more packets
                // come, so the join below cannot hang on a silent peer.
                const auto got = peer.next(0.05);
                if (got && voiced_ulaw(got->first)) {
                    std::lock_guard g(lock);
                    last_voiced = got->second;
                }
            }
        });
        // speak() runs on its own thread so that the main thread can send caller audio meanwhile.
        // It watches the event owned by input, so input has to live until this thread is joined.
        std::thread bot([&] {
            VoiceBotManager::SpeakOptions s;
            s.interrupt_event = &input->interrupt_event();
            manager.speak(*call, std::string("Ich lese Ihnen die freien Termine vor."), s);
        });
        // Lets the bot get well into its 5 s of speech, so that the onset interrupts running audio
        // and not the start-up.
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        // The caller speaks: loud frames every 20 ms until the bot has stopped.
        const telephony::Bytes loud = telephony::ulaw_from_pcm16([] {
            const std::string pcm = testing::square_pcm16(160, 8000);
            return telephony::Bytes(pcm.begin(), pcm.end());
        }());
        const auto onset = Clock::now();
        for (int k = 0; k < 40; ++k) {
            // Sleeping to absolute times keeps late wake-ups from adding up: frame 3 is due 60 ms
            // after the onset, however late frame 2 was. All 40 frames are sent, 800 ms of speech.
            std::this_thread::sleep_until(onset + std::chrono::milliseconds(20 * k));
            // The sequence number rises by 1 and the timestamp by 160 a frame, which is 20 ms at 8
            // kHz. Frame 3 carries 3 and 480.
            peer.send(telephony::testing::rtp_packet(0, static_cast<std::uint16_t>(k), static_cast<std::uint32_t>(160 * k),
                                                  loud),
                      session.client->in_port());
        }
        bot.join();
        // Packets already under way still have to reach the listener, so it runs on for 100 ms
        // after the bot has finished. Ending it sooner could miss the last voiced packet and make
        // the stop look faster.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        done = true;
        listener.join();
        input->stop();
        // Read without the lock, which is fine once the listener has been joined. If bargeInMinMs
        // were 200 and the last voiced packet came 240 ms after the onset, this would add 240 to
        // the stop total and 40 to the excess.
        const double stop_ms = std::chrono::duration<double, std::milli>(last_voiced - onset).count();
        stop_total += stop_ms;
        over_total += stop_ms - static_cast<double>(min_ms);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["onset_to_last_packet_ms"] = stop_total / n;
    state.counters["bargeInMinMs"] = static_cast<double>(min_ms);
    state.counters["over_min_ms"] = over_total / n;
}
BENCHMARK(BargeInStop)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void SecondGreetingDelay(benchmark::State& state) {
    const auto calls = static_cast<std::size_t>(state.range(0));
    double delay_total = 0;
    for (auto _ : state) {
        LoopbackPeer peer;
        std::vector<std::unique_ptr<SessionFixture>> sessions;
        std::vector<std::shared_ptr<testing::SessionPort>> ports;
        std::vector<std::unique_ptr<VoiceBotCall>> bot_calls;
        // Sized once up front, since atomics can be neither copied nor moved and the callbacks
        // keep references to the vector.
        std::vector<std::atomic<double>> first_write(calls);
        for (std::size_t i = 0; i < calls; ++i) {
            sessions.push_back(std::make_unique<SessionFixture>(telephony::PayloadMap{{0, telephony::PayloadType::PCMU}},
                                                                 peer.port()));
            ports.push_back(std::make_shared<testing::SessionPort>(sessions.back()->audio));
            first_write[i] = 0;
            // Zero stands for "nothing written yet", and the exchange succeeds only from zero, so
            // later writes leave the first time in place. A failed exchange overwrites none, which
            // is why it is a fresh local in each call. The index is captured by value because the
            // loop goes on changing it.
            ports.back()->on_write = [&first_write, i] {
                double none = 0;
                const double now = std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
                first_write[i].compare_exchange_strong(none, now);
            };
            bot_calls.push_back(std::make_unique<VoiceBotCall>(ports.back()));
            sessions.back()->client->start();
        }
        VoiceBotManagerOptions o;
        o.write_line = [](std::string_view) {};
        o.speech_engine = std::make_shared<testing::PacedEngine>(0.0, 0.02, 50);  // a 1 s greeting at once
        // All calls share this one manager and engine, so any waiting of one greeting for another
        // shows up in the delay.
        VoiceBotManager manager(std::move(o));
        std::vector<std::thread> threads;
        std::vector<double> started(calls);
        const auto greet = [&](std::size_t i) {
            started[i] = std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
            manager.speak(*bot_calls[i], std::string("Praxis am Markt, guten Tag."));
        };
        // The first greeting starts alone, and the others follow once its first audio is written.
        // They therefore always meet a manager that has already begun speaking.
        threads.emplace_back(greet, 0);
        while (first_write[0].load() == 0) std::this_thread::yield();
        for (std::size_t i = 1; i < calls; ++i) threads.emplace_back(greet, i);
        for (auto& t : threads) t.join();
        // With a single call there is no second one, so that run reports the first call's own
        // delay as the baseline.
        const std::size_t second = calls > 1 ? 1 : 0;
        delay_total += first_write[second].load() - started[second];
    }
    state.counters["second_greeting_delay_ms"] = 1e3 * delay_total / static_cast<double>(state.iterations());
}
BENCHMARK(SecondGreetingDelay)->DenseRange(1, 8)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The real engine behind the speaking seam: each chunk is handed on once
// rtf × the audio made so far has passed since the reply began, the pace of
// an engine at that real-time factor.
class RealPacedEngine final : public SpeechEngine {
public:
    // Keeps only a reference to the synthesizer, which must outlive this engine.
    RealPacedEngine(tts::qwen::Synthesizer& tts, double rtf, int frames) : tts_(tts), rtf_(rtf), frames_(frames) {}
    bool low_latency() const override { return rtf_ <= STREAMING_RTF_LIMIT; }
    // Collects the chunks of stream(), so it is held to the same pace: at a factor of 0.5, 10 s of
    // audio takes at least 5 s to return.
    tts::shaping::PcmBytes synthesize(const std::string& text, int target_rate, const CancelTest& cancelled) override {
        tts::shaping::PcmBytes all;
        stream(text, [&all](const std::string& pcm) { all.append(pcm); }, cancelled, target_rate);
        return all;
    }
    void stream(const TtsText& text, const tts::shaping::PcmSink& emit, const CancelTest& cancelled,
                int target_rate) override {
        tts::qwen::GenerateOptions options;
        options.greedy = true;
        options.max_frames = frames_;
        const auto start = Clock::now();
        double audio = 0;
        // Accepts plain text only: std::get throws std::bad_variant_access if the variant holds
        // another alternative.
        const tts::qwen::SpeechSource source = std::get<std::string>(text);
        tts_.stream(
            source, tts_.get_supported_speakers().front(), "German", std::nullopt,
            [&](const std::string& pcm) {
                // Samples are 16-bit, so 16000 bytes at 8000 Hz are 1 s of audio. The chunk is
                // counted before the wait: at a factor of 0.9 that first second is released 0.9 s
                // after the start. If the engine is already later than that, the sleep returns at
                // once and the real speed shows.
                audio += static_cast<double>(pcm.size()) / 2.0 / target_rate;
                std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                                          std::chrono::duration<double>(rtf_ * audio)));
                emit(pcm);
            },
            cancelled ? cancelled : [] { return false; }, 1.0, target_rate, options);
    }

private:
    tts::qwen::Synthesizer& tts_;
    const double rtf_;
    const int frames_;
};

void RealEngineReply(benchmark::State& state) {
    const double rtf = static_cast<double>(state.range(0)) / 100.0;
    // Declared before the synthesizer so that it is destroyed after it. Both statics are made
    // once, ahead of the timed loop, and serve every factor.
    static const orvane::testing::TempDir dir;
    static const std::unique_ptr<tts::qwen::Synthesizer> tts = [] {
        const auto folder = dir / "qwen";
        tts_fixtures::write_qwen_fixture(folder, tts_fixtures::qwen_fixture(7, {}, tts_fixtures::SteerEos::Never), 1);
        return tts::qwen::Synthesizer::from_pretrained(folder);
    }();
    double underruns = 0;
    for (auto _ : state) {
        LoopbackPeer peer;
        SessionFixture session({{0, telephony::PayloadType::PCMU}}, peer.port());
        CountingLog log;
        VoiceBotManagerOptions o;
        o.write_line = log.writer();
        // 125 frames of 80 ms give the 10 s.
        o.speech_engine = std::make_shared<RealPacedEngine>(*tts, rtf, 125);  // 10 s
        VoiceBotManager manager(std::move(o));
        VoiceBotCall call(std::make_shared<testing::SessionPort>(session.audio));
        session.client->start();
        manager.speak(call, std::string("Ihr Termin ist am Dienstag um zehn Uhr bei Doktor Weber in der Praxis am Markt."));
        underruns += log.underruns;
    }
    state.counters["underruns_per_reply"] = underruns / static_cast<double>(state.iterations());
}
// Factors of 0.5, 0.7 and 0.9, with one iteration each because a reply lasts about 10 s in real
// time.
BENCHMARK(RealEngineReply)->Arg(50)->Arg(70)->Arg(90)->ArgName("rtf100")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace orvane::voicebot

BENCHMARK_MAIN();
