// The Orpheus engine around a scripted language model and a frame-marking
// decoder: prompts, token limits, the retry rules, cancellation, and the
// windows that streaming decodes and hands out.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvane/testing/isolated_home.h"
#include "orvane/testing/orpheus_fixture.h"
#include "tts/orpheus/engine.h"

namespace {

using namespace orvane::tts::orpheus;

// The seven tokens of a frame whose first code is `mark` (the others 0).
std::vector<int64_t> frame_tokens(int mark) {
    std::vector<int64_t> t;
    // Mark 5 gives 128271 at position 0, and position 1 holds 128266 + 4096 = 132362. The mark has
    // to stay below 4096, or the code leaves the range of position 0 and the whole frame is
    // dropped.
    for (int p = 0; p < FRAME_TOKENS; ++p) t.push_back(AUDIO_OFFSET + int64_t{p} * CODEBOOK_SIZE + (p == 0 ? mark : 0));
    return t;
}

// START_OF_SPEECH, frames marked 0..n−1, and END_OF_SPEECH when `finished`.
std::vector<int64_t> speech(int n, bool finished) {
    // The length is 1 + 7n, plus 1 when finished: speech(3, true) has 23 tokens. The token counts
    // expected by the progress and cancellation tests rest on this.
    std::vector<int64_t> t = {START_OF_SPEECH};
    for (int i = 0; i < n; ++i) {
        const auto f = frame_tokens(i);
        t.insert(t.end(), f.begin(), f.end());
    }
    if (finished) t.push_back(END_OF_SPEECH);
    return t;
}

// Writes one script per call (the last one again for further calls),
// stopping as the generation loop stops.
class ScriptedLm : public CausalLanguageModel {
public:
    explicit ScriptedLm(std::vector<std::vector<int64_t>> scripts) : scripts_(std::move(scripts)) {}

    std::vector<int64_t> generate(const std::vector<int64_t>& input_ids, const GenerationSettings& s,
                                  const StoppingCriterion& stop) override {
        settings.push_back(s);
        // The push above makes settings.size() the number of this call counted from 1, so call 1
        // reads script 0. The minimum keeps later calls on the last script, which lets one script
        // stand for two equal attempts.
        const auto& script = scripts_.at(std::min(settings.size(), scripts_.size()) - 1);
        std::vector<int64_t> ids = input_ids;
        for (const int64_t token : script) {
            // The limit counts new tokens without the prompt and is tested before appending, so at
            // most max_new_tokens are added.
            if (static_cast<int64_t>(ids.size() - input_ids.size()) >= s.max_new_tokens) break;
            ids.push_back(token);
            ++produced;
            // The criterion stands first, so it is polled for each appended token, the end token
            // included. The poll count in the cancellation test depends on that order.
            if (stop(ids) || token == s.eos_token_id) break;
        }
        // Set once the loop is over, so a cancel callback reading it stays false during generation
        // and turns true for the check that follows.
        returned = true;
        return ids;
    }

    // One entry per generate call, so its size also tells how many attempts the engine made.
    std::vector<GenerationSettings> settings;
    int produced = 0;
    bool returned = false;

private:
    std::vector<std::vector<int64_t>> scripts_;
};

// Each frame decodes to 2048 samples holding its first code, and every
// call's frame marks are kept.
class MarkingSnac : public SpeechDecoder {
public:
    std::vector<float> decode(const SnacLevels& levels) override {
        // The first level holds c0 of each frame, which is the mark, so a recorded call reads as
        // the list of frame numbers in the decoded window.
        calls.push_back(levels.first);
        std::vector<float> out;
        // All samples of a frame carry its mark, so a test can tell from a sample's value which
        // frame it came from.
        for (const int32_t mark : levels.first) out.insert(out.end(), FRAME_SAMPLES, static_cast<float>(mark));
        return out;
    }
    std::vector<std::vector<int32_t>> calls;
};

// Returns the same ids for any text and keeps what it was given, so a test can prove that nothing
// was tokenised.
class CountingTokenizer : public PromptTokenizer {
public:
    std::vector<int64_t> encode(std::string_view text) const override {
        texts.emplace_back(text);
        return {128000, 7, 8};
    }
    // Mutable because encode is const in the interface but has to record its argument.
    mutable std::vector<std::string> texts;
};

// Holds the engine together with the doubles it was built from; the shared pointers let a test
// inspect them after the engine has used them. The engine must stay the last member, because
// members are initialised in declaration order and its constructor takes the other three.
struct Rig {
    explicit Rig(std::vector<std::vector<int64_t>> scripts)
        : lm(std::make_shared<ScriptedLm>(std::move(scripts))),
          snac(std::make_shared<MarkingSnac>()),
          tokenizer(std::make_shared<CountingTokenizer>()),
          engine(lm, tokenizer, snac, "cpu") {}
    std::shared_ptr<ScriptedLm> lm;
    std::shared_ptr<MarkingSnac> snac;
    std::shared_ptr<CountingTokenizer> tokenizer;
    Engine engine;
};

// Both ends are included, so range(0, 4) has five entries, like the windows written as frames 0–4.
std::vector<int32_t> range(int from, int to) {
    std::vector<int32_t> v;
    for (int i = from; i <= to; ++i) v.push_back(i);
    return v;
}

TEST(OrpheusPrompt, WrapsTheTrimmedTextInTheHumanTurn) {
    const orvane::testing::TempDir dir;
    tts_fixtures::write_orpheus_tokenizer(dir.path());
    const auto tokenizer = load_prompt_tokenizer(dir.path());
    const Engine engine(std::make_shared<ScriptedLm>(std::vector<std::vector<int64_t>>{{}}), tokenizer,
                        std::make_shared<MarkingSnac>(), "cpu");
    // The expected text has an em dash and a space in front and no outer white space, so the test
    // pins the prefix the engine adds as well as the trimming.
    const auto text_ids = tokenizer->encode("\u2014 Guten Tag");
    ASSERT_GE(text_ids.size(), 2u);
    EXPECT_EQ(text_ids.front(), 128000);  // the tokenizer's own BOS
    std::vector<int64_t> want = {START_OF_HUMAN};
    want.insert(want.end(), text_ids.begin(), text_ids.end());
    want.push_back(END_OF_TEXT);
    want.push_back(END_OF_HUMAN);
    EXPECT_EQ(engine._input_ids(" \t Guten Tag \n"), want);
}

TEST(OrpheusGenerate, BlankTextFailsBeforeAnythingIsTokenised) {
    Rig rig({speech(2, true)});
    // The last text ends in U+3000, the ideographic space, so blankness has to be judged on
    // Unicode white space and not just on ASCII.
    for (const char* text : {"", "   ", " \t\n\u3000"}) {
        try {
            rig.engine.generate(text);
            ADD_FAILURE() << "no error for '" << text << "'";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "TTS-Text ist leer.");
        }
        EXPECT_THROW(rig.engine.synthesize(text), std::invalid_argument);
        EXPECT_THROW(rig.engine.stream(text, [](const std::vector<float>&) {}), std::invalid_argument);
    }
    // One rig serves all the texts and all three entry points, so empty records here show that
    // none of those calls reached the tokenizer or the model.
    EXPECT_TRUE(rig.tokenizer->texts.empty());
    EXPECT_TRUE(rig.lm->settings.empty());
}

TEST(OrpheusGenerate, DefaultTokenLimitCountsCodePointsAndSettingsAreFixed) {
    struct Case {
        std::string text;
        int64_t want;
    };
    auto repeat = [](const std::string& unit, int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += unit;
        return s;
    };
    // The expected limits follow 12 tokens per code point, held within 420 and 4096: 35 gives 420,
    // 36 gives 432, 341 gives 4092, and 342 would give 4104 and is capped. The umlaut takes two
    // bytes in UTF-8, so counting bytes would turn 36 of them into 864.
    const std::vector<Case> cases = {
        {repeat("a", 10), 420},       {repeat("a", 35), 420},  {repeat("\u00e4", 36), 432},
        {"  " + repeat("a", 34), 432},  // white space around the text counts
        {repeat("a", 341), 4092},     {repeat("a", 342), 4096}, {repeat("\u00df", 900), 4096},
    };
    for (const auto& c : cases) {
        // A new rig for each case, so that settings[0] belongs to this text.
        Rig rig({speech(1, true)});
        rig.engine.generate(c.text);
        ASSERT_EQ(rig.lm->settings.size(), 1u);
        EXPECT_EQ(rig.lm->settings[0].max_new_tokens, c.want) << c.text.size() << " bytes";
    }
    Rig rig({speech(1, true)});
    // The explicit fourth argument replaces the computed limit, which would be 420 for five
    // characters.
    rig.engine.generate("Hallo", {}, {}, 77);
    const GenerationSettings& s = rig.lm->settings.at(0);
    EXPECT_EQ(s.max_new_tokens, 77);
    EXPECT_TRUE(s.do_sample);
    EXPECT_FLOAT_EQ(s.temperature, 0.6f);
    EXPECT_FLOAT_EQ(s.top_p, 0.95f);
    EXPECT_FLOAT_EQ(s.repetition_penalty, 1.1f);
    EXPECT_FALSE(s.top_k.has_value());  // the model's own default
    EXPECT_EQ(s.eos_token_id, END_OF_SPEECH);
    EXPECT_EQ(s.pad_token_id, END_OF_SPEECH);
}

TEST(OrpheusGenerate, RetryRules) {
    struct Case {
        const char* name;
        std::vector<std::vector<int64_t>> scripts;
        bool with_on_frames;
        size_t want_calls;
        int want_frames;  // −1: "Orpheus-TTS lieferte keine Audio-Codes."
    };
    // Without a frame callback, an attempt that is unfinished or empty is repeated once and the
    // second result counts, even when it is worse. With a callback there is a single attempt, and
    // unfinished frames are kept.
    const std::vector<Case> cases = {
        {"finished at once", {speech(3, true)}, false, 1, 3},
        {"unfinished, then unfinished: the second is kept", {speech(3, false), speech(5, false)}, false, 2, 5},
        {"unfinished, then nothing: fails although the first had frames", {speech(3, false), {END_OF_SPEECH}}, false, 2, -1},
        {"nothing, then finished", {{END_OF_SPEECH}, speech(2, true)}, false, 2, 2},
        {"nothing twice", {{START_OF_SPEECH, END_OF_SPEECH}}, false, 2, -1},
        {"streaming: unfinished frames are kept", {speech(4, false)}, true, 1, 4},
        {"streaming: nothing fails after one attempt", {{END_OF_SPEECH}}, true, 1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.scripts);
        // The callback does nothing; its mere presence selects the streaming rules. The other
        // cases pass an empty function object.
        const OnFrames on_frames = c.with_on_frames ? OnFrames([](const std::vector<Frame>&) {}) : OnFrames();
        // An unfinished script stands for a generation cut by the token limit.
        if (c.want_frames < 0) {
            try {
                rig.engine.generate("Hallo", {}, on_frames, 1000);
                ADD_FAILURE() << "no error";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Orpheus-TTS lieferte keine Audio-Codes.");
            }
        } else {
            const auto frames = rig.engine.generate("Hallo", {}, on_frames, 1000);
            ASSERT_EQ(static_cast<int>(frames.size()), c.want_frames);
            // Marks count from 0, so the last one is the frame count minus 1. For the second
            // attempt of five frames that is 4, which the first attempt with three frames could
            // not give.
            EXPECT_EQ(frames.back()[0], c.want_frames - 1);
        }
        EXPECT_EQ(rig.lm->settings.size(), c.want_calls);
    }
}

TEST(OrpheusGenerate, ProgressReportsGrownFrameListsOnEverySeventhToken) {
    Rig rig({speech(3, true)});  // 1 + 21 + 1 tokens
    std::vector<size_t> reported;
    const auto frames = rig.engine.generate("Hallo", {}, [&](const std::vector<Frame>& f) { reported.push_back(f.size()); });
    // After 7 tokens (start + 6 codes) there is no whole frame yet; after 14
    // and 21 there are 1 and 2; the 23rd token is no multiple of seven.
    EXPECT_EQ(reported, (std::vector<size_t>{1, 2}));
    // The third frame is complete at token 22, after the last report at 21, so it appears in the
    // result without having been reported.
    EXPECT_EQ(frames.size(), 3u);
}

TEST(OrpheusCancel, TrueFromTheStartStopsAfterTheFirstTokenWithoutAudio) {
    Rig rig({speech(30, true)});
    int emits = 0;
    EXPECT_THROW(rig.engine.stream("Hallo", [&](const std::vector<float>&) { ++emits; }, [] { return true; }),
                 OrpheusCancelled);
    // The criterion is polled after a token is appended, so one token is produced even though
    // cancellation was wanted from the start.
    EXPECT_EQ(rig.lm->produced, 1);
    EXPECT_EQ(emits, 0);
    EXPECT_TRUE(rig.snac->calls.empty());

    Rig whole({speech(30, true)});
    EXPECT_THROW(whole.engine.synthesize("Hallo", [] { return true; }), OrpheusCancelled);
    EXPECT_EQ(whole.lm->settings.size(), 1u);  // no second attempt
}

TEST(OrpheusCancel, TrueOnlyAfterGeneratingIsRaisedBeforeFramesAreCut) {
    // The script has 22 tokens and no end token, so generation runs to its end and cancellation
    // first shows in the check after it.
    Rig rig({speech(3, false)});
    int emits = 0;
    int polls = 0;
    const Cancelled after = [&] {
        ++polls;
        return rig.lm->returned;
    };
    EXPECT_THROW(rig.engine.stream("Hallo", [&](const std::vector<float>&) { ++emits; }, after), OrpheusCancelled);
    EXPECT_EQ(polls, 22 + 1);  // once per generated token, once after
    EXPECT_EQ(emits, 0);
    EXPECT_TRUE(rig.snac->calls.empty());

    Rig unfinished({speech(3, false)});
    EXPECT_THROW(unfinished.engine.generate("Hallo", [&] { return unfinished.lm->returned; }), OrpheusCancelled);
    // An unfinished first attempt would normally be repeated, so a single call shows that the
    // cancel check comes before the retry decision.
    EXPECT_EQ(unfinished.lm->settings.size(), 1u);  // unfinished, yet no retry
}

TEST(OrpheusStream, WindowsDecodeContextAndHandOutEachFrameOnce) {
    Rig rig({speech(23, true)});
    std::vector<std::vector<float>> chunks;
    rig.engine.stream("Hallo", [&](const std::vector<float>& c) { chunks.push_back(c); });
    // Decoded windows: frames 0–4, 0–12, 8–20, 16–22.
    ASSERT_EQ(rig.snac->calls.size(), 4u);
    EXPECT_EQ(rig.snac->calls[0], range(0, 4));
    EXPECT_EQ(rig.snac->calls[1], range(0, 12));
    // Frame 12 is the next to hand out, so decoding starts four frames earlier at 8. It runs to
    // 20, one frame past the last emitted frame 19, as right context. The final window has no
    // frame to its right and emits up to its end.
    EXPECT_EQ(rig.snac->calls[2], range(8, 20));
    EXPECT_EQ(rig.snac->calls[3], range(16, 22));
    // Emitted: frames 0–3, 4–11, 12–19, 20–22, 2048 samples each.
    const std::vector<std::pair<int, int>> want = {{0, 3}, {4, 11}, {12, 19}, {20, 22}};
    ASSERT_EQ(chunks.size(), want.size());
    for (size_t c = 0; c < chunks.size(); ++c) {
        const auto [first, last] = want[c];
        ASSERT_EQ(chunks[c].size(), static_cast<size_t>(last - first + 1) * FRAME_SAMPLES) << "chunk " << c;
        for (size_t i = 0; i < chunks[c].size(); ++i) {
            // The quotient is the frame's place within the chunk: sample 2048 of the second chunk
            // must hold 4 + 1 = 5. A repeated, skipped or misplaced context frame would show here
            // as a wrong value.
            ASSERT_EQ(chunks[c][i], static_cast<float>(first + static_cast<int>(i / FRAME_SAMPLES))) << "chunk " << c;
        }
    }
}

TEST(OrpheusStream, ShortUtteranceGoesOutInOneFinalChunk) {
    Rig rig({speech(3, true)});
    std::vector<size_t> sizes;
    rig.engine.stream("Hallo", [&](const std::vector<float>& c) { sizes.push_back(c.size()); });
    // Three frames are fewer than the five of the first window, so nothing goes out until
    // generation ends: 3 * 2048 = 6144 samples.
    EXPECT_EQ(sizes, (std::vector<size_t>{6144}));
    ASSERT_EQ(rig.snac->calls.size(), 1u);
    EXPECT_EQ(rig.snac->calls[0], range(0, 2));
}

TEST(OrpheusDecode, EmptyListSkipsTheDecoderAndFramesGive2048SamplesEach) {
    // The script is empty because decode is called directly and the language model takes no part.
    Rig rig(std::vector<std::vector<int64_t>>{{}});
    EXPECT_TRUE(rig.engine.decode({}).empty());
    EXPECT_TRUE(rig.snac->calls.empty());
    const std::vector<Frame> frames = {{1, 2, 3, 4, 5, 6, 7}, {8, 9, 10, 11, 12, 13, 14}};
    EXPECT_EQ(rig.engine.decode(frames).size(), 2u * 2048u);
    const auto [samples, rate] = Rig({speech(2, true)}).engine.synthesize("Hallo");
    EXPECT_EQ(samples.size(), 2u * 2048u);
    EXPECT_EQ(rate, 24000);
    EXPECT_EQ(Engine::sample_rate, 24000);
}

TEST(OrpheusSpeakers, ANewListEachTime) {
    Rig rig(std::vector<std::vector<int64_t>>{{}});
    auto voices = rig.engine.get_supported_speakers();
    ASSERT_EQ(voices.size(), 1u);
    const std::string voice = voices[0];
    // Changing and extending the returned list must not reach the engine, so the second call still
    // gives the single original voice.
    voices[0] = "anders";
    voices.push_back("mehr");
    EXPECT_EQ(rig.engine.get_supported_speakers(), std::vector<std::string>{voice});
}

}  // namespace
