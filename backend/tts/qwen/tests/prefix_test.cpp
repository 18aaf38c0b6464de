// The prompt prefix of a voice: the thinking block per language and
// dialect, the instruction block, and the cache's keys.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "orvane/testing/error_of.h"
#include "orvane/testing/float_close.h"
#include "qwen_test_support.h"
#include "tts/neural/ops.h"

namespace orvane::tts::qwen {
namespace {

using tts::neural::Tensor;
using neural_test::close;

// These tests check the prompt prefix that the engine builds for a speaker, a language and an
// optional instruction, and the cache that keeps it. `expected_head` assembles the same head from
// the tokenizer and the embedding tables, so the engine's result is compared with an independent
// construction rather than with stored numbers. The tests then use entry addresses and the cache's
// size to tell a hit from a new entry, and check that a failed build leaves no entry.
class PrefixTest : public ::testing::Test {
protected:
    // A fresh engine for each test: the cache counts below start from zero, and one test removes
    // the tokenizer and embedding tables for good.
    void SetUp() override { engine = tts::qwen::test::engine_from(tts_fixtures::qwen_fixture(11)); }

    const TalkerConfig& tc() const { return *engine->tcfg; }
    int64_t language(const std::string& name) const { return tc().codec_language_id.at(name); }
    // The name is matched exactly, although `_prefix` itself also accepts "Ryan"; a name that is
    // not found gives -1, so pass the spelling stored in `spk_id`.
    int64_t speaker(const std::string& name) const {
        for (const auto& [n, id] : tc().spk_id)
            if (n == name) return id;
        return -1;
    }
    Tensor text(const std::string& s) { return engine->_embed_text(engine->encode(s)); }

    // The head the prefix must build from its parts: the optional
    // instruction, the assistant line and the dual-track block.
    Tensor expected_head(const std::vector<int64_t>& thinking, int64_t spk, const std::optional<std::string>& instruction) {
        const QwenConfig& c = engine->model->config;
        std::vector<int64_t> codec = thinking;
        codec.push_back(spk);
        codec.push_back(tc().codec_pad_id);
        const auto n = static_cast<int64_t>(codec.size());
        // Text and codec rows are added position by position, so both lists need the same length.
        // With three thinking ids the codec list has 3 + 2 = 5 entries, and the text track is four
        // pads followed by the bos.
        std::vector<int64_t> track(static_cast<size_t>(n - 1), c.tts_pad_token_id);
        track.push_back(c.tts_bos_token_id);
        std::vector<Tensor> blocks;
        // Only the presence of a value is tested here: an empty string would still add a user
        // block, unlike in `_prefix`.
        if (instruction) blocks.push_back(text("<|im_start|>user\n" + *instruction + "<|im_end|>\n"));
        blocks.push_back(text("<|im_start|>assistant\n"));
        blocks.push_back(tts::neural::add(engine->_embed_text(track), engine->codec_embedding(codec)));
        return tts::neural::concatenate(blocks, 1);
    }

    std::unique_ptr<Engine> engine;
};

TEST_F(PrefixTest, ThinkingBlockPerLanguageAndDialect) {
    const auto& t = tc();
    const int64_t sichuan = language("sichuan_dialect");
    // Eric's dialect replaces both "chinese" and "auto", but an explicit "german" wins over it. An
    // unknown language gives the nothink block even for eric, and the language's case does not
    // matter.
    const struct {
        std::string speaker, language;
        std::vector<int64_t> thinking;
    } cases[] = {
        {"ryan", "auto", {t.codec_nothink_id, t.codec_think_bos_id, t.codec_think_eos_id}},
        {"ryan", "German", {t.codec_think_id, t.codec_think_bos_id, language("german"), t.codec_think_eos_id}},
        {"ryan", "klingon", {t.codec_nothink_id, t.codec_think_bos_id, t.codec_think_eos_id}},
        {"eric", "chinese", {t.codec_think_id, t.codec_think_bos_id, sichuan, t.codec_think_eos_id}},
        {"eric", "Auto", {t.codec_think_id, t.codec_think_bos_id, sichuan, t.codec_think_eos_id}},
        {"eric", "german", {t.codec_think_id, t.codec_think_bos_id, language("german"), t.codec_think_eos_id}},
        {"eric", "klingon", {t.codec_nothink_id, t.codec_think_bos_id, t.codec_think_eos_id}},
    };
    const Tensor assistant = text("<|im_start|>assistant\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.speaker + "/" + c.language);
        const Prefix& p = engine->_prefix(c.speaker, c.language, std::nullopt);
        // L = thinking block + speaker + pad + bos; the dual track has L − 1.
        const auto L = static_cast<int64_t>(c.thinking.size()) + 3;
        // For German the thinking block has four ids, so L is 7 and six positions follow the
        // assistant line.
        EXPECT_EQ(p.head.dim(1), assistant.dim(1) + L - 1);
        EXPECT_TRUE(close(p.head.values(), expected_head(c.thinking, speaker(c.speaker), std::nullopt).values(), 1e-6));
        // Tolerance 0, because this is a plain table row; the head is a sum of embeddings and gets
        // 1e-6.
        EXPECT_TRUE(close(p.codec_pad.values(), engine->codec_embedding({t.codec_pad_id}).values(), 0));
        EXPECT_TRUE(close(p.codec_bos.values(), engine->codec_embedding({t.codec_bos_id}).values(), 0));
    }
    const Prefix& p = engine->_prefix("ryan", "auto", std::nullopt);
    const QwenConfig& c = engine->model->config;
    EXPECT_TRUE(close(p.tts_eos.values(), engine->_embed_text({c.tts_eos_token_id}).values(), 1e-6));
    EXPECT_TRUE(close(p.tts_pad.values(), engine->_embed_text({c.tts_pad_token_id}).values(), 1e-6));
    EXPECT_EQ(p.head.dim(1), assistant.dim(1) + 5);
}

TEST_F(PrefixTest, InstructionBlockOnlyForANonEmptyInstructionOnLargerModels) {
    const auto& t = tc();
    const std::vector<int64_t> auto_block{t.codec_nothink_id, t.codec_think_bos_id, t.codec_think_eos_id};
    const Prefix& with = engine->_prefix("ryan", "auto", std::string("Sprich ruhig."));
    EXPECT_TRUE(close(with.head.values(), expected_head(auto_block, speaker("ryan"), "Sprich ruhig.").values(), 1e-6));
    // An empty instruction yields the same head as none but is a separate key, hence three entries
    // in total. The references are held across later calls, so adding an entry must not move the
    // earlier ones.
    const Prefix& empty = engine->_prefix("ryan", "auto", std::string());
    const Prefix& none = engine->_prefix("ryan", "auto", std::nullopt);
    EXPECT_EQ(empty.head.values(), none.head.values());
    EXPECT_NE(&empty, &none);
    EXPECT_EQ(engine->_prefix_cache.size(), 3u);

    auto small = tts::qwen::test::engine_from(tts_fixtures::qwen_fixture(11, tts_fixtures::qwen_small_shape()));
    const Prefix& s_with = small->_prefix("ryan", "auto", std::string("Sprich ruhig."));
    const Prefix& s_none = small->_prefix("ryan", "auto", std::nullopt);
    // The small shape ignores the instruction when building the head, yet the instruction still
    // counts in the key: two entries with equal content.
    EXPECT_EQ(s_with.head.values(), s_none.head.values());
    EXPECT_EQ(small->_prefix_cache.size(), 2u);
}

TEST_F(PrefixTest, CacheKeyIsExactAndAHitTouchesNothing) {
    const Prefix& lower = engine->_prefix("ryan", "german", std::nullopt);
    // Speaker lookup ignores case while the key does not, so "ryan" and "Ryan" are stored twice
    // with identical values.
    const Prefix& upper = engine->_prefix("Ryan", "german", std::nullopt);
    EXPECT_NE(&lower, &upper);
    EXPECT_EQ(lower.head.values(), upper.head.values());
    EXPECT_EQ(engine->_prefix_cache.size(), 2u);

    // With the tokenizer and both embedding tables gone, only the cache can answer.
    engine->model->tokenizer.reset();
    engine->model->talker.text_embedding.reset();
    engine->emb0.reset();
    EXPECT_EQ(&engine->_prefix("Ryan", "german", std::nullopt), &upper);
    EXPECT_EQ(engine->_prefix_cache.size(), 2u);
    // "German" differs from the stored "german" only in case. It therefore misses, has to build
    // without its tables and fails; the count below shows that nothing half-built was stored.
    EXPECT_NE(orvane::testing::error_of([&] { engine->_prefix("ryan", "German", std::nullopt); }), "(no error)");
    EXPECT_EQ(engine->_prefix_cache.size(), 2u);
}

TEST_F(PrefixTest, UnknownSpeakerRaisesEveryTimeAndStoresNothing) {
    // The second round shows that the first failure was not remembered as a result: the same error
    // is raised again.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(orvane::testing::error_of([&] { engine->_prefix("Nobody", "auto", std::nullopt); }),
                  "Ungueltige TTS-Stimme 'Nobody'.");
    }
    EXPECT_TRUE(engine->_prefix_cache.empty());
}

}  // namespace
}  // namespace orvane::tts::qwen
