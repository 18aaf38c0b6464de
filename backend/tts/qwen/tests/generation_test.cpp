// The generation loop on a scripted core: chunk sizes, steps and decoder
// resets for the whole-text and the feed path, and its errors.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "orvane/testing/error_of.h"
#include "scripted_core.h"
#include "tts/qwen/generation.h"
#include "tts/qwen/qwen_constants.h"
#include "tts/qwen/task_worker.h"

namespace orvane::tts::qwen {
namespace {

using tts::qwen::test::ScriptedCore;

std::vector<int64_t> drain(ChunkSequence& seq, std::vector<std::vector<float>>* chunks = nullptr) {
    std::vector<int64_t> sizes;
    while (auto c = seq.next()) {
        sizes.push_back(static_cast<int64_t>(c->size()));
        if (chunks) chunks->push_back(*c);
    }
    return sizes;
}

std::shared_ptr<TextFeed> feed_for(ScriptedCore& core) {
    return std::make_shared<TextFeed>([&core](const std::string& t) { return core.encode_text(t); });
}

TEST(Generation, ChunkTablesOfTheWholeTextPath) {
    const struct {
        std::string what;
        std::string text;
        int64_t eos_at;
        std::function<void(GenerateOptions&)> options;
        std::vector<int64_t> chunks;
        int64_t steps;
        int resets;
    } cases[] = {
        {"frame limit 8", "Hallo", 0, [](auto& o) { o.max_frames = 8; }, {3, 3, 2}, 8, 2},
        {"30 frames then eos", "Hallo", 31, [](auto&) {}, {3, 3, 4, 5, 6, 6, 3}, 32, 2},
        {"eos first", "Hallo", 1, [](auto&) {}, {}, 2, 2},
        {"frame limit 1", "Hallo", 0, [](auto& o) { o.max_frames = 1; }, {1}, 1, 2},
        {"frame limit 0", "Hallo", 0, [](auto& o) { o.max_frames = 0; }, {1}, 1, 2},
        {"frame limit -3", "Hallo", 0, [](auto& o) { o.max_frames = -3; }, {1}, 1, 2},
        {"empty ramp", "Hallo", 0,
         [](auto& o) {
             o.max_frames = 10;
             o.chunk_ramp.clear();
             o.chunk_frames = 4;
         },
         {4, 4, 2}, 10, 2},
        {"limit from the text", "abc", 0, [](auto&) {}, {3, 3, 4, 5, 6, 6, 6, 6, 6, 6, 4}, 55, 2},
        {"blank text", " \n\t ", 0, [](auto&) {}, {}, 0, 0},
        {"stop already set", "Hallo", 0, [](auto& o) { o.should_stop = [] { return true; }; }, {}, 1, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedCore core;
        core.eos_at = c.eos_at;
        GenerateOptions options;
        options.greedy = true;
        c.options(options);
        ChunkSequence seq = generate(core, c.text, "ryan", "German", std::nullopt, options);
        EXPECT_EQ(core.prefix_calls, 0) << "work before the first request";
        std::vector<std::vector<float>> chunks;
        std::vector<int64_t> sizes = drain(seq, &chunks);
        EXPECT_EQ(sizes, c.chunks);
        EXPECT_EQ(core.chunk_frames, c.chunks);
        EXPECT_EQ(core.steps(), c.steps);
        EXPECT_EQ(core.resets, c.resets);
        // Frames come out in order, each once; the end-of-speech frame never.
        float expected = 1.0f;
        for (const auto& chunk : chunks)
            for (const float v : chunk) EXPECT_FLOAT_EQ(v, (expected++) / 1000.0f);
    }
    EXPECT_EQ(max_frames_for("abc"), 55);
}

TEST(Generation, WholeTextInputsCarryPadAfterTheTextAndTheErrorsResetFirst) {
    ScriptedCore core;
    GenerateOptions options;
    options.max_frames = 3;
    ChunkSequence seq = generate(core, "ab", "ryan", "auto", std::nullopt, options);
    drain(seq);
    ASSERT_EQ(core.step_inputs.size(), 3u);
    EXPECT_EQ(core.step_inputs[0], (std::vector<float>{0, 1, 0, 2}));  // tts_pad + codec_bos
    EXPECT_EQ(core.step_inputs[1], (std::vector<float>{0, 1, 0, 0}));  // tts_pad + the frame's codes
    EXPECT_EQ(core.step_inputs[2], (std::vector<float>{0, 1, 0, 0}));

    ScriptedCore failing;
    failing.throw_at_step = 5;
    ChunkSequence broken = generate(failing, "Hallo", "ryan", "auto", std::nullopt, options = GenerateOptions{});
    EXPECT_EQ(broken.next()->size(), 3u);
    EXPECT_EQ(orvane::testing::error_of([&] { broken.next(); }), "Schritt fehlgeschlagen");
    EXPECT_EQ(failing.resets, 2);
    EXPECT_FALSE(broken.next());

    ScriptedCore unknown;
    ChunkSequence nobody = generate(unknown, "Hallo", "nobody", "auto", std::nullopt);
    EXPECT_EQ(orvane::testing::error_of([&] { nobody.next(); }), "Ungueltige TTS-Stimme 'nobody'.");
    EXPECT_EQ(unknown.resets, 0);
}

TEST(Generation, ClosingAfterAChunkResetsTheDecoder) {
    ScriptedCore core;
    {
        ChunkSequence seq = generate(core, "Hallo", "ryan", "auto", std::nullopt);
        ASSERT_TRUE(seq.next());
        EXPECT_EQ(core.resets, 1);
    }
    EXPECT_EQ(core.resets, 2);
    ChunkSequence seq = generate(core, "Hallo", "ryan", "auto", std::nullopt);
    ASSERT_TRUE(seq.next());
    seq.close();
    EXPECT_EQ(core.resets, 4);
    EXPECT_FALSE(seq.next());
}

// The decoder thread beside the generation: a stop while a chunk is being
// decoded, a decoder that fails, and a close after the first chunk all end
// the sequence with the decoder idle and reset once more; the chunks are
// those of decoding between the frames.
TEST(Generation, DecoderBesideTheGenerationEndsCleanlyOnEveryWayOut) {
    {
        ScriptedCore core;
        std::atomic<bool> stop{false};
        std::atomic<bool> seen{false};
        core.on_decode = [&] {
            if (core.chunk_frames.size() != 2) return;
            stop = true;
            // The decode goes on until the generation has asked about the stop.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!seen && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        };
        GenerateOptions options;
        options.should_stop = [&] { return stop.load() && (seen = true); };
        ChunkSequence seq = generate(core, "Hallo", "ryan", "auto", std::nullopt, options);
        EXPECT_EQ(drain(seq), (std::vector<int64_t>{3}));
        EXPECT_TRUE(seen);
        EXPECT_EQ(core.resets, 2);
    }
    {
        ScriptedCore core;
        core.throw_at_decode = 1;
        ChunkSequence seq = generate(core, "Hallo", "ryan", "auto", std::nullopt);
        EXPECT_EQ(seq.next()->size(), 3u);
        EXPECT_EQ(orvane::testing::error_of([&] { seq.next(); }), "Dekodierung fehlgeschlagen");
        EXPECT_EQ(core.resets, 2);
        EXPECT_FALSE(seq.next());
    }
    {
        // A close after the first chunk: its decode ran before the closing
        // reset and nothing after it; the next generation on the same core
        // starts from a reset and hears only its own frames.
        ScriptedCore core;
        ChunkSequence seq = generate(core, "Hallo", "ryan", "auto", std::nullopt);
        ASSERT_TRUE(seq.next());
        seq.close();
        EXPECT_EQ(core.events(), (std::vector<std::string>{"reset", "decode 3", "reset"}));
        GenerateOptions options;
        options.max_frames = 4;
        ChunkSequence next = generate(core, "Hallo", "ryan", "auto", std::nullopt, options);
        std::vector<std::vector<float>> chunks;
        drain(next, &chunks);
        EXPECT_EQ(chunks, (std::vector<std::vector<float>>{{0.001f, 0.002f, 0.003f}, {0.004f}}));
        EXPECT_EQ(core.events(), (std::vector<std::string>{"reset", "decode 3", "reset", "reset", "decode 3", "decode 1",
                                                           "reset"}));
    }
    {
        // On the core's kept decoding thread, two replies after each other:
        // every chunk is decoded there, in the same order of decodes and
        // resets.
        TaskWorker kept("tts-decoder");
        ScriptedCore core;
        core.kept_decoder = &kept;
        for (int reply = 0; reply < 2; ++reply) {
            GenerateOptions options;
            options.max_frames = 7;
            ChunkSequence seq = generate(core, "Hallo", "ryan", "auto", std::nullopt, options);
            EXPECT_EQ(drain(seq), (std::vector<int64_t>{3, 3, 1}));
        }
        EXPECT_EQ(core.decoded_on_kept, std::vector<bool>(6, true));
        EXPECT_EQ(core.events(), (std::vector<std::string>{"reset", "decode 3", "decode 3", "decode 1", "reset", "reset",
                                                           "decode 3", "decode 3", "decode 1", "reset"}));
    }
    {
        // An end of speech in the middle of a chunk: the last, short chunk is
        // decoded and goes out before the one closing reset.
        ScriptedCore core;
        core.eos_at = 9;
        ChunkSequence seq = generate(core, "Hallo", "ryan", "auto", std::nullopt);
        EXPECT_EQ(drain(seq), (std::vector<int64_t>{3, 3, 2}));
        EXPECT_EQ(core.events(), (std::vector<std::string>{"reset", "decode 3", "decode 3", "decode 2", "reset"}));
    }
    for (const int64_t eos_at : {0, 12, 31}) {
        SCOPED_TRACE("eos at " + std::to_string(eos_at));
        std::vector<std::vector<float>> runs[2];
        for (const bool beside : {false, true}) {
            ScriptedCore core;
            core.eos_at = eos_at;
            GenerateOptions options;
            options.decode_beside = beside;
            options.max_frames = 40;
            ChunkSequence seq = generate(core, "Hallo", "ryan", "auto", std::nullopt, options);
            drain(seq, &runs[beside ? 1 : 0]);
            EXPECT_EQ(core.resets, 2);
        }
        EXPECT_EQ(runs[0], runs[1]);
    }
}

TEST(Generation, FeedPathEndsEarlyWithoutIdsOrWhenStopped) {
    ScriptedCore core;
    auto empty = feed_for(core);
    empty->close();
    ChunkSequence none = generate(core, empty, "ryan", "auto", std::nullopt);
    EXPECT_TRUE(drain(none).empty());
    auto ready = feed_for(core);
    ready->push("abc");
    ready->close();
    GenerateOptions stopped;
    stopped.should_stop = [] { return true; };
    ChunkSequence stop = generate(core, ready, "ryan", "auto", std::nullopt, stopped);
    EXPECT_TRUE(drain(stop).empty());
    EXPECT_EQ(core.steps(), 0);
    EXPECT_EQ(core.resets, 0);
}

TEST(Generation, FeedInputsCarryEachIdThenEosOnceThenPad) {
    ScriptedCore core;
    auto feed = feed_for(core);
    feed->push("abcd");
    feed->close();
    GenerateOptions options;
    options.max_frames = 7;
    ChunkSequence seq = generate(core, feed, "ryan", "auto", std::nullopt, options);
    EXPECT_EQ(drain(seq), (std::vector<int64_t>{3, 3, 1}));
    const std::vector<std::vector<float>> want = {
        {'a' + 100.0f, 0, 0, 2},  // first id + codec_bos
        {'b' + 100.0f, 0, 0, 0}, {'c' + 100.0f, 0, 0, 0}, {'d' + 100.0f, 0, 0, 0},
        {0, 0, 1, 0},  // tts_eos, once
        {0, 1, 0, 0}, {0, 1, 0, 0},
    };
    EXPECT_EQ(core.step_inputs, want);
}

TEST(Generation, ReadyChunkGoesOutBeforeWaitingForText) {
    ScriptedCore core;
    auto feed = feed_for(core);
    feed->push("a b c d e ");  // five ids committed, the feed stays open
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    GenerateOptions options;
    options.max_frames = 9;
    options.should_stop = [deadline] { return std::chrono::steady_clock::now() > deadline; };
    ChunkSequence seq = generate(core, feed, "ryan", "auto", std::nullopt, options);
    // Frame 4's step needs a sixth id; the chunk of frames 1–3 comes first.
    const auto first = seq.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), 3u);
    EXPECT_EQ(core.steps(), 4);
    feed->push("f");
    feed->close();
    EXPECT_EQ(drain(seq), (std::vector<int64_t>{3, 3}));
}

TEST(Generation, FrameLimitFollowsTheTextPushedSoFar) {
    ScriptedCore core;
    auto feed = feed_for(core);
    const std::string start = "a b c d e f g h i j ";
    const std::string more = "k l m n o p q r s t u v w x y z a b c d ";
    feed->push(start);
    // The rest arrives while the first chunk is decoded.
    core.on_decode = [&, pushed = false]() mutable {
        if (std::exchange(pushed, true)) return;
        feed->push(more);
        feed->close();
    };
    ChunkSequence seq = generate(core, feed, "ryan", "auto", std::nullopt);
    int64_t frames = 0;
    for (const int64_t n : drain(seq)) frames += n;
    EXPECT_EQ(frames, max_frames_for(start + more));
    EXPECT_GT(frames, max_frames_for(start));
}

}  // namespace
}  // namespace orvane::tts::qwen
