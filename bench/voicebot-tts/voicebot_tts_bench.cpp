// What the voice bot's TTS slot adds to an engine, and how fast the PCM16
// preparation is.
//
// BM_FirstEmit/*: time to the first emit through stream_synthesize_audio
// (a text, and a text feed) beside the same engine's stream called
// directly, in the same run; BM_WholeText/*: synthesize_audio beside the
// engine's synthesize. The engine is a stand-in that answers at once, so
// the difference of each pair is the slot's own cost (lock, voice check,
// language, and for whole texts the stretch and conversion), independent of
// how fast a real engine speaks. The manager loads it through
// load_tts_model from a tiny Qwen3-TTS snapshot written by
// testing/tts-fixtures.
//
// BM_FirstEmitReal/*: the same first-emit pair with the real streaming
// engine on the snapshot, the stream cancelled right after its first emit;
// manual time from the call to that emit. Its sampling is random, so one
// pair differs by more than the slot costs: the stand-in pair above is the
// measure of the slot, this one of the engine.
//
// BM_Pcm16/*: real-time factor ("x_realtime", seconds of audio per second)
// of pcm16_audio from 24 kHz to 8 and 16 kHz on speech from ORVANE_AUDIO_24K
// (raw float32; compare_sox.sh makes it with espeak-ng), else a synthetic
// voice.
#include "tts/shaping/audio_stream_cancelled.h"
#include "voicebot/tts_voice.h"
#include "voicebot/voicebot_manager.h"

#include "orvane/testing/tts_fixtures.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using orvane::voicebot::CancelTest;
using orvane::voicebot::SynthesizedAudio;
using orvane::voicebot::TtsText;

std::vector<float> synthetic_voice(int rate, double seconds) {
    std::vector<float> x(static_cast<std::size_t>(rate * seconds));
    double phase = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double t = static_cast<double>(i) / rate;
        phase += 2.0 * std::numbers::pi * (130.0 + 40.0 * std::sin(2.0 * std::numbers::pi * 0.5 * t)) / rate;
        x[i] = static_cast<float>(0.4 * std::sin(phase) + 0.2 * std::sin(2 * phase) + 0.1 * std::sin(5 * phase));
    }
    return x;
}

const std::vector<float>& speech() {
    static const std::vector<float> x = [] {
        if (const char* path = std::getenv("ORVANE_AUDIO_24K")) {
            std::ifstream in(path, std::ios::binary);
            std::vector<float> v;
            float s = 0.0f;
            while (in.read(reinterpret_cast<char*>(&s), sizeof s)) v.push_back(s);
            if (!v.empty()) return v;
        }
        return synthetic_voice(24000, 10.0);
    }();
    return x;
}

// Answers at once: one 80 ms chunk per stream call, a fixed sentence for
// synthesize.
class InstantEngine final : public orvane::voicebot::StreamingTtsEngine {
public:
    std::vector<std::string> get_supported_speakers() override { return {"serena", "ryan"}; }
    std::shared_ptr<orvane::tts::qwen::TextFeed> new_feed() override {
        return std::make_shared<orvane::tts::qwen::TextFeed>([](const std::string& t) { return std::vector<int64_t>(t.size(), 1); });
    }
    SynthesizedAudio synthesize(const std::string&, const std::string&, const std::string&,
                                const std::optional<std::string>&, const CancelTest&, bool) override {
        return {orvane::voicebot::Waveform{sentence, {}}, 24000};
    }
    void stream(const TtsText&, const std::string&, const std::string&, const std::optional<std::string>&,
                const orvane::tts::shaping::PcmSink& emit, const CancelTest&, double, int) override {
        emit(chunk);
    }
    std::vector<float> sentence = std::vector<float>(speech().begin(), speech().begin() + 24000 / 2);
    orvane::tts::shaping::PcmBytes chunk = std::string(1280, '\1');
};

struct Slot {
    Slot() {
        const fs::path folder = fs::temp_directory_path() / ("orvane-tts-bench-" + std::to_string(::getpid()));
        tts_fixtures::write_qwen_fixture(folder, tts_fixtures::qwen_fixture(7, tts_fixtures::qwen_small_shape()), 1);
        orvane::voicebot::VoiceBotManagerOptions o;
        o.write_line = [](std::string_view) {};
        o.tts_platform.streaming_available = [] { return true; };
        o.tts_loader.load_streaming = [this](const std::string&) { return engine; };
        manager = std::make_unique<orvane::voicebot::VoiceBotManager>(o);
        auto c = std::make_shared<orvane::voicebot::VoiceBotConfigModel>();
        c->ttsModel = std::string(orvane::tts::frontend::QWEN_MODELS[1]);
        c->ttsModelPaths[c->ttsModel] = folder.string();
        manager->replace_config(c);
        auto hold = manager->hold_tts();
        manager->load_tts_model();
        fs::remove_all(folder);
    }
    std::shared_ptr<InstantEngine> engine = std::make_shared<InstantEngine>();
    std::unique_ptr<orvane::voicebot::VoiceBotManager> manager;
};

Slot& slot() {
    static Slot s;
    return s;
}

// range(0): 0 through the manager, 1 the engine directly; range(1): 0 text, 1 feed.
void BM_FirstEmit(benchmark::State& state) {
    Slot& s = slot();
    const bool direct = state.range(0) == 1;
    const TtsText text = state.range(1) == 1 ? TtsText(s.engine->new_feed()) : TtsText(std::string("Guten Tag."));
    const CancelTest never = [] { return false; };
    std::size_t bytes = 0;
    const orvane::tts::shaping::PcmSink emit = [&](const orvane::tts::shaping::PcmBytes& b) { bytes += b.size(); };
    for (auto _ : state) {
        if (direct) {
            s.engine->stream(text, "serena", "German", orvane::voicebot::tts_instruction("German"), emit, never, 1.0, 8000);
        } else {
            s.manager->stream_synthesize_audio(text, emit, never, 8000);
        }
    }
    benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_FirstEmit)->ArgsProduct({{0, 1}, {0, 1}})->ArgNames({"direct", "feed"})->Unit(benchmark::kMicrosecond);

// range(0): 0 through the manager (0.5 s of speech to 8 kHz PCM16), 1 the
// engine's synthesize directly.
void BM_WholeText(benchmark::State& state) {
    Slot& s = slot();
    const bool direct = state.range(0) == 1;
    for (auto _ : state) {
        if (direct) {
            benchmark::DoNotOptimize(s.engine->synthesize("Guten Tag.", "serena", "German", std::nullopt, {}, false));
        } else {
            benchmark::DoNotOptimize(s.manager->synthesize_audio("Guten Tag."));
        }
    }
}
BENCHMARK(BM_WholeText)->Arg(0)->Arg(1)->ArgName("direct")->Unit(benchmark::kMicrosecond);

struct RealSlot {
    RealSlot() {
        const fs::path folder = fs::temp_directory_path() / ("orvane-tts-bench-real-" + std::to_string(::getpid()));
        tts_fixtures::write_qwen_fixture(folder, tts_fixtures::qwen_fixture(7, tts_fixtures::qwen_small_shape()), 1);
        orvane::voicebot::VoiceBotManagerOptions o;
        o.write_line = [](std::string_view) {};
        manager = std::make_unique<orvane::voicebot::VoiceBotManager>(o);
        auto c = std::make_shared<orvane::voicebot::VoiceBotConfigModel>();
        c->ttsModel = std::string(orvane::tts::frontend::QWEN_MODELS[1]);
        c->ttsModelPaths[c->ttsModel] = folder.string();
        manager->replace_config(c);
        {
            auto hold = manager->hold_tts();
            manager->load_tts_model();
        }
        engine = std::get<std::shared_ptr<orvane::voicebot::StreamingTtsEngine>>(manager->tts_engine());
        fs::remove_all(folder);
    }
    std::unique_ptr<orvane::voicebot::VoiceBotManager> manager;
    std::shared_ptr<orvane::voicebot::StreamingTtsEngine> engine;
};

// range(0): 0 through the manager, 1 the engine directly; range(1): 0 text, 1 feed.
void BM_FirstEmitReal(benchmark::State& state) {
    static RealSlot s;
    const bool direct = state.range(0) == 1;
    const std::string language = "German";
    const std::string voice = s.manager->get_tts_speaker();
    for (auto _ : state) {
        TtsText text = std::string("Guten Tag, hier ist die Praxis.");
        if (state.range(1) == 1) {
            auto feed = s.engine->new_feed();
            feed->push("Guten Tag, hier ist die Praxis. ");
            feed->close();
            text = feed;
        }
        bool first = false;
        std::chrono::steady_clock::time_point at;
        const auto t0 = std::chrono::steady_clock::now();
        const orvane::tts::shaping::PcmSink emit = [&](const orvane::tts::shaping::PcmBytes&) {
            if (!first) at = std::chrono::steady_clock::now();
            first = true;
        };
        const CancelTest stop_after_first = [&] { return first; };
        try {
            if (direct) {
                s.engine->stream(text, voice, language, orvane::voicebot::tts_instruction(language), emit, stop_after_first, 1.0,
                                 8000);
            } else {
                s.manager->stream_synthesize_audio(text, emit, stop_after_first, 8000);
            }
        } catch (const orvane::tts::shaping::AudioStreamCancelled&) {
        }
        if (!first) at = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(at - t0).count());
    }
}
BENCHMARK(BM_FirstEmitReal)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"direct", "feed"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// range(0): target rate.
void BM_Pcm16(benchmark::State& state) {
    const auto& x = speech();
    const int target = static_cast<int>(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(orvane::voicebot::pcm16_audio(std::span<const float>(x), 24000, target));
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(x.size()) / 24000.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Pcm16)->Arg(8000)->Arg(16000)->ArgName("out")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
