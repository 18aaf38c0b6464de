// The engine's encode and _embed_text on a fixture folder, and the
// tts-qwen-tool encode command against the recorded reference ids.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvane/testing/isolated_home.h"
#include "orvane/testing/text_tokenizer_fixture.h"
#include "orvane/testing/tts_fixtures.h"
#include "qwen_test_support.h"
#include "tts/neural/bpe_tokenizer.h"
#include "tts/neural/ops.h"
#include "tts/qwen/text_feed.h"

namespace {

using nlohmann::json;

// Wraps the text in single quotes so the shell passes it on unchanged. A single quote can't be
// escaped inside such quotes, so each one closes the string, adds an escaped quote and opens it
// again: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (const char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::pair<int, std::string> run(const std::string& args) { return orvane::tts::qwen::test::run_tool(args); }

// Builds the exact output expected from the encode command: ids separated by single spaces, then a
// newline, so {5, 7} gives "5 7\n". An empty list still gives the newline.
std::string joined(const std::vector<int64_t>& ids) {
    std::string s;
    for (const auto id : ids) s += (s.empty() ? "" : " ") + std::to_string(id);
    return s + "\n";
}

TEST(QwenToolEncode, MatchesRecordedIdsInBothFileForms) {
    const orvane::testing::TempDir dir;
    const auto model = orvane::tts::qwen::test::write_folder(dir, "model", tts_fixtures::qwen_fixture(31));  // three-file form
    tts_fixtures::write_text_tokenizer(dir / "json", tts_fixtures::TokenizerForm::TokenizerJson);
    std::ifstream in(orvane::testing::source_dir() / "testing/tts-fixtures/recorded_token_ids.json");
    const json recorded = json::parse(in);
    for (const auto& c : recorded.at("cases")) {
        const std::string text = c.at("text");
        const std::string want = joined(c.at("qwen").get<std::vector<int64_t>>());
        // Comparing the whole pair checks the exit status together with the output, so an extra
        // printed line would fail the case too.
        EXPECT_EQ(run("encode --model " + model.string() + " --text " + shell_quote(text)), std::make_pair(0, want))
            << text;
        EXPECT_EQ(run("encode --model " + (dir / "json").string() + " --text " + shell_quote(text)).second, want);
    }
    // Leaving out --text exits with 2, distinct from the 1 for text that can't be encoded.
    EXPECT_EQ(run("encode --model " + model.string()).first, 2);
    // The shell must run this printf to produce the raw byte 0xFF, which can't occur in UTF-8.
    // That is why the argument is in double quotes; shell_quote would pass the command on as
    // literal text.
    const auto bad = run("encode --model " + model.string() + " --text \"$(printf '\\377')\"");
    EXPECT_EQ(bad.first, 1);
    EXPECT_NE(bad.second.find("UTF-8"), std::string::npos) << bad.second;
}

TEST(EngineEncode, ConcurrentCallsAndFailuresReleaseTheLock) {
    const auto engine = orvane::tts::qwen::test::engine_from(tts_fixtures::qwen_fixture(31));
    const std::string text = "Guten Tag, hier ist die Praxis. Ihr Termin ist am Montag.";
    const auto want = engine->encode(text);
    ASSERT_FALSE(want.empty());
    // A feed encodes through the engine with its own lock held: feed, then tokenizer.
    auto a = std::async(std::launch::async, [&] {
        orvane::tts::qwen::TextFeed feed([&](const std::string& t) { return engine->encode(t); });
        // The 12 bytes are "Guten Tag, h", so every push contains a separator and leads to an
        // encode while the other thread is calling the same engine. The trailing "h" stays pending
        // and joins the next push.
        for (int k = 0; k < 20; ++k) feed.push(text.substr(0, 12));
        feed.close();
        return feed.snapshot().first.size();
    });
    auto b = std::async(std::launch::async, [&] {
        std::vector<int64_t> last;
        for (int k = 0; k < 20; ++k) last = engine->encode(text);
        return last;
    });
    // get() also rethrows whatever the task threw, so a failed encode on either thread fails the
    // test.
    EXPECT_GT(a.get(), 0u);
    EXPECT_EQ(b.get(), want);
    // 0xC3 starts a two-byte UTF-8 sequence, and the second byte is missing.
    EXPECT_THROW(engine->encode("\xC3"), orvane::tts::neural::TokenizerError);
    EXPECT_EQ(engine->encode(text), want);  // not blocked by the failed call
}

TEST(EngineEmbedText, GivesOneRowPerIdThroughTheProjection) {
    const auto engine = orvane::tts::qwen::test::engine_from(tts_fixtures::qwen_fixture(31));
    const auto ids = engine->encode("Guten Tag");
    const auto x = engine->_embed_text(ids);
    EXPECT_EQ(x.shape(), orvane::tts::neural::Shape({1, static_cast<int64_t>(ids.size()), engine->tcfg->hidden_size}));
    const auto& tp = engine->model->talker.text_projection;
    // Needs at least two ids. Taking the second one lets the loop below check a row that doesn't
    // start at offset 0.
    const auto one = engine->_embed_text({ids[1]});
    const auto direct = tp(orvane::tts::neural::embedding(engine->model->talker.text_embedding,
                                             orvane::tts::neural::Tensor::from_ints({1, 1}, {static_cast<int32_t>(ids[1])})));
    const int64_t h = engine->tcfg->hidden_size;
    for (int64_t k = 0; k < h; ++k) {
        EXPECT_FLOAT_EQ(one.data()[k], direct.data()[k]);
        // Rows lie one after another, h floats each, so id 1 starts at h: with h = 8 its values
        // are x[8] to x[15]. They must equal the row computed alone, whatever ids surround it.
        EXPECT_FLOAT_EQ(x.data()[h + k], direct.data()[k]);
    }
    // No ids still gives a three-dimensional tensor, with zero rows and the usual width.
    EXPECT_EQ(engine->_embed_text({}).shape(), orvane::tts::neural::Shape({1, 0, h}));
    // Ids count from 0, so the vocabulary size is the first one out of range.
    EXPECT_THROW(engine->_embed_text({engine->tcfg->text_vocab_size}), std::out_of_range);
}

}  // namespace
