// The facade on a scripted engine: one worker thread, streams that queue
// nothing until asked, abandon-then-await, errors after the chunks before
// them, FIFO service, and the whole-text and streaming services; on the
// real engine, utterances that generate at once.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "orvane/testing/error_of.h"
#include "orvane/testing/isolated_home.h"
#include "qwen_test_support.h"
#include "scripted_core.h"
#include "tts/qwen/synthesizer.h"

namespace orvane::tts::qwen {
namespace {

using tts::qwen::test::ScriptedCore;

// Threads of this process whose name starts with "mlx-tts".
int worker_threads() {
    // Relies on Linux, where /proc/self/task holds one directory for each thread of the process
    // and its comm file holds that thread's name.
    int n = 0;
    DIR* dir = ::opendir("/proc/self/task");
    while (dirent* e = ::readdir(dir)) {
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        // rfind with start position 0 can match only at the beginning, so this is a prefix test. A
        // thread that ended after it was listed has no readable comm file and is not counted.
        if (std::getline(comm, name) && name.rfind("mlx-tts", 0) == 0) ++n;
    }
    ::closedir(dir);
    return n;
}

// Builds a Synthesizer on a ScriptedCore and keeps a pointer to that core, so tests can script it
// beforehand and read its counters afterwards. The builder writes to this object through its
// captured pointer.
struct Facade {
    // Borrowed: the engine belongs to the synthesizer once the builder returns it. It must not be
    // read after the last owner, facade or stream, is gone.
    ScriptedCore* core = nullptr;
    std::unique_ptr<Synthesizer> tts;

    explicit Facade(std::function<void(ScriptedCore&)> setup = {}) {
        tts = Synthesizer::from_builder([this, setup]() -> std::unique_ptr<SpeechEngine> {
            auto c = std::make_unique<ScriptedCore>();
            // Runs before the core is handed over, so the script is complete before any generation
            // can start.
            if (setup) setup(*c);
            core = c.get();
            return c;
        });
    }
};

TEST(Facade, IdleStreamQueuesNothingAndSpeakersAreCopies) {
    Facade f;
    EXPECT_EQ(worker_threads(), 1);
    {
        Synthesizer::Stream idle = f.tts->generate("Hallo", "ryan", "auto", std::nullopt);
    }
    // The stream was created and destroyed without a call to next(), so the engine must not have
    // seen any work.
    EXPECT_EQ(f.core->prefix_calls, 0);
    auto speakers = f.tts->get_supported_speakers();
    // Empties the caller's list; the next call must still return both names.
    speakers.clear();
    EXPECT_EQ(f.tts->get_supported_speakers(), (std::vector<std::string>{"ryan", "vivian"}));
    EXPECT_EQ(f.tts->tts_model_size, "1b7");
    f.tts.reset();
    EXPECT_EQ(worker_threads(), 0);
}

TEST(Facade, CloseAfterTheFirstChunkWaitsForTheEndThenTheNextTaskRuns) {
    Facade f;
    Synthesizer::Stream first = f.tts->generate("Hallo", "ryan", "auto", std::nullopt);
    ASSERT_TRUE(first.next());
    first.close();
    // Closing returned only after the generation wound down and reset.
    EXPECT_EQ(f.core->resets, 2);
    // A closed stream stays ended and returns nothing, even though chunks were still to come when
    // it was closed.
    EXPECT_FALSE(first.next());
    Synthesizer::Stream second = f.tts->generate("Hallo", "vivian", "auto", std::nullopt);
    ASSERT_TRUE(second.next());
    // The second speaker being served shows that the abandoned generation no longer occupies the
    // single worker.
    EXPECT_EQ(f.core->speakers_served, (std::vector<std::string>{"ryan", "vivian"}));
}

TEST(Facade, AnErrorAfterTwoChunksIsRaisedAfterBoth) {
    // Step 8 lies after the first two chunks, so both are delivered before the failure is
    // reported.
    Facade f([](ScriptedCore& c) { c.throw_at_step = 8; });
    Synthesizer::Stream s = f.tts->generate("Hallo", "ryan", "auto", std::nullopt);
    EXPECT_EQ(s.next()->size(), 3u);
    EXPECT_EQ(s.next()->size(), 3u);
    EXPECT_EQ(orvane::testing::error_of([&] { s.next(); }), "Schritt fehlgeschlagen");
    // The same count as after a close: a failed generation has to reset the engine as well, so
    // that the next one starts from a fresh state.
    EXPECT_EQ(f.core->resets, 2);
    // The error is raised once; after it the stream simply counts as ended.
    EXPECT_FALSE(s.next());
}

TEST(Facade, ThreadsAreServedInTheOrderTheyAsked) {
    // Declared before the facade and so destroyed after it: the hook on the worker refers to these
    // variables until the worker has been joined.
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    Facade f([&](ScriptedCore& c) {
        c.on_step = [&](int64_t n) {
            // Holds a generation at its first step until the gate opens. The gate then stays open,
            // so the generations queued behind pass straight through.
            if (n != 0) return;
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return open; });
        };
    });
    std::vector<std::thread> callers;
    for (const std::string speaker : {"eins", "zwei", "drei"}) {
        callers.emplace_back([&, speaker] {
            GenerateOptions o;
            o.max_frames = 2;
            Synthesizer::Stream s = f.tts->generate("Hallo", speaker, "auto", std::nullopt, o);
            while (s.next()) {
            }
        });
        // The first blocks the worker; the others queue behind it in turn.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    {
        // Changed under the lock, so the waiting hook cannot check the old value and then miss the
        // notification.
        const std::lock_guard lock(m);
        open = true;
    }
    cv.notify_all();
    for (auto& t : callers) t.join();
    // The order in which the engine served them, which must match the order of the requests and
    // not depend on which caller woke first.
    EXPECT_EQ(f.core->speakers_served, (std::vector<std::string>{"eins", "zwei", "drei"}));
}

TEST(Facade, ACallOnTheWorkerThrowsInsteadOfWaitingForever) {
    Facade f;
    std::string seen;
    GenerateOptions o;
    o.max_frames = 2;
    // The callback runs on the worker thread. The nested synthesize() would queue a job behind the
    // generation now running and wait for it there, so neither could finish.
    o.on_frame = [&](const std::vector<int32_t>&) {
        // Tried on the first frame only. error_of catches the exception, so the outer generation
        // goes on and the loop below can drain it.
        if (seen.empty()) seen = orvane::testing::error_of([&] { f.tts->synthesize("x", "ryan", "auto", std::nullopt); });
    };
    Synthesizer::Stream s = f.tts->generate("Hallo", "ryan", "auto", std::nullopt, o);
    while (s.next()) {
    }
    EXPECT_EQ(seen, "Sprell: Aufruf im eigenen MLX-Thread wuerde fuer immer warten.");
}

TEST(Facade, AFailingBuildJoinsTheWorkerAndRethrowsTheSameError) {
    // A type of its own, so the catch below proves that the builder's exception arrives as it was
    // thrown and not wrapped in, or replaced by, another runtime error.
    struct BuildError : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    try {
        Synthesizer::from_builder([]() -> std::unique_ptr<SpeechEngine> { throw BuildError("kaputt"); });
        ADD_FAILURE() << "built";
    } catch (const BuildError& e) {
        EXPECT_STREQ(e.what(), "kaputt");
    }
    // The error must not reach the caller while the thread is still running, because no object is
    // left that could join it later.
    EXPECT_EQ(worker_threads(), 0);
    const orvane::testing::TempDir dir;
    // Any error will do here, so the check is only that error_of did not return its text for
    // "nothing was thrown".
    EXPECT_NE(orvane::testing::error_of([&] { Synthesizer::from_pretrained(dir / "missing"); }), "(no error)");
    EXPECT_EQ(worker_threads(), 0);
}

TEST(Facade, AModelWithoutSpeakersCannotBeBuilt) {
    const orvane::testing::TempDir dir;
    auto fixture = tts_fixtures::qwen_fixture(8);
    // Set to an empty object instead of being erased: a missing key would fail earlier, while
    // reading the configuration, and not for want of speakers.
    fixture.config["talker_config"]["spk_id"] = nlohmann::ordered_json::object();
    fixture.config["talker_config"]["spk_is_dialect"] = nlohmann::ordered_json::object();
    const auto folder = tts::qwen::test::write_folder(dir, "mute", fixture);
    EXPECT_EQ(orvane::testing::error_of([&] { Synthesizer::from_pretrained(folder); }), "MLX-TTS: Das Modell nennt keine Stimmen.");
    EXPECT_EQ(worker_threads(), 0);
}

// A generation counts as running from its task's start to its end; a
// scripted engine measures no speed.
TEST(Facade, RunningGenerationsCountFromTheFirstChunkRequestToTheEnd) {
    std::mutex m;
    std::condition_variable cv;
    // A handshake in two steps: the hook reports that it has arrived, then waits until the main
    // thread has looked at the count.
    bool at_step = false, go_on = false;
    Facade f([&](ScriptedCore& c) {
        c.on_step = [&](int64_t n) {
            // Step 4 of at most 9 lies in the middle of the generation, so the count is taken well
            // away from its start and its end.
            if (n != 4) return;
            std::unique_lock lock(m);
            at_step = true;
            cv.notify_all();
            cv.wait(lock, [&] { return go_on; });
        };
    });
    EXPECT_EQ(f.tts->running_generations(), 0);
    // No value at all rather than zero, so callers must test the result before they use it.
    EXPECT_FALSE(f.tts->stream_real_time_factor(1));
    GenerateOptions o;
    o.max_frames = 9;
    Synthesizer::Stream s = f.tts->generate("Hallo", "ryan", "auto", std::nullopt, o);
    EXPECT_EQ(f.tts->running_generations(), 0) << "nothing queued before the first chunk is asked for";
    // Pulls on a thread of its own, because next() may block while the hook holds the worker and
    // the main thread has to check the count meanwhile.
    std::thread puller([&] {
        while (s.next()) {
        }
    });
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return at_step; });
    }
    EXPECT_EQ(f.tts->running_generations(), 1);
    {
        const std::lock_guard lock(m);
        go_on = true;
    }
    cv.notify_all();
    // The last next() has returned by now, so the generation must already be counted out; a count
    // still at 1 would mean the stream ended too early.
    puller.join();
    EXPECT_EQ(f.tts->running_generations(), 0);
}

TEST(Facade, ALiveStreamKeepsTheWorkerUntilItEnds) {
    Facade f;
    GenerateOptions o;
    o.max_frames = 9;
    {
        Synthesizer::Stream s = f.tts->generate("Hallo", "ryan", "auto", std::nullopt, o);
        ASSERT_TRUE(s.next());
        // Gives up the facade's own handle in the middle of a generation. The stream shares
        // ownership, so worker and engine live on.
        f.tts.reset();
        EXPECT_EQ(worker_threads(), 1);
        // Starts at 1 for the chunk taken before the reset; the 9 frames come as three chunks.
        int chunks = 1;
        while (s.next()) ++chunks;
        EXPECT_EQ(chunks, 3);
    }
    // The stream was the last owner: its end joined the worker.
    EXPECT_EQ(worker_threads(), 0);
}

TEST(Facade, SynthesizeCollectsCancelsOrReportsNoAudio) {
    Facade f([](ScriptedCore& c) { c.eos_at = 13; });
    const auto [audio, rate] = f.tts->synthesize("Hallo", "ryan", "auto", std::nullopt);
    // The end comes at step 13, and the steps before it give one sample each on the scripted
    // engine, hence 12.
    EXPECT_EQ(audio.size(), 12u);
    EXPECT_EQ(rate, 24000);
    std::atomic<int> asked{0};
    // The cancel check answers true from its sixth call on, so the cancellation falls after
    // synthesize() has begun asking.
    EXPECT_THROW(f.tts->synthesize("Hallo", "ryan", "auto", std::nullopt, [&] { return ++asked > 5; }),
                 tts::shaping::AudioStreamCancelled);
    // Blank text is an error for the whole-text service, while stream() below treats a run without
    // audio as a normal end.
    EXPECT_EQ(orvane::testing::error_of([&] { f.tts->synthesize("   ", "ryan", "auto", std::nullopt); }),
              "MLX-TTS lieferte kein Audio.");
}

TEST(Facade, StreamEmitsPcmAndNothingForNoAudioOrAfterACancel) {
    Facade f([](ScriptedCore& c) { c.eos_at = 13; });
    std::vector<std::string> out;
    const tts::shaping::PcmSink emit = [&](const std::string& pcm) { out.push_back(pcm); };
    f.tts->stream("Hallo", "ryan", "auto", std::nullopt, emit, [] { return false; });
    size_t bytes = 0;
    for (const auto& p : out) {
        EXPECT_FALSE(p.empty());
        bytes += p.size();
    }
    EXPECT_GT(bytes, 0u);
    // The samples are 16 bits wide, so an odd total would mean that one was cut in half.
    EXPECT_EQ(bytes % 2, 0u);

    // Closed before any text was added, so there is nothing to speak, and stream() has to return
    // without output and without an error.
    auto feed = f.tts->new_feed();
    feed->close();
    out.clear();
    f.tts->stream(feed, "ryan", "auto", std::nullopt, emit, [] { return false; });
    EXPECT_TRUE(out.empty());

    out.clear();
    std::atomic<bool> cancel{false};
    const tts::shaping::PcmSink cancel_after_first = [&](const std::string& pcm) {
        out.push_back(pcm);
        // Cancels from inside the sink, while the first piece is being delivered; the next check
        // has to stop the stream before a second piece goes out.
        cancel = true;
    };
    EXPECT_THROW(f.tts->stream("Hallo", "ryan", "auto", std::nullopt, cancel_after_first, [&] { return cancel.load(); }),
                 tts::shaping::AudioStreamCancelled);
    EXPECT_LE(out.size(), 1u);
    // An empty cancel function is refused at the start instead of failing when it is first called.
    EXPECT_THROW(f.tts->stream("Hallo", "ryan", "auto", std::nullopt, emit, {}), std::invalid_argument);
}

// On the real engine, a second utterance generates while the first is held
// at its first frame (one at a time, the second would wait for the first's
// end), and each utterance's audio is the same as when it runs alone.
TEST(Facade, UtterancesGenerateAtOnceAndSoundAsAlone) {
    // With one generation at a time the second utterance would wait for the first while the first
    // waits for the second, so the test cannot work there.
    if (concurrent_generations_for(static_cast<int>(std::thread::hardware_concurrency())) < 2) {
        GTEST_SKIP() << "one core: one generation at a time";
    }
    const orvane::testing::TempDir dir;
    auto tts = Synthesizer::from_pretrained(
        tts::qwen::test::write_folder(dir, "model", tts_fixtures::qwen_fixture(6, {}, tts_fixtures::SteerEos::Never)));
    const auto speakers = tts->get_supported_speakers();
    struct Ask {
        std::string text;
        std::string speaker;
        uint64_t seed;
    };
    const std::vector<Ask> asks{{"Guten Tag, hier ist die Praxis.", speakers.front(), 11},
                                {"Einen Moment bitte.", speakers.back(), 12}};
    // Speaks one utterance to its end and returns its audio. Each hook runs at most once, at_frame
    // from the engine's frame callback and at_chunk after the first chunk has arrived; an empty
    // hook is skipped.
    const auto speak = [&](const Ask& a, std::function<void()> at_frame, std::function<void()> at_chunk) {
        GenerateOptions o;
        // A fixed seed makes the draws repeatable, which the exact comparison with the audio
        // spoken alone depends on.
        o.seed = a.seed;
        o.max_frames = 20;
        if (at_frame) {
            o.on_frame = [&](const std::vector<int32_t>&) {
                // Takes the hook out before calling it. Later frames find it empty, so the
                // generation is held only at its first frame.
                if (auto once = std::exchange(at_frame, nullptr)) once();
            };
        }
        Synthesizer::Stream s = tts->generate(a.text, a.speaker, "German", std::nullopt, o);
        std::vector<float> audio;
        while (auto chunk = s.next()) {
            audio.insert(audio.end(), chunk->begin(), chunk->end());
            if (at_chunk) std::exchange(at_chunk, nullptr)();
        }
        return audio;
    };
    std::vector<std::vector<float>> alone;
    // The reference audio, spoken one after the other before any two utterances overlap.
    for (const Ask& a : asks) alone.push_back(speak(a, {}, {}));

    std::mutex m;
    std::condition_variable cv;
    bool first_held = false, second_spoke = false, waited_out = false;
    std::vector<float> first;
    std::string first_error;
    std::thread holder([&] {
        // An exception that leaves a thread's function ends the whole process, so its text is kept
        // and checked after the join.
        try {
            first = speak(
                asks[0],
                [&] {
                    std::unique_lock lock(m);
                    first_held = true;
                    cv.notify_all();
                    // Returns false only if the 60 seconds ran out without a word from the second
                    // utterance. The limit turns a generation that blocks the other into a failed
                    // check instead of a hang.
                    waited_out = !cv.wait_for(lock, std::chrono::seconds(60), [&] { return second_spoke; });
                },
                {});
        } catch (const std::exception& e) {
            first_error = e.what();
        }
    });
    {
        std::unique_lock lock(m);
        // The second utterance must not start before the first is held inside its generation, or
        // the two might merely run one after the other.
        cv.wait(lock, [&] { return first_held; });
    }
    const std::vector<float> second = speak(asks[1], {}, [&] {
        const std::lock_guard lock(m);
        second_spoke = true;
        cv.notify_all();
    });
    // Joined before first, first_error and waited_out are read, since the other thread writes
    // them.
    holder.join();
    EXPECT_EQ(first_error, "");
    EXPECT_FALSE(waited_out) << "the second utterance waited for the first";
    // Compared exactly: state shared between the two generations, such as a common random source
    // or cache, would show as differing samples.
    EXPECT_EQ(first, alone[0]);
    EXPECT_EQ(second, alone[1]);
    // Guards the two comparisons above, which empty audio would also pass.
    EXPECT_FALSE(alone[0].empty());
    // The engine measured its speed meanwhile (the warm-up already did, one
    // stream at a time).
    const auto one = tts->stream_real_time_factor(1);
    ASSERT_TRUE(one);
    EXPECT_GT(*one, 0.0);
    EXPECT_TRUE(tts->stream_real_time_factor(2));
    // One thread for each generation allowed at once, all under the same name prefix.
    EXPECT_EQ(worker_threads(), concurrent_generations_for(static_cast<int>(std::thread::hardware_concurrency())));
    tts.reset();
    EXPECT_EQ(worker_threads(), 0) << "every worker thread joined";
}

TEST(QwenToolSay, RepeatsByteForByteAndPrintsTheChunkRamp) {
    const orvane::testing::TempDir dir;
    const auto never = tts::qwen::test::write_folder(dir, "never", tts_fixtures::qwen_fixture(6, {}, tts_fixtures::SteerEos::Never));
    const std::string text = " --text 'Guten Tag, hier ist die Praxis.' --greedy --rate 8000";
    // Runs with the text given whole and then through a feed; both must print the same chunk
    // sizes.
    for (const std::string mode : {"", " --feed"}) {
        // Reset for each mode, so a run is compared with the earlier run of its own mode.
        std::string previous;
        for (int run = 0; run < 2; ++run) {
            const auto out = dir / "say.raw";
            const auto [status, printed] = tts::qwen::test::run_tool("say --model " + never.string() + text + mode +
                                                                 " --max-frames 30 --out " + out.string());
            ASSERT_EQ(status, 0) << printed;
            // The sizes add up to 30 frames. Chunks grow from 3 to 6, and the final 3 is what
            // remains of the limit.
            EXPECT_EQ(printed, "chunks 3 3 4 5 6 6 3\n");
            std::ifstream in(out, std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // 30 frames of 80 ms at 8 kHz, PCM16, and the resampler's tail.
            EXPECT_EQ(bytes.size(), 30u * 1280u + 20u);
            if (run == 1) {
                // Compared inside EXPECT_TRUE, so a failure does not print some 38 KB of binary
                // audio.
                EXPECT_TRUE(bytes == previous) << "run differs" << mode;
            }
            previous = bytes;
        }
    }
    const auto [status, codes] = tts::qwen::test::run_tool("say --model " + never.string() + text +
                                                      " --max-frames 4 --print-codes --out " + (dir / "c.raw").string());
    ASSERT_EQ(status, 0) << codes;
    EXPECT_EQ(std::count(codes.begin(), codes.end(), '\n'), 5) << codes;  // four frames, then the chunks

    // This fixture ends its speech at once, so the runs below deal with an utterance that has no
    // audio.
    const auto first = tts::qwen::test::write_folder(dir, "first", tts_fixtures::qwen_fixture(6, {}, tts_fixtures::SteerEos::First));
    const auto [s1, p1] = tts::qwen::test::run_tool("say --model " + first.string() + text + " --out " + (dir / "f.raw").string());
    EXPECT_EQ(s1, 0) << p1;
    EXPECT_EQ(p1, "chunks\n");
    // Streaming without audio is a success: status 0, a chunk line without numbers and an output
    // file that exists but is empty.
    EXPECT_EQ(std::filesystem::file_size(dir / "f.raw"), 0u);
    const auto [s2, p2] =
        tts::qwen::test::run_tool("say --model " + first.string() + text + " --whole --out " + (dir / "w.raw").string());
    // With --whole the same utterance goes the way of synthesize(), where missing audio is an
    // error, so the tool exits with 1 and prints the message.
    EXPECT_EQ(s2, 1);
    EXPECT_EQ(p2, "tts-qwen-tool: MLX-TTS lieferte kein Audio.\n");
}

}  // namespace
}  // namespace orvane::tts::qwen
