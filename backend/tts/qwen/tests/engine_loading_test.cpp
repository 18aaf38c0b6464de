// Module constants, the availability probe, reading a model folder and
// building the engine from it.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "qwen_test_support.h"
#include "tts/frontend/tts_catalog.h"
#include "tts/qwen/speech_tokenizer.h"
#include "tts/qwen/qwen_constants.h"

namespace orvane::tts::qwen {
namespace {

using tts::qwen::test::engine_from;
using tts::qwen::test::write_folder;
using tts_fixtures::qwen_fixture;

// The expected values follow 50 + 1.875 * characters, rounded down. At 80 ms a frame, 50 frames
// are the four seconds and 1.875 frames are 0.15 s per character. Ten characters give 68.75 and so
// 68; a thousand give 1925 exactly.
TEST(FrameBudget, FourSecondsPlusPerCharacter) {
    const struct {
        std::string text;
        int frames;
    } cases[] = {
        {"", 50},
        {"a", 51},
        {std::string(10, 'x'), 68},
        {std::string(100, 'x'), 237},
        {std::string(1000, 'x'), 1925},
        {"\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x84\xC3\x96", 59},  // five umlauts count five
    };
    // The failure text shows bytes while the budget counts characters, so the umlaut case would
    // report 10 bytes for its five characters.
    for (const auto& c : cases) EXPECT_EQ(max_frames_for(c.text), c.frames) << c.text.size() << " bytes";
}

TEST(Availability, TrueHereUnlessAProbeSaysOtherwise) {
    EXPECT_TRUE(mlx_available());
    set_mlx_probe([] { return false; });
    EXPECT_FALSE(mlx_available());
    // A probe that throws counts as "not available"; the exception must not reach the caller of
    // mlx_available().
    set_mlx_probe([]() -> bool { throw std::runtime_error("probe failed"); });
    EXPECT_FALSE(mlx_available());
    // An empty function brings back the default answer. The probe outlives the call that sets it,
    // so without this line later tests in the same process would still meet the throwing one.
    set_mlx_probe({});
    EXPECT_TRUE(mlx_available());
}

TEST(ModelLoading, SpeakersInConfigOrderWithIdsAndDialects) {
    const orvane::testing::TempDir dir;
    const auto model = QwenModel::load(write_folder(dir, "m", qwen_fixture(1)));
    const auto speakers = model->get_supported_speakers();
    // Asserted first, because the loop below indexes both lists with one counter.
    ASSERT_EQ(speakers.size(), tts::frontend::QWEN_VOICES.size());
    for (size_t i = 0; i < speakers.size(); ++i) EXPECT_EQ(speakers[i], tts::frontend::QWEN_VOICES[i]);
    const auto& tc = model->config.talker_config;
    // "ryan" is written as a one-element list.
    EXPECT_EQ(tc.spk_id[1].first, "ryan");
    // The list form must yield the same kind of id as a plain number: the second speaker's id
    // directly follows the first's.
    EXPECT_EQ(tc.spk_id[1].second, tc.spk_id[0].second + 1);
    ASSERT_EQ(tc.spk_is_dialect.size(), 1u);
    EXPECT_EQ(tc.spk_is_dialect.at("eric"), "sichuan_dialect");
    // Start of the top 1024 ids of the talker's vocabulary. Speakers, languages and control codes
    // must all lie there, the same block that the engine's suppression mask covers.
    const int64_t block = tc.vocab_size - 1024;
    for (const auto& [name, id] : tc.spk_id) EXPECT_GE(id, block) << name;
    for (const auto& [name, id] : tc.codec_language_id) EXPECT_GE(id, block) << name;
    for (const int64_t id : {tc.codec_pad_id, tc.codec_bos_id, tc.codec_eos_token_id, tc.codec_think_id,
                             tc.codec_nothink_id, tc.codec_think_bos_id, tc.codec_think_eos_id}) {
        EXPECT_GE(id, block);
    }
    EXPECT_EQ(model->config.tts_model_size, "1b7");
    EXPECT_TRUE(model->tokenizer);
    ASSERT_TRUE(model->speech_tokenizer);
    // Both counts must agree, because the decoder refuses codes with another number of groups than
    // its own.
    EXPECT_EQ(model->speech_tokenizer->decoder->config().num_quantizers, tc.num_code_groups);

    const auto small = QwenModel::load(write_folder(dir, "s", qwen_fixture(1, tts_fixtures::qwen_small_shape())));
    EXPECT_EQ(small->config.tts_model_size, "0b6");
    // The small shape has no projection, and its absence is no error here. The "projection needed"
    // case in the next test shows the opposite for the default shape.
    EXPECT_FALSE(small->code_predictor.small_to_mtp_projection);
}

TEST(ModelLoading, MissingKeysAndTensorsAreNamed) {
    const orvane::testing::TempDir dir;
    const struct {
        std::string what;
        // Breaks one thing in an otherwise loadable fixture, either a key of the configuration or
        // a tensor.
        std::function<void(tts_fixtures::QwenFixture&)> change;
        std::string message;
    } cases[] = {
        {"key", [](auto& f) { f.config["talker_config"].erase("codec_bos_id"); }, "'talker_config.codec_bos_id'"},
        {"top key", [](auto& f) { f.config.erase("tts_pad_token_id"); }, "'tts_pad_token_id'"},
        {"nested key", [](auto& f) { f.config["talker_config"]["code_predictor_config"].erase("vocab_size"); },
         "'talker_config.code_predictor_config.vocab_size'"},
        {"tensor",
         [](auto& f) { std::erase_if(f.tensors, [](const auto& t) { return t.name == "talker.model.layers.1.mlp.up_proj.weight"; }); },
         "talker.model.layers.1.mlp.up_proj.weight"},
        {"head",
         [](auto& f) { std::erase_if(f.tensors, [](const auto& t) { return t.name == "talker.code_predictor.lm_head.2.weight"; }); },
         "talker.code_predictor.lm_head.2.weight"},
        {"activation", [](auto& f) { f.config["talker_config"]["hidden_act"] = "gelu"; },
         "'talker_config.hidden_act' wird nicht unterstützt: gelu"},
        {"shape", [](auto& f) { f.config["talker_config"]["text_vocab_size"] = 100; },
         "talker.model.text_embedding.weight hat die Form (512, 24) statt (100, 24)"},
        {"projection needed",
         [](auto& f) {
             // Matches by part of the name, so the projection's weight and its bias go together.
             // The error must then name the weight.
             std::erase_if(f.tensors, [](const auto& t) { return t.name.find("small_to_mtp") != std::string::npos; });
         },
         "talker.code_predictor.small_to_mtp_projection.weight"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh fixture for each case, since the change edits it in place.
        auto f = qwen_fixture(2);
        c.change(f);
        const auto folder = write_folder(dir, "m" + std::to_string(n++), f);
        try {
            QwenModel::load(folder);
            ADD_FAILURE() << "loaded";
        } catch (const ModelLoadError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

TEST(EngineConstruction, ForeignTypeIsRefusedWithNothingTaken) {
    auto f = qwen_fixture(3);
    f.config["tts_model_type"] = "base";
    const orvane::testing::TempDir dir;
    const auto model = QwenModel::load(write_folder(dir, "m", f));
    try {
        // The constructor moves layers out of the model, as the next test shows, so the type has
        // to be checked before anything is taken.
        Engine engine(model);
        ADD_FAILURE() << "built";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "MLX-TTS benoetigt ein Qwen3-TTS-CustomVoice-Modell.");
    }
    // The refused engine must not keep a share of the model; the local pointer is the one owner
    // left.
    EXPECT_EQ(model.use_count(), 1);
    for (const auto& l : model->talker.layers) EXPECT_TRUE(holds_weights(l));
    for (const auto& l : model->code_predictor.layers) EXPECT_TRUE(holds_weights(l));
}

TEST(EngineConstruction, MissingTypeCountsAsCustomVoiceAndLayersMoveIntoTheEngine) {
    auto f = qwen_fixture(3);
    f.config.erase("tts_model_type");
    const auto engine = engine_from(f);
    EXPECT_EQ(engine->t_layers.size(), 2u);
    EXPECT_EQ(engine->c_layers.size(), 2u);
    EXPECT_EQ(engine->G, 4);
    EXPECT_EQ(engine->cV, 64);
    // The weights now belong to the engine's own layers, and the model it still points to must not
    // hold them a second time.
    for (const auto& l : engine->model->talker.layers) EXPECT_FALSE(holds_weights(l));
    for (const auto& l : engine->model->code_predictor.layers) EXPECT_FALSE(holds_weights(l));
    const auto speakers = engine->get_supported_speakers();
    EXPECT_EQ(speakers.front(), "serena");
}

TEST(EngineConstruction, VocabularyBelowTopKIsRefused) {
    tts_fixtures::QwenShape shape;
    // One below the limit, the largest vocabulary that still has too few ids to pick TOP_K from.
    shape.codes = TOP_K - 1;
    const orvane::testing::TempDir dir;
    const auto model = QwenModel::load(write_folder(dir, "m", qwen_fixture(4, shape)));
    // The braces matter: written as a statement, Engine(model) would declare a new variable called
    // model instead of building an engine from the existing one.
    EXPECT_THROW(Engine{model}, std::invalid_argument);
}

TEST(EngineConstruction, SuppressionMaskCoversTheTopBlockButEos) {
    const auto engine = engine_from(qwen_fixture(5));
    const auto mask = engine->suppress.values();
    const int64_t V = engine->tcfg->vocab_size;
    ASSERT_EQ(static_cast<int64_t>(mask.size()), V);
    const int64_t eos = engine->eos;
    for (int64_t i = 0; i < V; ++i) {
        // The end-of-speech id lies inside the block but stays open, or a generation could not
        // choose to end. With a vocabulary of 3072, ids 0 to 2047 are open and 2048 to 3071 are
        // suppressed apart from that one.
        const bool suppressed = i >= V - 1024 && i != eos;
        if (suppressed) {
            // std::isinf accepts both signs, so the sign is checked separately; plus infinity
            // would favour the id instead of ruling it out.
            EXPECT_TRUE(std::isinf(mask[static_cast<size_t>(i)]) && mask[static_cast<size_t>(i)] < 0) << i;
        } else {
            EXPECT_EQ(mask[static_cast<size_t>(i)], 0.0f) << i;
        }
    }
}

TEST(EngineConstruction, ProjectionAbsentOrWithoutBias) {
    const auto small = engine_from(qwen_fixture(6, tts_fixtures::qwen_small_shape()));
    EXPECT_FALSE(small->has_proj_w());
    EXPECT_FALSE(small->has_proj_b());
    const tts::neural::Tensor x = tts::neural::Tensor::full({1, 2, 32}, 0.5f);
    // Without a projection proj() must hand its input back unchanged, so callers need not tell the
    // two kinds of model apart.
    EXPECT_EQ(small->proj(x).values(), x.values());

    tts_fixtures::QwenShape no_bias;
    no_bias.projection_bias = false;
    const auto bare = engine_from(qwen_fixture(6, no_bias));
    EXPECT_TRUE(bare->has_proj_w());
    EXPECT_FALSE(bare->has_proj_b());
    // A missing bias must not turn the projection off: the last dimension still goes from 32 to
    // 16.
    EXPECT_EQ(bare->proj(x).dim(2), 16);

    const auto full = engine_from(qwen_fixture(6));
    EXPECT_TRUE(full->has_proj_b());
}

}  // namespace
}  // namespace orvane::tts::qwen
