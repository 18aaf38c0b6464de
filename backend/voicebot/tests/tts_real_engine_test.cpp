// The engines of this build behind the manager's slot, on tiny seeded model
// folders: loaded through the real loaders on this machine's platform, then
// whole text, streaming and cancellation.
#include "voicebot/voicebot_manager.h"

#include "orvane/testing/child_process.h"
#include "orvane/testing/isolated_home.h"
#include "orvane/testing/orpheus_fixture.h"
#include "orvane/testing/snac_fixture.h"
#include "orvane/testing/tts_fixtures.h"
#include "tts/shaping/audio_stream_cancelled.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>

namespace orvane::voicebot {
namespace {

namespace fs = std::filesystem;

// Used both as the configured model and as the key of its folder, and the two must be equal for
// the local folder to be found.
constexpr const char* kOrpheus = "canopylabs/3b-de-ft-research_release";
// Names the snapshot folder and is also the content of refs/main. The hub cache finds the snapshot
// through that reference, so both places need the same value.
constexpr const char* kSnacCommit = "6666666666666666666666666666666666666666";

class RealEngines : public orvane::testing::IsolatedHomeTest {
protected:
    // The base class runs first because everything below writes under home(). The model folders
    // and the cache are complete before a test loads anything.
    void SetUp() override {
        IsolatedHomeTest::SetUp();
        tts_fixtures::OrpheusShape shape;
        shape.speaking = true;
        tts_fixtures::write_orpheus_fixture(1, home() / "orpheus", shape);
        // The SNAC decoder as a cached snapshot; the hub below never answers.
        const fs::path repo = home() / "hub" / "models--hubertsiuzdak--snac_24khz";
        tts_fixtures::write_snac_fixture(2, repo / "snapshots" / kSnacCommit);
        fs::create_directories(repo / "refs");
        // The temporary stream closes at the end of this statement, so the reference is on disk
        // before the manager looks it up.
        std::ofstream(repo / "refs" / "main") << kSnacCommit;

        VoiceBotManagerOptions o;
        o.write_line = [](std::string_view) {};
        // Evaluated when the manager calls it, not here. It captures the fixture, which owns the
        // manager and so outlives it.
        o.hub_settings = [this] {
            tts::frontend::HubSettings s;
            // A local port where no hub is expected to listen: the decoder has to come from the
            // cache folder set next, not from a download.
            s.endpoint = "http://127.0.0.1:1";
            s.cache_dir = home() / "hub";
            return s;
        };
        manager = std::make_unique<VoiceBotManager>(o);
        auto c = std::make_shared<VoiceBotConfigModel>();
        c->ttsModel = kOrpheus;
        c->ttsModelPaths[kOrpheus] = (home() / "orpheus").string();
        manager->replace_config(c);
    }
    // Compares only the end of each entry, because the manager puts a prefix before the message.
    bool logged(const std::string& tail) const {
        for (const std::string& l : manager->logs()) {
            if (l.ends_with(tail)) return true;
        }
        return false;
    }
    std::unique_ptr<VoiceBotManager> manager;
};

TEST_F(RealEngines, OrpheusSpeaksWholeStreamsOnTheCpuAndCancels) {
    {
        // The hold covers the load alone. Its block ends before the first synthesis call, which is
        // made without it.
        auto hold = manager->hold_tts();
        manager->load_tts_model();
    }
    // Stops here if another engine was loaded, since the voice, log and exception checks below
    // hold for Orpheus only.
    ASSERT_TRUE(manager->orpheus_active());
    EXPECT_TRUE(logged("WARNUNG: Keine GPU gefunden. Orpheus-TTS läuft auf der CPU (sehr langsam)."));
    // The requested name is none of the model's voices, and the first voice of the list takes its
    // place.
    EXPECT_EQ(manager->get_tts_speaker("egal"), tts::orpheus::ORPHEUS_VOICES[0]);

    const tts::shaping::PcmBytes whole = manager->synthesize_audio("Guten Tag, hier ist die Praxis.");
    EXPECT_FALSE(whole.empty());
    // PCM16 has two bytes a sample, so an odd size would mean a torn sample.
    EXPECT_EQ(whole.size() % 2, 0u);

    std::vector<tts::shaping::PcmBytes> emitted;
    manager->stream_synthesize_audio(std::string("Guten Tag."), [&](const tts::shaping::PcmBytes& b) { emitted.push_back(b); },
                                     [] { return false; }, 16000);
    EXPECT_EQ(emitted.size(), 1u) << "the whole sentence first on the CPU";
    EXPECT_TRUE(logged("Orpheus-TTS ohne CUDA: Puffere diesen Satz vor der Wiedergabe, um Audio-Unterläufe zu vermeiden."));

    // A plain EXPECT_THROW would check only the outer type. The catch block also needs the object,
    // to look at the exception nested inside it.
    try {
        manager->synthesize_waveform("Guten Tag.", std::nullopt, std::nullopt, [] { return true; });
        FAIL() << "not cancelled";
    } catch (const tts::shaping::AudioStreamCancelled& e) {
        // The outer type needn't declare a nested exception itself, so this casts across to the
        // std::nested_exception part of the thrown object. The result is null if there is none,
        // which the next line turns into a failure.
        const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
        ASSERT_NE(nested, nullptr);
        EXPECT_THROW(nested->rethrow_nested(), tts::orpheus::OrpheusCancelled);
    }
}

// The Qwen3-TTS core as the streaming facade and as the whole-sentence
// model, on the tiny seeded snapshot.
class RealQwen : public orvane::testing::IsolatedHomeTest {
protected:
    // Only prepares the snapshot and the configuration. Loading is left to the tests, which may
    // first set the backend variable or swap the folder.
    void SetUp() override {
        IsolatedHomeTest::SetUp();
        // Steered never to end: sampled random weights otherwise end within the
        // first steps now and then, and the cancellation check is never reached.
        tts_fixtures::write_qwen_fixture(
            home() / "qwen",
            tts_fixtures::qwen_fixture(7, tts_fixtures::qwen_small_shape(), tts_fixtures::SteerEos::Never), 1);
        VoiceBotManagerOptions o;
        o.write_line = [](std::string_view) {};
        manager = std::make_unique<VoiceBotManager>(o);
        auto c = std::make_shared<VoiceBotConfigModel>();
        c->ttsModel = std::string(tts::frontend::QWEN_MODELS[1]);
        c->ttsModelPaths[c->ttsModel] = (home() / "qwen").string();
        manager->replace_config(c);
    }
    // Also runs after a failed ASSERT, so a backend chosen by one test can't leak into the next
    // one in the same process.
    void TearDown() override {
        ::unsetenv("KESTO_TTS_BACKEND");
        IsolatedHomeTest::TearDown();
    }
    // Keeps the hold to this function, so it is released before the caller synthesises.
    void load() {
        auto hold = manager->hold_tts();
        manager->load_tts_model();
    }
    std::unique_ptr<VoiceBotManager> manager;
};

// The spaces and capitals in the value are deliberate: it must still be read as torch. It has to
// be set before load(), which picks the engine.
TEST_F(RealQwen, TorchInTheVariableLoadsTheWholeSentenceModel) {
    ::setenv("KESTO_TTS_BACKEND", " TORCH ", 1);
    load();
    EXPECT_FALSE(manager->mlx_active());
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<SentenceQwenEngine>>(manager->tts_engine()));
    const SynthesizedAudio audio = manager->synthesize_waveform("Guten Tag.");
    EXPECT_EQ(audio.sample_rate, 24000);
    EXPECT_FALSE(audio.waveform.samples.empty());
    std::vector<tts::shaping::PcmBytes> emitted;
    manager->stream_synthesize_audio(std::string("Guten Tag."), [&](const tts::shaping::PcmBytes& b) { emitted.push_back(b); },
                                     [] { return false; });
    EXPECT_EQ(emitted.size(), 1u) << "the whole sentence first on the CPU";
    // The first three questions are answered no and the fourth yes, so the cancellation arrives
    // after work has begun. That needs a generation long enough to ask four times, which the
    // never-ending fixture provides.
    int asked = 0;
    EXPECT_THROW(manager->synthesize_waveform("Guten Tag.", std::nullopt, std::nullopt, [&] { return ++asked > 3; }),
                 tts::shaping::AudioStreamCancelled);
}

// The warm-up measures one, two and four utterances at once on the loaded
// engine and logs each figure.
TEST_F(RealQwen, WarmUpMeasuresOneTwoAndFourStreamsAtOnce) {
    load();
    const std::shared_ptr<const StreamThroughput> speed = manager->stream_throughput();
    ASSERT_TRUE(speed);
    const std::vector<ThroughputPoint> points = speed->warmup();
    // The loop below indexes a list of three expected values, so another count must stop the test
    // here.
    ASSERT_EQ(points.size(), 3u);
    std::string lines;
    for (const std::string& l : manager->logs()) lines += l + "\n";
    for (std::size_t i = 0; i < points.size(); ++i) {
        EXPECT_EQ(points[i].streams, std::vector<int>({1, 2, 4})[i]);
        EXPECT_GT(points[i].real_time_factor, 0);
        // One stream has its own wording without a count. The others read, for two streams,
        // "TTS-Echtzeitfaktor bei 2 Antworten zugleich: ".
        const std::string head = points[i].streams == 1 ? "TTS-Echtzeitfaktor: "
                                                        : "TTS-Echtzeitfaktor bei " + std::to_string(points[i].streams) +
                                                              " Antworten zugleich: ";
        // The search includes the end of the log prefix, so the text must stand at the start of a
        // message and not somewhere inside one.
        EXPECT_NE(lines.find("] [VoiceBot] " + head), std::string::npos) << head;
    }
    // The measuring streams must be counted out again, or later readings would include streams
    // that have ended.
    EXPECT_EQ(speed->generating(), 0);
}

// The fixture tool's published shapes, as it would write them (the folder
// itself is about 4 GB: the benchmarks write it).
TEST(FixtureTool, ListsThePublishedShapes) {
    const std::string tool = orvane::testing::built_program("make-tts-fixture").string();
    struct Row {
        std::string size, line;
    };
    const Row rows[] = {
        {"1b7", "model.safetensors talker.model.text_embedding.weight BF16 151936x2048"},
        {"1b7", "model.safetensors talker.model.layers.27.mlp.down_proj.weight BF16 2048x6144"},
        {"1b7", "model.safetensors talker.code_predictor.model.layers.4.self_attn.q_proj.weight BF16 2048x1024"},
        {"1b7", "model.safetensors talker.code_predictor.small_to_mtp_projection.weight BF16 1024x2048"},
        {"1b7", "model.safetensors talker.code_predictor.lm_head.14.weight BF16 2048x1024"},
        {"1b7", "model.safetensors talker.codec_head.weight BF16 3072x2048"},
        {"1b7", "speech_tokenizer/model.safetensors decoder.decoder.0.conv.weight F32 1536x1024x7"},
        {"1b7", "total 4240313604 bytes"},
        {"0b6", "model.safetensors talker.model.layers.27.mlp.gate_proj.weight BF16 3072x1024"},
        {"0b6", "model.safetensors talker.code_predictor.model.layers.4.mlp.up_proj.weight BF16 3072x1024"},
        {"0b6", "total 2218538244 bytes"},
    };
    // One listing for each size, so the tool runs twice and not once for every row.
    std::map<std::string, std::string> listing;
    for (const std::string size : {"1b7", "0b6"}) {
        const orvane::testing::ProgramResult r =
            orvane::testing::run_program({tool, "--seed", "7", "--kind", "qwen", "--size", size, "--list"});
        ASSERT_EQ(r.status, 0) << r.output;
        listing[size] = r.output;
    }
    // The added newline ties the match to the end of the line: a shape ending in 1024 can't be
    // satisfied by 10240.
    for (const Row& r : rows) EXPECT_NE(listing[r.size].find(r.line + "\n"), std::string::npos) << r.size << ": " << r.line;
    // In the 0b6 rows the talker is already 1024 wide, while the 1b7 projection goes from 2048 to
    // 1024.
    EXPECT_EQ(listing["0b6"].find("small_to_mtp"), std::string::npos) << "one width: no projection";
}

// A folder of the published structure, written by the tool with every width
// divided by 16, loads as a downloaded model does and speaks.
TEST_F(RealQwen, APublishedStructureFromTheFixtureToolLoadsAndSpeaks) {
    const std::string tool = orvane::testing::built_program("make-tts-fixture").string();
    const orvane::testing::ProgramResult r =
        orvane::testing::run_program({tool, "--seed", "7", "--kind", "qwen", "--size", "1b7", "--scale", "16",
                                      "--steer-eos", "never", "--out", (home() / "published").string()});
    ASSERT_EQ(r.status, 0) << r.output;
    // Changes a copy and hands it over whole, leaving the configuration the manager holds
    // untouched. The model name stays, and only its folder moves. This must precede load().
    auto c = std::make_shared<VoiceBotConfigModel>(*manager->config());
    c->ttsModelPaths[c->ttsModel] = (home() / "published").string();
    manager->replace_config(c);
    load();
    ASSERT_TRUE(manager->mlx_active());
    std::size_t bytes = 0;
    manager->stream_synthesize_audio(std::string("Guten Tag."),
                                     [&](const tts::shaping::PcmBytes& b) { bytes += b.size(); }, [] { return false; });
    // Never ending: the text's whole frame budget of 4 s and 0.15 s a
    // character, 68 frames of 80 ms at 8 kHz (give or take the resampler's
    // edge).
    EXPECT_NEAR(static_cast<double>(bytes), 68 * 0.08 * 16000, 160);
}

TEST_F(RealQwen, StreamingFacadeStreamsTextsAndFeeds) {
    load();
    ASSERT_TRUE(manager->mlx_active());
    std::size_t bytes = 0;
    const tts::shaping::PcmSink emit = [&](const tts::shaping::PcmBytes& b) { bytes += b.size(); };
    manager->stream_synthesize_audio(std::string("Guten Tag."), emit, [] { return false; });
    // std::get throws if the slot holds another kind of engine. The facade is needed directly
    // because the feed is made by the engine.
    const auto facade = std::get<std::shared_ptr<StreamingTtsEngine>>(manager->tts_engine());
    auto feed = facade->new_feed();
    feed->push("Guten Tag. ");
    // The feed is filled and closed before streaming starts, so the call finds all its text and
    // its end without a second thread.
    feed->close();
    manager->stream_synthesize_audio(feed, emit, [] { return false; });
    EXPECT_EQ(bytes % 2, 0u);
    // Cancelled from the first question on. It comes last, so the byte count checked above is from
    // completed runs only.
    EXPECT_THROW(manager->stream_synthesize_audio(std::string("Guten Tag."), emit, [] { return true; }),
                 tts::shaping::AudioStreamCancelled);
}

}  // namespace
}  // namespace orvane::voicebot
