// The manager's TTS engine slot on stand-in engines: which engine a
// configuration loads and what it logs, the owner-aware lock, the voice
// check, whole-text synthesis with its cancellation and resets, and the
// routes of streaming synthesis.
#include "voicebot/voicebot_manager.h"
#include "voicebot/tts_voice.h"

#include "fake_tts_engines.h"

#include "orvane/testing/error_of.h"
#include "orvane/testing/isolated_home.h"
#include "orvane/testing/tts_fixtures.h"
#include "tts/shaping/line_audio_shaper.h"
#include "tts/shaping/time_scaler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

namespace orvane::voicebot {
namespace {

namespace fs = std::filesystem;
using orvane::testing::error_of;
using testing::FakeCustomVoice;
using testing::FakeOrpheusEngine;
using testing::FakeSentenceQwen;
using testing::FakeStreamingEngine;

constexpr const char* kQwen = "Qwen/Qwen3-TTS-12Hz-0.6B-CustomVoice";
constexpr const char* kOrpheus = "canopylabs/3b-de-ft-research_release";
// The snapshot folder carries this name, and the Orpheus loader below records just that last path
// component, so the tests can recognise the resolved decoder by it.
constexpr const char* kSnacCommit = "5555555555555555555555555555555555555555";

// Creates missing parent folders first. The stream is a temporary, so the file is closed and
// complete when the statement ends; binary mode keeps the bytes as given.
void write(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// The smallest folder the model check accepts.
void write_model_folder(const fs::path& folder) {
    write(folder / "config.json", R"({"tts_model_type": "custom_voice"})");
    write(folder / "model.safetensors", std::string(64, 'w'));
}

// Runs a manager whose platform checks and engine loaders are replaced by callbacks on the
// fixture. The tests set the flags, configure a model, load, and read back three records: the
// loader calls in loads, the log, and what the fake engines noted.
class TtsEngineSlot : public orvane::testing::IsolatedHomeTest {
protected:
    void SetUp() override {
        IsolatedHomeTest::SetUp();
        // The Qwen model is the tiny seeded snapshot of the engine tests.
        tts_fixtures::write_qwen_fixture(home() / "qwen", tts_fixtures::qwen_fixture(7, tts_fixtures::qwen_small_shape()), 1);
        write_model_folder(home() / "orpheus");
        // The SNAC decoder as a cached snapshot: the hub below never answers.
        const fs::path repo = home() / "hub" / "models--hubertsiuzdak--snac_24khz";
        // refs/main names the snapshot folder, which lets the decoder be found in the cache
        // without an answer from the hub.
        write(repo / "refs" / "main", kSnacCommit);
        write(repo / "snapshots" / kSnacCommit / "config.json", "{}");
        write(repo / "snapshots" / kSnacCommit / "pytorch_model.bin", "weights");
        // Configures the model but loads nothing; tests that need an engine call load()
        // themselves.
        use_model(kQwen, home() / "qwen");
    }

    VoiceBotManagerOptions options() {
        VoiceBotManagerOptions o;
        o.write_line = [](std::string_view) {};
        // A clock that moves 0.25 s with each reading. Two readings around a load therefore give
        // 0.25 s, which is printed with one decimal as "0.2" because the exact tie goes to the
        // even digit.
        o.monotonic = [this] { return now += 0.25; };
        o.hub_settings = [this] {
            tts::frontend::HubSettings s;
            s.endpoint = "http://127.0.0.1:1";
            s.cache_dir = home() / "hub";
            s.listing_timeout = std::chrono::seconds(2);
            return s;
        };
        // Counts the questions, so a test can tell "asked and refused" from "never asked".
        o.tts_platform.streaming_available = [this] {
            ++streaming_probes;
            return streaming_here;
        };
        o.tts_platform.cuda_available = [this] { return cuda; };
        o.tts_platform.cuda_bf16_supported = [this] { return bf16; };
        o.tts_platform.mps_available = [this] { return mps; };
        o.tts_platform.tts_backend = [this] { return backend; };
        // The attempt is noted before the failure is raised, so a load that fails still appears in
        // loads. A successful one returns the same fake each time, which lets a test set it up
        // beforehand.
        o.tts_loader.load_streaming = [this](const std::string& path) -> std::shared_ptr<StreamingTtsEngine> {
            loads.push_back("streaming " + path);
            if (streaming_fails) throw std::runtime_error("Gewichte fehlen");
            return streaming;
        };
        o.tts_loader.load_orpheus = [this](const std::string& path, const std::string& snac, const std::string& device,
                                           const std::string& dtype) -> std::shared_ptr<OrpheusTtsEngine> {
            loads.push_back("orpheus " + path + " " + fs::path(snac).filename().string() + " " + device + " " + dtype);
            // The fake reports the device the manager chose for it, so the route that streaming
            // synthesis takes follows from the platform flags, as with a loaded engine.
            orpheus->device_name = device;
            return orpheus;
        };
        // Notes device, data type and attention setting, with "none" for an attention setting that
        // was not given. The device the fake itself reports is left alone; use_sentence_model sets
        // that.
        o.tts_loader.load_sentence_qwen = [this](const std::string& path,
                                                 const SentenceQwenLoadOptions& opt) -> std::shared_ptr<SentenceQwenEngine> {
            loads.push_back("sentence " + path + " " + opt.device_map + " " + opt.dtype + " " +
                            opt.attn_implementation.value_or("none"));
            return sentence;
        };
        return o;
    }

    // Replaces the whole configuration without loading, so the engine held so far can differ from
    // the configured model until the next load. The speed comes from the fixture member, which has
    // to be set before this call. An empty folder adds no override.
    void use_model(const std::string& model, const fs::path& folder, const std::string& speaker = "de_female_1") {
        auto c = std::make_shared<VoiceBotConfigModel>();
        c->ttsModel = model;
        if (!folder.empty()) c->ttsModelPaths[model] = folder.string();
        c->ttsSpeaker = speaker;
        c->ttsSpeed = speed;
        manager->replace_config(c);
    }
    // load_tts_model throws unless the caller holds the TTS lock. The hold ends with this
    // function, also when the load throws, so a test can go on after a failed load.
    void load() {
        auto hold = manager->hold_tts();
        manager->load_tts_model();
    }
    // The log lines without their time stamp.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        // "] [VoiceBot] " is 13 characters long; what follows is the bare message.
        for (const std::string& l : manager->logs()) out.push_back(l.substr(l.find("] [VoiceBot] ") + 13));
        return out;
    }
    bool logged(const std::string& text) const {
        const auto all = lines();
        return std::find(all.begin(), all.end(), text) != all.end();
    }
    // Turns the streaming engine off, so a Qwen model loads as the sentence engine, and sets the
    // device that engine reports. The streaming flag stays off for the rest of the test unless it
    // is set again.
    void use_sentence_model(std::optional<std::string> device) {
        streaming_here = false;
        sentence->device = std::move(device);
        load();
    }

    double now = 100.0;
    int streaming_probes = 0;
    // By default the streaming engine is available and there is no GPU, so a sentence or Orpheus
    // load ends up on "cpu" with float32.
    bool streaming_here = true, streaming_fails = false, cuda = false, bf16 = false, mps = false;
    double speed = 1.0;
    std::optional<std::string> backend;
    std::vector<std::string> loads;
    std::shared_ptr<FakeStreamingEngine> streaming = std::make_shared<FakeStreamingEngine>();
    std::shared_ptr<FakeOrpheusEngine> orpheus = std::make_shared<FakeOrpheusEngine>();
    std::shared_ptr<FakeSentenceQwen> sentence = std::make_shared<FakeSentenceQwen>();
    // Built before SetUp runs, which works because options() just stores callbacks and home() is
    // read when they are called. Being the last member it is also destroyed first, while the fakes
    // and flags its callbacks use still exist.
    std::unique_ptr<VoiceBotManager> manager = std::make_unique<VoiceBotManager>(options());
};

// --- loading ---

TEST_F(TtsEngineSlot, StreamingEngineLoadsUnlessTheVariableAsksForTheSentenceModel) {
    struct Row {
        std::optional<std::string> value;
        bool streaming;
    };
    // Blanks and case are ignored, but the whole word must match: " TORCH " picks the sentence
    // engine and "torch2" does not. Unset, empty and unknown values leave the streaming engine in
    // place.
    const Row rows[] = {{std::nullopt, true}, {"mlx", true}, {"auto", true}, {"", true},
                        {" TORCH ", false},   {"torch", false}, {"torch2", true}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.value.value_or("(unset)"));
        backend = r.value;
        // The manager is reused for all rows, so the record of the previous load has to be cleared
        // for the exact comparison.
        loads.clear();
        load();
        EXPECT_EQ(manager->mlx_active(), r.streaming);
        EXPECT_FALSE(manager->orpheus_active());
        const std::string folder = (home() / "qwen").string();
        EXPECT_EQ(loads, std::vector<std::string>{r.streaming ? "streaming " + folder
                                                              : "sentence " + folder + " cpu float32 none"});
    }
    // One question per row: the platform is asked even in the two rows where the variable then
    // picks the sentence engine.
    EXPECT_EQ(streaming_probes, 7);
}

TEST_F(TtsEngineSlot, LoadLogsItsLines) {
    load();
    EXPECT_EQ(lines(), (std::vector<std::string>{"[DEBUG] TTS-Modellordner: " + (home() / "qwen").string(),
                                                 "[DEBUG] TTS läuft über die Streaming-Engine (geladen in 0.2 s)."}));
    // A new manager starts with an empty log, so the second comparison can again name the complete
    // list of lines.
    manager = std::make_unique<VoiceBotManager>(options());
    use_model(kQwen, home() / "qwen");
    backend = " TORCH ";
    load();
    EXPECT_EQ(lines(), (std::vector<std::string>{"[DEBUG] TTS-Modellordner: " + (home() / "qwen").string(),
                                                 "WARNUNG: Keine GPU gefunden. Satz-Engine nutzt CPU."}))
        << "no streaming line";
}

// The warm-up's figures are logged, one line per number of replies at once
// (the one-reply line as it always was), and decide how each further reply
// goes beside those running: streamed up to 0.9, sentence by sentence up to
// 1.0 where none of them streams, else it waits; between and beyond the measured numbers the figure
// follows the line through the nearest two.
TEST_F(TtsEngineSlot, WarmUpFiguresAreLoggedAndDecideHowRepliesGo) {
    using P = ReplyPath;
    // One warm-up result with the log lines it must give after the two lines of the load itself,
    // and the path of each reply when they arrive one after another and none has ended.
    struct Row {
        std::vector<ThroughputPoint> warmup;
        std::vector<std::string> lines;
        std::vector<P> paths;  // of the 1st, 2nd, ... reply at once
    };
    // A first reply never waits: at 1.50 it goes by sentences although that is past 1.0. With the
    // figures 0.95, 0.98 and 1.30 for 1, 2 and 4 replies, the third lies halfway between 0.98 and
    // 1.30, at 1.14, and waits. A single figure says nothing about further replies, so they wait
    // as well.
    const Row rows[] = {
        {{}, {}, {P::stream, P::stream, P::stream}},
        {{{1, 0.5}}, {"TTS-Echtzeitfaktor: 0.50 (Streaming möglich)"}, {P::stream, P::wait, P::wait}},
        {{{1, 1.5}}, {"TTS-Echtzeitfaktor: 1.50; Antworten werden satzweise vorbereitet."}, {P::sentences, P::wait}},
        {{{1, 0.9}, {2, 0.95}, {4, 1.3}},
         {"TTS-Echtzeitfaktor: 0.90 (Streaming möglich)",
          "TTS-Echtzeitfaktor bei 2 Antworten zugleich: 0.95; die 2. Antwort wartet, bis eine der anderen erzeugt ist.",
          "TTS-Echtzeitfaktor bei 4 Antworten zugleich: 1.30; die 4. Antwort wartet, bis eine der anderen erzeugt ist."},
         {P::stream, P::wait, P::wait, P::wait}},
        // Replies that cannot stream even alone go by sentences beside each
        // other as long as that keeps up.
        {{{1, 0.95}, {2, 0.98}, {4, 1.3}},
         {"TTS-Echtzeitfaktor: 0.95; Antworten werden satzweise vorbereitet.",
          "TTS-Echtzeitfaktor bei 2 Antworten zugleich: 0.98; diese Antworten werden satzweise vorbereitet.",
          "TTS-Echtzeitfaktor bei 4 Antworten zugleich: 1.30; die 4. Antwort wartet, bis eine der anderen erzeugt ist."},
         {P::sentences, P::sentences, P::wait}},
        {{{1, 0.4}, {2, 0.6}, {4, 0.85}},
         {"TTS-Echtzeitfaktor: 0.40 (Streaming möglich)", "TTS-Echtzeitfaktor bei 2 Antworten zugleich: 0.60 (Streaming möglich)",
          "TTS-Echtzeitfaktor bei 4 Antworten zugleich: 0.85 (Streaming möglich)"},
         // 3 on the line 0.725; 5 and 6 beyond: 0.975, 1.1, too slow to
         // join the four that stream even by sentences.
         {P::stream, P::stream, P::stream, P::stream, P::wait, P::wait}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.lines.empty() ? "(nothing measured)" : r.lines.front());
        manager = std::make_unique<VoiceBotManager>(options());
        use_model(kQwen, home() / "qwen");
        // Set before the load, which is when the figures are read and logged. Nothing measured is
        // a null pointer here, not a throughput without points, and every reply then streams.
        streaming->speed = r.warmup.empty() ? nullptr : std::make_shared<MeasuredThroughput>(r.warmup);
        load();
        EXPECT_TRUE(manager->mlx_active());
        const auto all = lines();
        // The folder line and the streaming line come first, then one line per measured point.
        ASSERT_EQ(all.size(), 2u + r.lines.size());
        EXPECT_EQ(std::vector<std::string>(all.begin() + 2, all.end()), r.lines);
        const std::shared_ptr<const StreamThroughput> speed = manager->stream_throughput();
        // Hides the fixture's engine of the same name from here to the end of the loop body, as
        // speed above hides the fixture's speed.
        bool streaming = false;  // among the replies before
        for (std::size_t running = 0; running < r.paths.size(); ++running) {
            // running counts the replies already there, so the value 0 asks about the first reply
            // and 1 about the second.
            const ReplyPath path = plan_reply(speed.get(), static_cast<int>(running), streaming).path;
            EXPECT_EQ(path, r.paths[running]) << running << " running";
            // Once one reply streams this stays true. It is what makes a fifth reply at 0.975 wait
            // beside streaming ones, while a second reply at 0.98 may go by sentences where none
            // streams.
            streaming = streaming || path == ReplyPath::stream;
        }
    }
}

TEST_F(TtsEngineSlot, FailingStreamingLoadFallsBackWithOneLine) {
    streaming_fails = true;
    load();
    EXPECT_FALSE(manager->mlx_active());
    // The failed streaming load is not passed on to the caller: load() returns normally and the
    // slot holds the sentence engine.
    EXPECT_TRUE(std::holds_alternative<std::shared_ptr<SentenceQwenEngine>>(manager->tts_engine()));
    const auto all = lines();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[1], "Streaming-Engine konnte nicht geladen werden, nutze die Satz-Engine: Gewichte fehlen");
    EXPECT_EQ(all[2], "WARNUNG: Keine GPU gefunden. Satz-Engine nutzt CPU.");
}

TEST_F(TtsEngineSlot, DeviceTableForBothEngines) {
    // The platform flags, then what each loader must be given, then part of the device line and
    // whether that line carries the "[DEBUG] " mark.
    struct Row {
        bool cuda, bf16, mps;
        std::string sentence, orpheus, line;
        bool detail;
    };
    // CUDA wins over MPS when both are there. Without bfloat16 on CUDA the two engines differ:
    // float32 for the sentence engine, float16 for Orpheus. The sdpa attention setting is given on
    // CUDA and is absent in the MPS and CPU rows.
    const Row rows[] = {
        {true, true, true, "cuda:0 bfloat16 sdpa", "cuda:0 bfloat16", "NVIDIA CUDA GPU", true},
        {true, false, false, "cuda:0 float32 sdpa", "cuda:0 float16", "NVIDIA CUDA GPU", true},
        {false, true, true, "mps float32 none", "mps bfloat16", "Apple Metal (MPS) GPU", true},
        {false, false, false, "cpu float32 none", "cpu float32", "WARNUNG: Keine GPU gefunden.", false},
    };
    // Without this the Qwen load would take the streaming engine, which is not given a device by
    // the loader.
    streaming_here = false;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.sentence);
        cuda = r.cuda, bf16 = r.bf16, mps = r.mps;
        loads.clear();
        use_model(kQwen, home() / "qwen");
        load();
        use_model(kOrpheus, home() / "orpheus");
        load();
        EXPECT_TRUE(manager->orpheus_active());
        ASSERT_EQ(loads.size(), 2u);
        EXPECT_EQ(loads[0], "sentence " + (home() / "qwen").string() + " " + r.sentence);
        EXPECT_EQ(loads[1], "orpheus " + (home() / "orpheus").string() + " " + kSnacCommit + " " + r.orpheus);
        const auto all = lines();
        // The Orpheus load came last, so the last line of the log is its device line. GPU lines
        // are detail lines with the "[DEBUG] " mark; the CPU line is a plain warning.
        const std::string& device_line = all[all.size() - 1];
        EXPECT_NE(device_line.find(r.line), std::string::npos) << device_line;
        EXPECT_EQ(device_line.starts_with("[DEBUG] "), r.detail) << device_line;
    }
    EXPECT_TRUE(logged("WARNUNG: Keine GPU gefunden. Orpheus-TTS läuft auf der CPU (sehr langsam)."));
}

TEST_F(TtsEngineSlot, OrpheusModelNeverAsksForTheStreamingEngine) {
    // streaming_here is still true, so the count of zero shows that the model decides before the
    // platform is asked at all.
    use_model(kOrpheus, home() / "orpheus");
    load();
    EXPECT_TRUE(manager->orpheus_active());
    EXPECT_EQ(streaming_probes, 0);
}

TEST_F(TtsEngineSlot, FailedChecksKeepOrDropTheEngine) {
    load();
    ASSERT_TRUE(manager->mlx_active());
    // Not offered and no folder: the engine held so far stays.
    use_model("someone/else", {});
    EXPECT_EQ(error_of([&] { load(); }), "Kein unterstuetztes TTS-Modell.");
    EXPECT_TRUE(manager->mlx_active());
    // A folder that is incomplete: the engine is gone.
    fs::create_directories(home() / "empty");
    use_model(kQwen, home() / "empty");
    EXPECT_EQ(error_of([&] { load(); }),
              "TTS-Modellordner fehlt oder ist unvollstaendig: " + (home() / "empty").string());
    // An empty slot is the monostate alternative of the engine variant, and later calls report it
    // as "Kein TTS-Modell geladen.".
    EXPECT_TRUE(std::holds_alternative<std::monostate>(manager->tts_engine()));
    EXPECT_EQ(error_of([&] { manager->get_tts_speaker(); }), "Kein TTS-Modell geladen.");
    // A folder named as the model itself loads as a Qwen model.
    use_model((home() / "qwen").string(), {});
    load();
    EXPECT_TRUE(manager->mlx_active());
}

TEST_F(TtsEngineSlot, LoadAndHandOverNeedTheLock) {
    // Nobody holds the lock at this point, so each of the three calls must refuse with a
    // logic_error instead of touching the slot.
    EXPECT_THROW(manager->load_tts_model(), std::logic_error);
    EXPECT_THROW(manager->reset_tts_generation_context(), std::logic_error);
    EXPECT_THROW(manager->take_tts_engine(), std::logic_error);
    load();
    VoiceBotManager other(options());
    {
        // A hand-over needs both locks at once: take checks the lock of the manager that gives,
        // put the lock of the one that receives. Taking empties the giver's slot, so the engine is
        // in one manager at a time.
        auto hold = manager->hold_tts();
        auto hold_other = other.hold_tts();
        other.put_tts_engine(manager->take_tts_engine());
    }
    EXPECT_FALSE(manager->mlx_active());
    EXPECT_TRUE(other.mlx_active());
}

// --- the lock ---

TEST_F(TtsEngineSlot, ReentryFromTheSameThreadThrowsAtOnce) {
    load();
    // A cancellation test that synthesises again would wait on itself.
    const auto again = [&] {
        manager->synthesize_audio("noch einmal");
        return false;
    };
    EXPECT_THROW(manager->synthesize_waveform("Hallo", std::nullopt, std::nullopt, again), std::logic_error);
    // The lock is free again afterwards, and another thread simply waits.
    std::string other_thread;
    {
        auto hold = manager->hold_tts();
        std::thread t([&] { other_thread = error_of([&] { manager->synthesize_audio("warte"); }); });
        // Gives the second thread time to reach the lock. Its result must still be empty, since it
        // can neither finish nor fail while the lock is held here.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(other_thread.empty());
        // Must come before the join, or this thread would wait for the other while the other waits
        // for the lock.
        hold.unlock();
        t.join();
    }
    EXPECT_EQ(other_thread, "(no error)");
}

// --- voices ---

TEST_F(TtsEngineSlot, VoiceCheck) {
    // Nothing has been loaded yet, so there is no list of voices to check against.
    EXPECT_EQ(error_of([&] { manager->get_tts_speaker(); }), "Kein TTS-Modell geladen.");
    load();
    struct Row {
        std::optional<std::string> name;
        std::string result;
    };
    // result holds either the voice or the error text. Names are trimmed and lowercased, and the
    // old ids map to voices: de_female_1 to serena, de_male_1 to ryan. An empty name is refused
    // and does not count as "none given".
    const Row rows[] = {
        {std::nullopt, "serena"},  // the configured legacy id
        {"  RYAN ", "ryan"},
        {"de_male_1", "ryan"},
        {"uncle_fu", "Ungültige TTS-Stimme 'uncle_fu'. CustomVoice-Stimmen: ['serena', 'ryan', 'vivian']"},
        {"", "Ungültige TTS-Stimme ''. CustomVoice-Stimmen: ['serena', 'ryan', 'vivian']"},
    };
    for (const Row& r : rows) {
        std::string got;
        const std::string err = error_of([&] { got = manager->get_tts_speaker(r.name); });
        EXPECT_EQ(err == "(no error)" ? got : err, r.result) << r.name.value_or("(none)");
    }
    // The list is read from the engine at each check, so a voice that passed before fails once the
    // engine offers none.
    streaming->speakers.clear();
    EXPECT_EQ(error_of([&] { manager->get_tts_speaker("serena"); }),
              "Ungültige TTS-Stimme 'serena'. CustomVoice-Stimmen: []");
    // Orpheus: every name is its one voice.
    use_model(kOrpheus, home() / "orpheus", "irgendwer");
    load();
    EXPECT_EQ(manager->get_tts_speaker(), "jana");
    EXPECT_EQ(manager->get_tts_speaker("serena"), "jana");
    // ...unless the configuration no longer names the loaded model.
    use_model(kQwen, home() / "qwen", "serena");
    EXPECT_EQ(error_of([&] { manager->get_tts_speaker(); }), "Ungültige TTS-Stimme 'serena'. CustomVoice-Stimmen: ['jana']");
}

TEST_F(TtsEngineSlot, LanguageFollowsTheCodeOrTheConfiguration) {
    // No engine is needed for this. No code and an empty code both mean the configured language,
    // case is ignored, and a code with a region such as "de-DE" is not shortened to "de" but gives
    // "Auto".
    EXPECT_EQ(manager->tts_language(), "German");
    EXPECT_EQ(manager->tts_language(""), "German");
    EXPECT_EQ(manager->tts_language("EN"), "English");
    EXPECT_EQ(manager->tts_language("de-DE"), "Auto");
}

// --- whole-text synthesis ---

TEST_F(TtsEngineSlot, SentenceModelCancelledBeforeItStarts) {
    use_sentence_model("cpu");
    // Answers yes to the first question, which is asked before the hook is set. The two resets
    // frame the attempt even so.
    const auto yes = [] { return true; };
    EXPECT_THROW(manager->synthesize_waveform("Hallo", std::nullopt, std::nullopt, yes), tts::shaping::AudioStreamCancelled);
    EXPECT_EQ(sentence->events, (std::vector<std::string>{"reset", "reset"})) << "no hook, no generation";
    EXPECT_EQ(sentence->hooks_alive, 0);
}

TEST_F(TtsEngineSlot, SentenceModelCancelledDuringGenerationRemovesItsHook) {
    use_sentence_model("cpu");
    int asked = 0;
    // The third question falls on the second generation step, so the events show two steps and no
    // third. The hook is taken off before the closing reset.
    const auto at_second_step = [&] { return ++asked == 3; };  // early check, step 1, step 2
    EXPECT_THROW(manager->synthesize_waveform("Hallo", std::nullopt, std::nullopt, at_second_step),
                 tts::shaping::AudioStreamCancelled);
    EXPECT_EQ(sentence->events,
              (std::vector<std::string>{"reset", "hook+", "generate", "step", "step", "hook-", "reset"}));
    EXPECT_EQ(sentence->hooks_alive, 0);
}

TEST_F(TtsEngineSlot, SentenceModelArgumentsAndResult) {
    use_sentence_model("cpu");
    // The engine reports its rate as a floating-point number; the manager hands it on as the
    // integer 24000.
    sentence->result.sample_rate = 24000.0;
    // The empty function means that nothing can cancel, so no hook is set. The 12345 must arrive
    // as the token limit, and the final false must switch off sampling for the talker and the
    // subtalker alike.
    const SynthesizedAudio a = manager->synthesize_waveform("Hallo", "ryan", "en", {}, 12345, false);
    EXPECT_EQ(a.sample_rate, 24000);
    EXPECT_EQ(sentence->events, (std::vector<std::string>{"generate", "step", "step", "step"})) << "no reset, no hook";
    ASSERT_TRUE(sentence->request);
    EXPECT_EQ(sentence->request->speaker, "ryan");
    EXPECT_EQ(sentence->request->language, "English");
    EXPECT_EQ(sentence->request->instruct, tts_instruction("English"));
    EXPECT_FALSE(sentence->request->do_sample);
    EXPECT_FALSE(sentence->request->subtalker_dosample);
    EXPECT_EQ(sentence->request->max_new_tokens, 12345);
    // With the defaults sampling is on, and the token limit stays unset rather than being filled
    // with some number.
    manager->synthesize_waveform("Hallo");
    EXPECT_TRUE(sentence->request->do_sample);
    EXPECT_FALSE(sentence->request->max_new_tokens) << "none is not passed";

    // Makes the engine return two waveforms for one text. This is found after generation, inside
    // the guarded block, so both resets still happen.
    sentence->result.waveforms.push_back(testing::mono({0.1f}));
    sentence->events.clear();
    EXPECT_EQ(error_of([&] { manager->synthesize_waveform("Hallo"); }), "TTS muss genau eine Audiowellenform liefern.");
    EXPECT_EQ(sentence->count("reset"), 2);
    // A failing voice check comes before the guarded block: no reset.
    sentence->events.clear();
    EXPECT_THROW(manager->synthesize_waveform("Hallo", "nobody"), std::invalid_argument);
    EXPECT_TRUE(sentence->events.empty());
}

TEST_F(TtsEngineSlot, SentenceModelErrorStillResetsAndUnhooks) {
    use_sentence_model("cpu");
    // Thrown from inside generate, before any step. The cancellation test answers false, but its
    // mere presence is enough for the hook to be set, so the hook's removal can be checked.
    sentence->during = [] { throw std::runtime_error("Speicher voll"); };
    EXPECT_EQ(error_of([&] { manager->synthesize_waveform("Hallo", std::nullopt, std::nullopt, [] { return false; }); }),
              "Speicher voll");
    EXPECT_EQ(sentence->events, (std::vector<std::string>{"reset", "hook+", "generate", "hook-", "reset"}));
}

TEST_F(TtsEngineSlot, StreamingAndOrpheusWholeText) {
    load();
    // The voice comes from the configuration and the language from the code "fr"; the final false
    // reaches the streaming engine as greedy.
    manager->synthesize_waveform("Hallo", std::nullopt, "fr", {}, 99, false);
    ASSERT_EQ(streaming->calls.size(), 1u);
    EXPECT_EQ(streaming->calls[0].speaker, "serena");
    EXPECT_EQ(streaming->calls[0].language, "French");
    EXPECT_EQ(streaming->calls[0].instruct, tts_instruction("French"));
    EXPECT_TRUE(streaming->calls[0].greedy);

    use_model(kOrpheus, home() / "orpheus");
    load();
    EXPECT_EQ(manager->synthesize_waveform("Hallo").sample_rate, 24000);
    // The engine no longer offers "jana", the voice every Orpheus request resolves to, so the
    // check fails before synthesis.
    orpheus->speakers = {"tom"};
    EXPECT_EQ(error_of([&] { manager->synthesize_waveform("Hallo"); }),
              "Ungültige TTS-Stimme 'jana'. CustomVoice-Stimmen: ['tom']") << "checked though never used";
}

TEST_F(TtsEngineSlot, OrpheusCancellationNestsTheEngineSignal) {
    use_model(kOrpheus, home() / "orpheus");
    load();
    try {
        manager->synthesize_waveform("Hallo", std::nullopt, std::nullopt, [] { return true; });
        FAIL() << "not cancelled";
    } catch (const tts::shaping::AudioStreamCancelled& e) {
        // The manager throws its own cancellation type with the engine's signal nested inside, so
        // callers can catch one type for every engine. The cast finds the nested part, and
        // rethrowing it shows the original type.
        const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
        ASSERT_NE(nested, nullptr);
        EXPECT_THROW(nested->rethrow_nested(), OrpheusCancelled);
    }
}

TEST_F(TtsEngineSlot, WholeTextAudioUsesTheConfiguredOrGivenSpeed) {
    // Has to precede use_model, which copies it into the configuration.
    speed = 1.4;
    use_model(kQwen, home() / "qwen");
    load();
    const std::vector<float> samples = testing::tone(24000);
    streaming->audio = {testing::mono(samples), 24000};
    // Built with the same stretcher and converter that the manager is expected to use, so the
    // comparison checks which speed and rates are applied, not how the audio sounds.
    const auto expect = [&](double factor) {
        return pcm16_audio(tts::shaping::stretch_audio(samples, 24000, factor), 24000, 8000);
    };
    EXPECT_EQ(manager->synthesize_audio("Hallo"), expect(1.4));
    // The speed given in the call wins over the configured 1.4.
    EXPECT_EQ(manager->synthesize_audio("Hallo", std::nullopt, std::nullopt, 0.7), expect(0.7));
    // At speed 1.0 the result must equal the untouched samples converted to 16000, so the
    // stretcher may not alter anything.
    EXPECT_EQ(manager->synthesize_audio("Hallo", std::nullopt, std::nullopt, 1.0, 16000),
              pcm16_audio(std::span<const float>(samples), 24000, 16000));
}

TEST_F(TtsEngineSlot, ResetTouchesOnlyTheSentenceModel) {
    use_sentence_model("cpu");
    {
        auto hold = manager->hold_tts();
        manager->reset_tts_generation_context();
    }
    EXPECT_EQ(sentence->events, std::vector<std::string>{"reset"});
    // The streaming engine takes the slot again; resetting it is allowed and simply does nothing
    // that could throw.
    streaming_here = true;
    load();
    // Taken after load(), which takes and gives back the lock on its own.
    auto hold = manager->hold_tts();
    EXPECT_NO_THROW(manager->reset_tts_generation_context());
}

// --- streaming synthesis ---

struct Emitted {
    // One entry per emit, so the tests can check how the audio was divided and not just its bytes.
    std::vector<std::string> chunks;
    // The returned function keeps a pointer to this object, so the object has to stay in place
    // until the synthesis has returned.
    tts::shaping::PcmSink sink() {
        return [this](const tts::shaping::PcmBytes& b) { chunks.push_back(b); };
    }
};

TEST_F(TtsEngineSlot, NoEngineFailsFirst) {
    Emitted out;
    EXPECT_EQ(error_of([&] { manager->stream_synthesize_audio(std::string("Hallo"), out.sink(), {}); }),
              "Kein TTS-Modell geladen.");
    EXPECT_TRUE(out.chunks.empty());
    // The lock was given back.
    EXPECT_NO_THROW(manager->hold_tts());
}

TEST_F(TtsEngineSlot, StreamingEngineStreamsTextAndFeeds) {
    // The configured speed is passed to the streaming engine, which applies it itself, unlike the
    // routes where the manager stretches the audio.
    speed = 1.2;
    use_model(kQwen, home() / "qwen");
    load();
    Emitted out;
    manager->stream_synthesize_audio(std::string("Hallo"), out.sink(), [] { return false; }, 16000);
    // Index 1 of the engine variant is the streaming engine. A null feed would show that something
    // else is in the slot.
    auto feed = manager->tts_engine().index() == 1 ? streaming->new_feed() : nullptr;
    manager->stream_synthesize_audio(feed, out.sink(), [] { return false; });
    EXPECT_EQ(out.chunks, (std::vector<std::string>{"ab", "cd", "ab", "cd"}));
    ASSERT_EQ(streaming->calls.size(), 2u);
    EXPECT_EQ(streaming->calls[0].text, "Hallo");
    EXPECT_EQ(streaming->calls[0].speaker, "serena");
    EXPECT_EQ(streaming->calls[0].language, "German");
    EXPECT_EQ(streaming->calls[0].instruct, tts_instruction("German"));
    EXPECT_DOUBLE_EQ(streaming->calls[0].speed, 1.2);
    // The first call names 16000 and gets it; the second names no rate and gets 8000.
    EXPECT_EQ(streaming->calls[0].target_rate, 16000);
    EXPECT_TRUE(streaming->calls[1].feed);
    EXPECT_EQ(streaming->calls[1].target_rate, 8000);
}

TEST_F(TtsEngineSlot, FeedIsRefusedByTheOtherEngines) {
    const auto feed = streaming->new_feed();
    for (const bool orpheus_model : {true, false}) {
        if (orpheus_model) {
            use_model(kOrpheus, home() / "orpheus");
            load();
        } else {
            use_model(kQwen, home() / "qwen");
            // Off the CPU this engine could stream its audio, but it cannot take text piece by
            // piece, so a feed is refused all the same.
            use_sentence_model("cuda");
        }
        Emitted out;
        EXPECT_EQ(error_of([&] { manager->stream_synthesize_audio(feed, out.sink(), {}); }),
                  "Text-Streaming wird nur von der Streaming-Engine unterstützt.");
        EXPECT_TRUE(out.chunks.empty());
    }
    // Neither engine was called, and the sentence engine was not even reset: the refusal comes
    // before any work.
    EXPECT_TRUE(orpheus->calls.empty());
    EXPECT_TRUE(sentence->events.empty());
}

TEST_F(TtsEngineSlot, OrpheusOnCudaStreamsBlocksThenTheTwoTails) {
    speed = 1.3;
    // Makes the loader pick "cuda:0", the device on which Orpheus audio is passed on block by
    // block instead of being collected first.
    cuda = true;
    use_model(kOrpheus, home() / "orpheus");
    load();
    ASSERT_EQ(orpheus->device(), "cuda:0");
    // What one stretcher and one resampler make of the same blocks.
    std::vector<std::string> expected;
    {
        // Built with the same speed and rates as the call below. The shaper keeps state between
        // blocks, so shaping each block on its own would give other bytes than one shaper fed in
        // order.
        tts::shaping::LineAudioShaper shaper(24000, 1.3, 8000, [&](const tts::shaping::PcmBytes& b) { expected.push_back(b); });
        for (const auto& b : orpheus->blocks) shaper.push(b);
        // finish must add exactly two chunks. Without this check the comparison below could pass
        // although one of the tails never appeared.
        const std::size_t before_tails = expected.size();
        shaper.finish();
        ASSERT_EQ(expected.size(), before_tails + 2) << "stretcher tail, then resampler tail";
    }
    Emitted out;
    manager->stream_synthesize_audio(std::string("Hallo"), out.sink(), [] { return false; });
    EXPECT_EQ(out.chunks, expected);
    // That line belongs to the route that collects the whole sentence, so its absence shows that
    // the streaming route was taken.
    EXPECT_FALSE(logged("[DEBUG] Orpheus-TTS ohne CUDA: Puffere diesen Satz vor der Wiedergabe, um Audio-Unterläufe zu vermeiden."));
}

TEST_F(TtsEngineSlot, OrpheusOnCudaCancelledEmitsNoTail) {
    speed = 1.3;
    cuda = true;
    use_model(kOrpheus, home() / "orpheus");
    load();
    Emitted out;
    int asked = 0;
    // The engine asks before every block and push asks again: cancel at the
    // third question, inside the second block's push.
    const auto cancel = [&] { return ++asked >= 4; };
    try {
        manager->stream_synthesize_audio(std::string("Hallo"), out.sink(), cancel);
        FAIL() << "not cancelled";
    } catch (const tts::shaping::AudioStreamCancelled& e) {
        const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
        ASSERT_NE(nested, nullptr);
        EXPECT_THROW(nested->rethrow_nested(), OrpheusCancelled);
    }
    std::vector<std::string> first_block;
    // A new shaper that gets the first block and no finish, so the expected output holds neither
    // the second block nor a tail.
    tts::shaping::LineAudioShaper shaper(24000, 1.3, 8000, [&](const tts::shaping::PcmBytes& b) { first_block.push_back(b); });
    shaper.push(orpheus->blocks[0]);
    EXPECT_EQ(out.chunks, first_block) << "the first block only, no tails";
}

TEST_F(TtsEngineSlot, WholeSentenceRoutesEmitOnce) {
    // The model to load, the device its engine reports, and the log line that announces the
    // buffering.
    struct Row {
        bool orpheus_model;
        std::optional<std::string> device;
        std::string line;
    };
    const std::string cpu_line = "[DEBUG] CPU-TTS: Puffere diesen Satz vor der Wiedergabe, um Audio-Unterläufe zu vermeiden.";
    const std::string orpheus_line =
        "[DEBUG] Orpheus-TTS ohne CUDA: Puffere diesen Satz vor der Wiedergabe, um Audio-Unterläufe zu vermeiden.";
    const Row rows[] = {{true, "mps", orpheus_line}, {true, "cpu", orpheus_line}, {false, "cpu", cpu_line}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.device.value_or("none"));
        // Starts each row with an empty log, so the line found at the end cannot come from an
        // earlier row.
        manager = std::make_unique<VoiceBotManager>(options());
        if (r.orpheus_model) {
            // Also switches MPS off again for the CPU row, since the flag lives in the fixture and
            // outlasts a row.
            mps = *r.device == "mps";
            use_model(kOrpheus, home() / "orpheus");
            load();
        } else {
            use_model(kQwen, home() / "qwen");
            use_sentence_model(r.device);
        }
        Emitted out;
        // The emit runs without the lock: it may synthesise.
        manager->stream_synthesize_audio(std::string("Hallo"), [&](const tts::shaping::PcmBytes& b) {
            out.chunks.push_back(b);
            manager->synthesize_audio("im emit");
        }, [] { return false; });
        ASSERT_EQ(out.chunks.size(), 1u);
        // The single chunk must be the same audio that whole-text synthesis returns with the
        // configured speed and the default rate.
        EXPECT_EQ(out.chunks[0], manager->synthesize_audio("Hallo"));
        EXPECT_TRUE(logged(r.line));
    }
}

TEST_F(TtsEngineSlot, CancelAfterWholeSentenceSynthesisEmitsNothing) {
    use_sentence_model("cpu");
    Emitted out;
    bool synthesised = false;
    // Runs inside generate and turns the cancellation test true from then on, so the question
    // asked before generation is still answered with no.
    sentence->during = [&] { synthesised = true; };
    // Without steps the hook asks nothing during generation. The next question therefore comes
    // after the audio exists, and the call then returns quietly with no chunk instead of throwing.
    sentence->talker_steps = 0;
    manager->stream_synthesize_audio(std::string("Hallo"), out.sink(), [&] { return synthesised; });
    EXPECT_TRUE(out.chunks.empty());
}

TEST_F(TtsEngineSlot, SentenceModelOffTheCpuStreamsIncrementallyBetweenResets) {
    FakeCustomVoice decoder;
    // The streaming decoder drives this model directly, so the events below hold the two resets
    // and no "generate".
    sentence->decoder_model = &decoder;
    // Two devices and an engine that reports none: an unknown device is treated like a GPU, and
    // only "cpu" leads to buffering.
    for (const std::optional<std::string>& device : {std::optional<std::string>("cuda"), std::optional<std::string>("mps"),
                                                     std::optional<std::string>()}) {
        SCOPED_TRACE(device.value_or("none"));
        sentence->events.clear();
        use_sentence_model(device);
        Emitted out;
        manager->stream_synthesize_audio(std::string("Hallo"), out.sink(), [] { return false; });
        EXPECT_FALSE(out.chunks.empty());
        EXPECT_EQ(sentence->events, (std::vector<std::string>{"reset", "reset"}));
    }
    // A failing stream still resets twice.
    decoder.during = [] { throw std::runtime_error("Decoder kaputt"); };
    sentence->events.clear();
    Emitted out;
    EXPECT_EQ(error_of([&] { manager->stream_synthesize_audio(std::string("Hallo"), out.sink(), {}); }), "Decoder kaputt");
    EXPECT_EQ(sentence->events, (std::vector<std::string>{"reset", "reset"}));
    // So does a model the decoder cannot stream.
    sentence->decoder_model = nullptr;
    sentence->events.clear();
    EXPECT_EQ(error_of([&] { manager->stream_synthesize_audio(std::string("Hallo"), out.sink(), {}); }),
              "Audio-Streaming benoetigt ein Qwen3-TTS-12Hz-CustomVoice-Modell.");
    EXPECT_EQ(sentence->events, (std::vector<std::string>{"reset", "reset"}));
}

TEST_F(TtsEngineSlot, SynthesisingEmitOrCancelFails) {
    load();
    // Serves as the body of the emit in the first call and as the cancellation test in the second.
    // The streaming engine calls both in the middle of its work, so a synthesis from there has to
    // throw.
    const auto nested = [&] {
        manager->synthesize_audio("verschachtelt");
        return false;
    };
    EXPECT_THROW(manager->stream_synthesize_audio(std::string("Hallo"), [&](const tts::shaping::PcmBytes&) { nested(); },
                                                  [] { return false; }),
                 std::logic_error);
    EXPECT_THROW(manager->stream_synthesize_audio(std::string("Hallo"), [](const tts::shaping::PcmBytes&) {}, nested),
                 std::logic_error);
    EXPECT_NO_THROW(manager->synthesize_audio("danach")) << "the lock was given back";
}

// Concurrent calls' replies on the streaming engine: the second stream runs
// while the first is still inside the engine, and a hand-over of the engine
// (which a load does alike) waits until both have ended.
TEST(StreamingUses, StreamsRunAtOnceAndAHandOverWaitsForThem) {
    // An engine whose stream stops at a gate until the test opens it, so the test decides how long
    // the replies stay inside. m guards inside, open and ended_after_take.
    struct GatedEngine : FakeStreamingEngine {
        std::mutex m;
        std::condition_variable cv;
        int inside = 0;
        bool open = false;
        // Points to the test's flag and is read by each stream, so it must be set before the
        // engine is used.
        std::atomic<bool>* taken = nullptr;
        int ended_after_take = 0;
        void stream(const TtsText&, const std::string&, const std::string&, const std::optional<std::string>&,
                    const tts::shaping::PcmSink& emit, const CancelTest&, double, int) override {
            std::unique_lock lock(m);
            // Counted and announced before the wait, which gives up m while blocked. That is how a
            // second stream can enter and the test can see both at the gate.
            ++inside;
            cv.notify_all();
            cv.wait(lock, [&] { return open; });
            // Counts streams that are still running although the engine has already been handed
            // over; the test expects none.
            if (taken->load()) ++ended_after_take;
            emit("ab");
        }
    };
    VoiceBotManagerOptions o;
    o.write_line = [](std::string_view) {};
    // The engine is put into the slot by hand, so no model, folder or loader is needed.
    VoiceBotManager manager(o);
    auto engine = std::make_shared<GatedEngine>();
    std::atomic<bool> taken{false};
    engine->taken = &taken;
    {
        auto hold = manager.hold_tts();
        manager.put_tts_engine(engine);
    }
    std::atomic<int> emitted{0};
    // Slots 0 and 1 belong to the streams and slot 2 to the hand-over. Each thread writes its own
    // slot, and the test reads them after the joins, so no lock is needed.
    std::vector<std::string> errors(3);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        // i is captured by value because the loop variable changes while the thread is running.
        threads.emplace_back([&, i] {
            // An exception leaving a thread function would end the whole program, so its text is
            // kept and compared later.
            try {
                manager.stream_synthesize_audio(std::string("Hallo"), [&](const tts::shaping::PcmBytes&) { ++emitted; },
                                                [] { return false; });
            } catch (const std::exception& e) {
                errors[static_cast<size_t>(i)] = e.what();
            }
        });
    }
    bool both_inside = false;
    {
        std::unique_lock lock(engine->m);
        // The outcome is stored instead of ending the test here, since the gate must still be
        // opened and the threads joined if the second stream never arrives.
        both_inside = engine->cv.wait_for(lock, std::chrono::seconds(30), [&] { return engine->inside == 2; });
    }
    EXPECT_TRUE(both_inside) << "the second stream waited for the first";
    threads.emplace_back([&] {
        try {
            auto hold = manager.hold_tts();
            const LoadedTtsEngine held = manager.take_tts_engine();
            // Set after the engine has been taken, so a stream that sees true at the gate has been
            // overtaken by the hand-over.
            taken = true;
        } catch (const std::exception& e) {
            errors[2] = e.what();
        }
    });
    // Time for a hand-over that would not wait to happen before the streams end.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    {
        // Changing open under m closes the gap between a stream's look at the flag and its sleep;
        // otherwise it could miss the notification.
        const std::lock_guard lock(engine->m);
        engine->open = true;
    }
    engine->cv.notify_all();
    // Both streams pass the gate, after which the waiting hand-over can finish. The joins also
    // make the plain counters and error texts readable without a lock.
    for (auto& t : threads) t.join();
    EXPECT_EQ(errors, (std::vector<std::string>(3)));
    EXPECT_EQ(emitted.load(), 2);
    EXPECT_EQ(engine->ended_after_take, 0);
    EXPECT_TRUE(taken.load());
    // The hand-over emptied the slot, although the engine object itself is still held by this
    // test.
    EXPECT_FALSE(manager.mlx_active());
}

}  // namespace
}  // namespace orvane::voicebot
