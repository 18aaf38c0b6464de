// Several utterances stepped together: each gets the codes it gets alone,
// whoever steps beside it, joins, ends or fails; the batcher that gathers
// the steps; and whole generations at once on the real engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orvane/testing/error_of.h"
#include "qwen_test_support.h"
#include "tts/neural/ops.h"
#include "tts/qwen/frame_batcher.h"
#include "tts/qwen/stream_speed.h"

namespace orvane::tts::qwen {
namespace {

using tts::neural::KVCache;
using tts::neural::Tensor;
using tts::neural::WeightFormat;

// One utterance driven frame by frame as the generation loop drives it: a
// prompt of random rows, then each frame's code embeddings over a fixed text
// row, its own history, noise and caches.
struct Utterance {
    uint64_t input = 0;  // seeds its prompt and text row
    int64_t prompt_rows = 1;
    std::optional<uint64_t> seed;  // none: greedy
    int64_t join_at = 0;           // the shared step it first asks in
    int64_t frames = 10;           // frames it asks for, then it stops asking
    int64_t bad_history_at = -1;   // a frame whose history holds an id outside the vocabulary
    int64_t bad_cache_at = -1;     // a frame for which one layer's cache no longer fits
};

struct Speaker {
    Utterance u;
    Tensor x, text_row, history;
    std::vector<KVCache> cache;
    std::optional<GumbelNoise> rng;
    FrameRequest request;
    bool asking = false;
    std::vector<std::vector<int32_t>> codes;
    std::string error;
    // The talker's logits for its text row after its last frame: they read
    // every key and value its cache gathered, so any rounding that differs
    // from alone shows here even where the codes hide it.
    std::vector<float> probe;
};

// Steps all utterances through Engine::step_frames, the ones present at each
// step together; returns each one's codes (and its error).
std::vector<Speaker> speak(const Engine& e, const std::vector<Utterance>& utterances) {
    const int64_t H = e.tcfg->hidden_size;
    std::vector<Speaker> speakers(utterances.size());
    for (size_t i = 0; i < utterances.size(); ++i) {
        Speaker& s = speakers[i];
        s.u = utterances[i];
        tts_fixtures::SeededValues rnd(s.u.input);
        s.x = Tensor::from({1, s.u.prompt_rows, H}, rnd.take(static_cast<size_t>(s.u.prompt_rows * H), 1.0f));
        s.text_row = Tensor::from({1, 1, H}, rnd.take(static_cast<size_t>(H), 0.5f));
        s.history = Tensor::from_ints({64}, std::vector<int32_t>(64, static_cast<int32_t>(e.tcfg->vocab_size - 1)));
        s.cache = e.new_cache();
        if (s.u.seed) s.rng.emplace(*s.u.seed);
    }
    for (int64_t step = 0;; ++step) {
        std::vector<FrameRequest*> batch;
        for (Speaker& s : speakers) {
            const auto frame = static_cast<int64_t>(s.codes.size());
            if (step < s.u.join_at || frame >= s.u.frames || !s.error.empty()) continue;
            if (!s.asking) {
                if (frame == s.u.bad_history_at) s.history.ints()[7] = static_cast<int32_t>(e.tcfg->vocab_size + 5);
                if (frame == s.u.bad_cache_at) {
                    s.cache[1] = KVCache();
                    (void)s.cache[1].update_and_fetch(Tensor::zeros({1, 1, 1, 2}), Tensor::zeros({1, 1, 1, 2}));
                }
                s.request = FrameRequest{};
                s.request.x = &s.x;
                s.request.cache = &s.cache;
                s.request.history = &s.history;
                s.request.inv_temp = 1.0f / 0.9f;
                s.request.repetition_penalty = 1.05f;
                s.request.rng = s.rng ? &*s.rng : nullptr;
                s.asking = true;
            }
            batch.push_back(&s.request);
        }
        if (batch.empty()) {
            for (Speaker& s : speakers) {
                if (!s.error.empty()) continue;
                auto cache = s.cache;
                s.probe = e.talker(s.text_row, cache).first.values();
            }
            break;
        }
        e.step_frames(batch);
        for (Speaker& s : speakers) {
            if (!s.asking || !s.request.finished()) continue;  // a prompt taken in parts goes on
            s.asking = false;
            if (s.request.error) {
                s.error = orvane::testing::error_of([&] { std::rethrow_exception(s.request.error); });
                continue;
            }
            const TalkerFrame& f = *s.request.frame;
            s.codes.push_back(f.codes.int_values());
            s.x = tts::neural::add(s.text_row, f.codec_sum);
            std::vector<int32_t> h(s.history.ints() + 1, s.history.ints() + 64);
            h.push_back(f.token);
            s.history = Tensor::from_ints({64}, std::move(h));
        }
    }
    return speakers;
}

TEST(SharedStep, EachUtteranceGetsTheCodesItGetsAlone) {
    // A long prompt (beyond the rows a shared step takes of it), a short one
    // and a single row; greedy and seeded.
    const Utterance a{100, 12, std::nullopt, 0, 10};
    const Utterance b{101, 3, 7, 0, 10};
    const Utterance c{102, 1, 8, 0, 10};
    const struct Case {
        std::string what;
        std::vector<Utterance> together;
        // For each: the frames it must have as alone, and its error.
        std::vector<int64_t> frames;
        std::vector<std::string> errors;
    } cases[] = {
        {"two from the start", {a, b}, {10, 10}, {"", ""}},
        {"three from the start", {a, b, c}, {10, 10, 10}, {"", "", ""}},
        {"one joins at the fourth step", {a, b, {c.input, c.prompt_rows, c.seed, 3, 10}}, {10, 10, 10}, {"", "", ""}},
        {"one ends after three frames", {{a.input, a.prompt_rows, a.seed, 0, 3}, b, c}, {3, 10, 10}, {"", "", ""}},
        {"one fails in its sampling at frame 5", {a, {b.input, b.prompt_rows, b.seed, 0, 10, 5}, c}, {10, 5, 10},
         {"", "history id", ""}},
        {"one fails in its layers at frame 4", {a, b, {c.input, c.prompt_rows, c.seed, 0, 10, -1, 4}}, {10, 10, 4},
         {"", "", "cache of"}},
    };
    for (const WeightFormat format : {WeightFormat::Stored, WeightFormat::Q8, WeightFormat::F32}) {
        SCOPED_TRACE(tts::neural::weight_format_name(format));
        const auto engine = tts::qwen::test::engine_from(tts_fixtures::qwen_fixture(61, {}, tts_fixtures::SteerEos::Never),
                                                      1, format);
        std::map<const Utterance*, Speaker> alone;
        for (const Utterance* u : {&a, &b, &c}) alone[u] = speak(*engine, {*u}).front();
        ASSERT_EQ(alone[&a].codes.size(), 10u);
        EXPECT_NE(alone[&a].codes, alone[&b].codes);
        for (const Case& k : cases) {
            SCOPED_TRACE(k.what);
            const auto together = speak(*engine, k.together);
            const Utterance* base[] = {&a, &b, &c};
            for (size_t i = 0; i < together.size(); ++i) {
                const auto& want = alone[base[i]].codes;
                const auto n = static_cast<size_t>(k.frames[i]);
                EXPECT_EQ(together[i].codes, std::vector<std::vector<int32_t>>(want.begin(), want.begin() + n))
                    << "utterance " << i;
                if (n == want.size()) {
                    EXPECT_EQ(together[i].probe, alone[base[i]].probe) << "utterance " << i;
                }
                if (k.errors[i].empty()) {
                    EXPECT_EQ(together[i].error, "") << "utterance " << i;
                } else {
                    EXPECT_NE(together[i].error.find(k.errors[i]), std::string::npos) << together[i].error;
                }
            }
        }
    }
}

// The batcher on a scripted step: a request that comes while a step runs is
// served in the very next one, with whoever asks again meanwhile; one that
// the step leaves unfinished goes on in the next step without asking again;
// an utterance of the last step that does not ask again holds nobody; a
// step that fails gives each of its requests the error.
TEST(FrameBatcher, JoinsAtTheNextStepAndLeavesWithoutHoldingOthers) {
    std::mutex m;
    std::condition_variable cv;
    bool hold_first = true;
    std::vector<std::vector<int>> steps;  // the requests (by their rng tag) of every step
    FrameBatcher batcher([&](std::vector<FrameRequest*>& batch) {
        std::vector<int> ids;
        for (FrameRequest* r : batch) ids.push_back(static_cast<int>(r->inv_temp));
        {
            std::unique_lock lock(m);
            steps.push_back(ids);
            cv.notify_all();
            if (steps.size() == 1) cv.wait(lock, [&] { return !hold_first; });
        }
        for (FrameRequest* r : batch) {
            if (r->inv_temp == 9.0f) throw std::runtime_error("Schritt fehlgeschlagen");
            // Request 3 needs two steps (a prompt in parts).
            if (r->inv_temp == 3.0f && r->done++ == 0) continue;
            r->frame = TalkerFrame{};
        }
    });
    std::vector<std::vector<KVCache>> caches(5);
    auto ask = [&](int id) {
        FrameRequest r;
        r.inv_temp = static_cast<float>(id);
        r.cache = &caches[static_cast<size_t>(id)];
        batcher.run(r);
        if (r.error) std::rethrow_exception(r.error);
        return r.frame.has_value();
    };
    std::thread first([&] { EXPECT_TRUE(ask(1)); });
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return steps.size() == 1; });
    }
    // While the first step runs, two more ask; they are served together next.
    std::thread second([&] { EXPECT_TRUE(ask(2)); });
    std::thread third([&] { EXPECT_TRUE(ask(3)); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (batcher.waiting() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    {
        const std::lock_guard lock(m);
        hold_first = false;
    }
    cv.notify_all();
    first.join();
    second.join();
    third.join();
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    ASSERT_GE(steps.size(), 3u);
    EXPECT_EQ(steps[0], (std::vector<int>{1}));
    std::vector<int> next = steps[1];
    std::sort(next.begin(), next.end());
    EXPECT_EQ(next, (std::vector<int>{2, 3}));
    EXPECT_EQ(steps[2], (std::vector<int>{3})) << "the unfinished request goes on by itself";
    // Utterances 1 and 2 took part and never ask again: the next one is served.
    EXPECT_TRUE(ask(4));
    EXPECT_EQ(orvane::testing::error_of([&] { ask(9); }), "Schritt fehlgeschlagen");
    EXPECT_TRUE(ask(4));
}

// The measured speed: a count's own figure is the larger of its step period
// and the decoding of a frame of every stream, over 80 ms; other counts are
// estimated from their neighbours; the averages follow new measurements.
TEST(StreamSpeed, MeasuredCountsAnswerAndOthersAreEstimated) {
    StreamSpeed speed;
    EXPECT_FALSE(speed.real_time_factor(1));
    speed.note_step(1, 0.040);
    speed.note_decode(0.120, 6);  // 20 ms a frame beside one stream
    speed.note_step(4, 0.064);
    speed.note_decode(0.105, 6);  // 17.5 ms a frame, four streams' worth 70 ms: the decoder is the slower side
    EXPECT_EQ(speed.utterances(), 4);
    EXPECT_EQ(speed.measured_counts(), (std::vector<int>{1, 4}));
    const struct {
        int streams;
        std::optional<double> rtf;
    } cases[] = {{0, std::nullopt}, {1, 0.5},  {4, 0.875}, {2, 0.625},
                 {3, 0.75},         {8, 1.75}, {-2, std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.streams);
        const auto rtf = speed.real_time_factor(c.streams);
        ASSERT_EQ(rtf.has_value(), c.rtf.has_value());
        if (rtf) {
            EXPECT_NEAR(*rtf, *c.rtf, 1e-9);
        }
    }
    // Below the smallest count measured: that count's figure.
    StreamSpeed from_two;
    from_two.note_step(2, 0.048);
    EXPECT_NEAR(*from_two.real_time_factor(1), 0.6, 1e-9);
    // A slower machine shows within a few dozen steps.
    for (int i = 0; i < 60; ++i) from_two.note_step(2, 0.096);
    EXPECT_GT(*from_two.real_time_factor(2), 1.1);
}

// Whole generations at once on the real engine's sessions, one of them
// cancelled after its fifth frame: every utterance's codes are those it gets
// alone (the cancelled one's as far as it went), and steps served several.
TEST(SharedStep, GenerationsAtOnceSpeakAsAloneAndOneCancelledLeavesTheOthers) {
    for (const WeightFormat format : {WeightFormat::Stored, WeightFormat::Q8}) {
        SCOPED_TRACE(tts::neural::weight_format_name(format));
        const auto engine = tts::qwen::test::engine_from(tts_fixtures::qwen_fixture(62, {}, tts_fixtures::SteerEos::Never),
                                                      1, format);
        const auto speakers = engine->get_supported_speakers();
        struct Ask {
            std::string text;
            bool feed;
            std::optional<uint64_t> seed;
            int cancel_after;  // frames; 0: never
        };
        const std::vector<Ask> asks{{"Guten Tag, hier ist die Praxis.", false, std::nullopt, 0},
                                    {"Einen Moment bitte.", true, 5, 5},
                                    {"Ihr Termin ist am Dienstag.", true, std::nullopt, 0}};
        auto run = [&](GenerationCore& core, const Ask& a) {
            std::vector<std::vector<int32_t>> codes;
            std::atomic<bool> stop{false};
            GenerateOptions o;
            o.max_frames = 24;
            o.greedy = !a.seed;
            o.seed = a.seed;
            o.on_frame = [&](const std::vector<int32_t>& c) {
                codes.push_back(c);
                if (a.cancel_after > 0 && static_cast<int>(codes.size()) == a.cancel_after) stop = true;
            };
            o.should_stop = [&] { return stop.load(); };
            SpeechSource source = a.text;
            if (a.feed) {
                auto feed = std::make_shared<TextFeed>([&](const std::string& t) { return core.encode_text(t); });
                feed->push(a.text);
                feed->close();
                source = feed;
            }
            ChunkSequence seq = generate(core, source, speakers.at(0), "German", std::nullopt, o);
            while (seq.next()) {
            }
            return codes;
        };
        std::vector<std::vector<std::vector<int32_t>>> alone;
        for (const Ask& a : asks) {
            Ask whole = a;
            whole.cancel_after = 0;
            alone.push_back(run(*engine, whole));
            ASSERT_EQ(alone.back().size(), 24u);
        }
        std::vector<std::unique_ptr<GenerationCore>> sessions;
        for (size_t i = 0; i < asks.size(); ++i) sessions.push_back(engine->new_session());
        std::vector<std::vector<std::vector<int32_t>>> together(asks.size());
        std::vector<std::thread> threads;
        for (size_t i = 0; i < asks.size(); ++i) {
            threads.emplace_back([&, i] { together[i] = run(*sessions[i], asks[i]); });
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(together[0], alone[0]);
        EXPECT_EQ(together[2], alone[2]);
        ASSERT_GE(together[1].size(), 5u);
        EXPECT_LE(together[1].size(), 6u) << "the cancelled one stops at the next frame";
        EXPECT_EQ(together[1], std::vector<std::vector<int32_t>>(alone[1].begin(), alone[1].begin() +
                                                                 static_cast<std::ptrdiff_t>(together[1].size())));
        // Steps did serve several at once (the first requests meet the
        // long prompt taken in parts); whether all three met in one step
        // depends on how soon a loaded machine runs their threads again.
        const std::vector<int> counts = engine->speed.measured_counts();
        ASSERT_FALSE(counts.empty());
        EXPECT_GE(counts.back(), 2) << "no step served two or more";
    }
}

}  // namespace
}  // namespace orvane::tts::qwen
