// Loading an Orpheus model folder (configuration, generation defaults,
// refusals), the cached decode against a full recompute, and the engine
// built from the tiny fixture folders speaking reproducibly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvane/testing/float_close.h"
#include "orvane/testing/isolated_home.h"
#include "orvane/testing/orpheus_fixture.h"
#include "orvane/testing/snac_fixture.h"
#include "tts/orpheus/llama_generation.h"
#include "tts/orpheus/llama_model.h"
#include "tts/orpheus/engine.h"

namespace {

using namespace orvane::tts::orpheus;
using tts_fixtures::OrpheusShape;

// Turns a thrown std::exception into its message so that tests can search it. An exception of
// another type passes through and fails the test.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST(LlamaConfig, ReadsTheKeysAndItsDefaults) {
    // head_dim, num_key_value_heads and top_k are left out on purpose: the checks below expect 64
    // / 8 = 8, the number of attention heads, and 50 in their place.
    nlohmann::json j = {{"hidden_size", 64}, {"intermediate_size", 96}, {"num_hidden_layers", 3},
                        {"num_attention_heads", 8}, {"vocab_size", 200000}, {"rms_norm_eps", 1e-5},
                        {"rope_theta", 500000.0}, {"tie_word_embeddings", true},
                        {"rope_scaling", {{"rope_type", "llama3"}, {"factor", 32.0}, {"low_freq_factor", 1.0},
                                          {"high_freq_factor", 4.0}, {"original_max_position_embeddings", 8192}}}};
    const LlamaConfig c = LlamaConfig::from_json(j);
    EXPECT_EQ(c.head_dim, 8);  // hidden / heads without head_dim
    EXPECT_EQ(c.num_key_value_heads, 8);
    EXPECT_TRUE(c.tie_word_embeddings);
    ASSERT_TRUE(c.rope_scaling.has_value());
    EXPECT_EQ(c.rope_scaling->factor, 32.0);
    EXPECT_EQ(c.top_k, 50);

    for (const auto& [key, value] : std::vector<std::pair<std::string, nlohmann::json>>{
             {"hidden_act", "gelu"},
             {"attention_bias", true},
             {"rope_scaling", {{"rope_type", "yarn"}, {"factor", 4.0}}},
             {"num_attention_heads", 0}}) {
        // Each case changes one key in a copy of the accepted configuration, so the refusal can
        // come from that key alone. Zero heads matters because the head size is derived by
        // dividing by it.
        nlohmann::json bad = j;
        bad[key] = value;
        EXPECT_THROW(LlamaConfig::from_json(bad), ModelLoadError) << key;
    }
}

TEST(LlamaConfig, ScaledRopeKeepsShortDividesLongAndBlendsTheBand) {
    // The values are factor, low and high frequency factor, and original length. The band edges
    // follow as 8192 / 4 = 2048 and 8192 / 1 = 8192.
    const Llama3RopeScaling s{32.0, 1.0, 4.0, 8192.0};
    // A head size of 8 gives four frequencies, one per pair of dimensions, which is enough to have
    // wavelengths below, inside and above the band.
    const auto plain = llama3_inv_freq(8, 500000.0, std::nullopt);
    const auto scaled = llama3_inv_freq(8, 500000.0, s);
    ASSERT_EQ(scaled.size(), 4u);
    // Wavelengths 6.3, 167, 4443 and 118 000 against the band 2048..8192.
    EXPECT_FLOAT_EQ(scaled[0], plain[0]);
    EXPECT_FLOAT_EQ(scaled[1], plain[1]);
    // For wavelength 4443 this is (1.844 − 1) / 3, about 0.28. The expected value thus mixes 72
    // percent of the divided frequency with 28 percent of the plain one; the 3 is the high factor
    // minus the low one.
    const double smooth = (8192.0 / (2.0 * M_PI / plain[2]) - 1.0) / 3.0;
    EXPECT_NEAR(scaled[2], (1.0 - smooth) * plain[2] / 32.0 + smooth * plain[2], 1e-9);
    EXPECT_FLOAT_EQ(scaled[3], plain[3] / 32.0f);
}

TEST(LlamaModelLoad, GenerationDefaultsAndRefusedFolders) {
    const orvane::testing::TempDir dir;
    OrpheusShape shape;
    shape.top_k = 40;
    tts_fixtures::write_orpheus_fixture(1, dir / "k40", shape, 2);
    EXPECT_EQ(LlamaModel::load(dir / "k40")->config().top_k, 40);
    // With the key gone, and further down with the whole generation file gone, the loader has to
    // fall back to 50.
    shape.top_k.reset();
    tts_fixtures::write_orpheus_fixture(1, dir / "nokey", shape);
    EXPECT_EQ(LlamaModel::load(dir / "nokey")->config().top_k, 50);
    shape.generation_config = false;
    tts_fixtures::write_orpheus_fixture(1, dir / "nofile", shape);
    EXPECT_EQ(LlamaModel::load(dir / "nofile")->config().top_k, 50);

    OrpheusShape small;
    // The highest audio id is 128266 + 7 * 4096 − 1 = 156937, so 156938 rows are needed. This
    // vocabulary is one short, and the message must name the required size.
    small.lm.vocab = 156937;
    tts_fixtures::write_orpheus_fixture(1, dir / "small", small);
    EXPECT_NE(error_of([&] { LlamaModel::load(dir / "small"); }).find("156938"), std::string::npos);
    small.lm.vocab = 156938;  // exactly every audio id
    tts_fixtures::write_orpheus_fixture(1, dir / "exact", small);
    EXPECT_EQ(LlamaModel::load(dir / "exact")->vocab_size(), 156938);

    OrpheusShape untied;
    untied.tied = false;
    tts_fixtures::write_orpheus_fixture(1, dir / "untied", untied);
    // The folder was complete until here, so the refusal comes from the missing configuration.
    std::filesystem::remove(dir / "untied" / "config.json");
    EXPECT_THROW(LlamaModel::load(dir / "untied"), ModelLoadError);
    auto cfg = tts_fixtures::orpheus_config_json(untied);
    // The configuration returns with a hidden size that no longer fits the stored weights, and the
    // error must name the tensor that disagrees.
    cfg["hidden_size"] = 24;
    tts_fixtures::write_file(dir / "untied" / "config.json", cfg.dump());
    EXPECT_NE(error_of([&] { LlamaModel::load(dir / "untied"); }).find("model.embed_tokens.weight"), std::string::npos);
}

TEST(LlamaModelForward, CachedDecodeEqualsFullRecompute) {
    const orvane::testing::TempDir dir;
    for (const bool tied : {true, false}) {
        OrpheusShape shape;
        shape.tied = tied;
        tts_fixtures::write_orpheus_fixture(5, dir / (tied ? "t" : "u"), shape);
        const auto model = LlamaModel::load(dir / (tied ? "t" : "u"));
        const std::vector<int64_t> ids = {128000, 17, 130000, 156937, 5, 128258, 99, 140000};
        // Without a cache, and with the last argument true, this yields one row of logits for each
        // of the eight positions, which serves as the reference.
        const auto full = model->forward(ids, nullptr, true);
        auto cache = model->new_cache();
        // Three ids go in at once and the other five singly, so the cache is tested both for a
        // prompt and for single steps. Collecting the rows in order gives the same layout as the
        // full pass.
        std::vector<float> stepped = model->forward({ids.begin(), ids.begin() + 3}, &cache, true).values();
        for (size_t i = 3; i < ids.size(); ++i) {
            const auto row = model->forward({ids[i]}, &cache).values();
            stepped.insert(stepped.end(), row.begin(), row.end());
        }
        EXPECT_TRUE(neural_test::close(stepped, full.values(), 1e-5)) << (tied ? "tied" : "untied");
        // An id past the vocabulary has to throw instead of reading beyond the embedding table.
        EXPECT_THROW(model->forward({156940}, nullptr), std::out_of_range);
    }
}

TEST(LlamaGeneration, StepsMatchAFullRecomputeAndStopAsTheLoopStops) {
    const orvane::testing::TempDir dir;
    OrpheusShape shape;
    shape.speaking = true;
    tts_fixtures::write_orpheus_fixture(3, dir.path(), shape);
    const std::shared_ptr<const LlamaModel> model = LlamaModel::load(dir.path());
    const std::vector<int64_t> prompt = {START_OF_HUMAN, 128000, 40, 41, END_OF_TEXT, END_OF_HUMAN};
    // top_k stays unset, so the generator has to take the model's own value; the comparison chain
    // below reads it from the configuration for that reason.
    GenerationSettings s;
    s.temperature = 0.6f;
    s.top_p = 0.95f;
    s.repetition_penalty = 1.1f;
    s.max_new_tokens = 40;
    s.eos_token_id = END_OF_SPEECH;
    s.pad_token_id = END_OF_SPEECH;
    for (const uint64_t seed : {1u, 2u, 3u}) {
        LlamaGenerator generator(model, std::make_shared<SeededRandom>(seed));
        size_t calls = 0;
        const auto out = generator.generate(prompt, s, [&](const std::vector<int64_t>& ids) {
            ++calls;
            // The criterion receives the prompt followed by the generated ids, so on its first
            // call the length is the prompt plus one.
            EXPECT_EQ(ids.size(), prompt.size() + calls);  // after every appended token
            return false;
        });
        ASSERT_GT(out.size(), prompt.size());
        const size_t fresh = out.size() - prompt.size();
        EXPECT_EQ(calls, fresh);
        // Ends on END_OF_SPEECH (kept) or at the limit.
        EXPECT_TRUE(out.back() == END_OF_SPEECH || fresh == 40u) << fresh;
        // Counts after the prompt only. The end token may occur once, as the last token; an
        // earlier one would mean the loop ran on past it.
        EXPECT_EQ(std::count(out.begin() + static_cast<std::ptrdiff_t>(prompt.size()), out.end(), END_OF_SPEECH),
                  out.back() == END_OF_SPEECH ? 1 : 0);
        EXPECT_EQ(out[prompt.size()], START_OF_SPEECH);  // the steered weights speak

        // The same draws over a full recompute per step, penalising prompt
        // and generated ids, give the same tokens.
        SeededRandom random(seed);
        std::vector<int64_t> ids = prompt;
        // Aggregate initialisation follows the field order: repetition penalty, temperature,
        // top_k, top_p.
        const SamplingSettings chain{1.1f, 0.6f, model->config().top_k, 0.95f};
        while (ids.size() < out.size()) {
            // The row is computed anew for each step because sample_next overwrites it with
            // penalised and filtered values.
            std::vector<float> row = model->forward(ids, nullptr).values();
            ids.push_back(sample_next(row, ids, chain, random));
        }
        EXPECT_EQ(ids, out) << "seed " << seed;
    }
    // A criterion that returns true ends generation after that token.
    LlamaGenerator generator(model, std::make_shared<SeededRandom>(1));
    // The criterion turns true at the third new token, and that token must remain in the result.
    const auto out = generator.generate(prompt, s, [&](const std::vector<int64_t>& ids) { return ids.size() == prompt.size() + 3; });
    EXPECT_EQ(out.size(), prompt.size() + 3);
}

TEST(OrpheusLoad, OnlyTheCpuDevice) {
    // Neither folder exists, so a message about the device shows that the device is checked before
    // anything is loaded.
    const std::string e = error_of([] { Engine::from_pretrained("/nonexistent", "/nonexistent", "cuda", "bfloat16"); });
    EXPECT_NE(e.find("\"cpu\""), std::string::npos) << e;
    EXPECT_THROW(Engine::from_pretrained("/nonexistent", "/nonexistent", "mps", "float16"), std::invalid_argument);
}

TEST(OrpheusLoad, TheFixtureSpeaksTheSameForTheSameSeed) {
    const orvane::testing::TempDir dir;
    OrpheusShape shape;
    shape.speaking = true;
    tts_fixtures::write_orpheus_fixture(3, dir / "model", shape);
    tts_fixtures::write_snac_fixture(4, dir / "snac");
    auto run = [&](uint64_t seed) {
        // Each run loads a new engine, so its random draws start again from the seed and do not
        // continue those of an earlier run.
        const auto engine = Engine::from_pretrained(dir / "model", dir / "snac", "cpu", "bfloat16", seed);
        return engine->synthesize("Guten Tag").first;
    };
    const auto a = run(1);
    ASSERT_FALSE(a.empty());
    // The decoder yields whole frames, so the length must be a multiple of 2048.
    EXPECT_EQ(a.size() % FRAME_SAMPLES, 0u);
    // Checked before the runs are compared, because NaN is unequal to itself and would make equal
    // runs look different.
    for (const float v : a) ASSERT_TRUE(std::isfinite(v));
    EXPECT_EQ(run(1), a);
    // A different seed has to change the audio; otherwise the equality above could also hold for
    // an engine that ignores its seed.
    EXPECT_NE(run(2), a);
}

}  // namespace
