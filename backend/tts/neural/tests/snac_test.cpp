// What the SNAC decoder refuses at load and at decode, each with a message
// that names the key or the lengths; and the weight-norm naming styles.
#include <gtest/gtest.h>

#include "orvane/testing/isolated_home.h"
#include "orvane/testing/snac_fixture.h"
#include "tts/neural/snac.h"

namespace orvane::tts::neural {
namespace {

using tts_fixtures::SnacShape;

// The fixed seed makes repeated calls give equal weights. The order of the fixture is kept, and
// the tests below pick entries by position.
StateDict weights_of(const SnacShape& shape) {
    StateDict out;
    for (auto& t : tts_fixtures::seeded_snac(5, shape)) out.emplace_back(t.name, StoredTensor{t.shape, t.values});
    return out;
}

// Returns the message of a refused build, or "accepted", which contains none of the searched
// texts. Exceptions of other types pass through.
std::string refusal(const SnacConfig& config, const StateDict& weights) {
    try {
        SnacDecoder decoder(config, weights);
    } catch (const SnacError& e) {
        return e.what();
    }
    return "accepted";
}

// These sizes must agree with the fixture's weights, or the decoder would refuse them for their
// shapes.
SnacConfig tiny_config() {
    SnacConfig c;
    c.decoder_dim = 32;
    c.codebook_dim = 4;
    return c;
}

TEST(SnacLoad, RefusesWhatItCannotBuildNamingTheKey) {
    const StateDict weights = weights_of({});
    SnacConfig attention = tiny_config();
    attention.attn_window_size = 32;
    EXPECT_NE(refusal(attention, weights).find("'attn_window_size' = 32"), std::string::npos);
    SnacConfig rates = tiny_config();
    rates.decoder_rates = {8, 8, 4, 4};
    // 8 × 8 × 4 × 4 = 1024.
    EXPECT_NE(refusal(rates, weights).find("'decoder_rates' multiply to 1024, not 512"), std::string::npos);

    StateDict missing = weights;
    missing.erase(missing.begin() + 40);
    // The name is taken from the untouched list, as position 40 of the copy now holds the next
    // key.
    EXPECT_NE(refusal(tiny_config(), missing).find("lack '" + weights[40].first + "'"), std::string::npos);
    StateDict reshaped = weights;
    reshaped[5].second.shape = {2, 8};  // an out_proj bias of the wrong shape
    EXPECT_NE(refusal(tiny_config(), reshaped).find("'" + weights[5].first + "' has shape [2, 8]"), std::string::npos)
        << refusal(tiny_config(), reshaped);
}

TEST(SnacLoad, BothWeightNormNamingsGiveTheSameDecoder) {
    SnacShape parametrized;
    parametrized.parametrized = true;
    const SnacDecoder a(tiny_config(), weights_of({}));
    const SnacDecoder b(tiny_config(), weights_of(parametrized));
    // Two frames need 2, 4 and 8 codes; 0 and 4095 are the ends of the valid range.
    const std::vector<std::vector<int32_t>> levels = {{1, 4095}, {2, 3, 4, 5}, {0, 9, 8, 7, 6, 5, 4, 3}};
    // Each decoder gets its own source with the same seed. A shared one would carry on where the
    // first decode left off, and the outputs would differ.
    SeededNoise na(1), nb(1);
    const auto sa = a.decode(levels, na);
    EXPECT_EQ(sa.size(), 2u * 2048u);
    EXPECT_EQ(sa, b.decode(levels, nb));
    SeededNoise other(2);
    EXPECT_NE(sa, a.decode(levels, other)) << "the noise must reach the output";
}

TEST(SnacDecode, RefusesLevelsOfTheWrongLengthOrRange) {
    const SnacDecoder d(tiny_config(), weights_of({}));
    SeededNoise noise(1);
    const auto message = [&](const std::vector<std::vector<int32_t>>& levels) -> std::string {
        try {
            d.decode(levels, noise);
        } catch (const SnacError& e) {
            return e.what();
        }
        return "accepted";
    };
    // The first level sets the frame count: one code means 1 frame, which needs 1, 2 and 4 codes.
    EXPECT_EQ(message({{1}, {1, 2}, {1, 2, 3}}),
              "SNAC code levels have lengths 1, 2, 3; for 1 frames they must be 1, 2, 4");
    EXPECT_NE(message({{1}, {1, 2}}).find("needs 3 code levels, got 2"), std::string::npos);
    // 4096 is the first code past the range, and -1 below is the first one under it.
    EXPECT_NE(message({{4096}, {1, 2}, {1, 2, 3, 4}}).find("code 4096 on level 0"), std::string::npos);
    EXPECT_NE(message({{1}, {-1, 2}, {1, 2, 3, 4}}).find("code -1 on level 1"), std::string::npos);
    // Three empty levels are valid and mean zero frames, so the result is empty and nothing is
    // thrown.
    EXPECT_TRUE(d.decode({{}, {}, {}}, noise).empty());
}

TEST(SnacLoad, LoadsAFixtureFolderAndReportsItsFiles) {
    const orvane::testing::TempDir dir;
    // The folder is still empty here.
    EXPECT_THROW(SnacDecoder::load(dir.path()), SnacError);
    tts_fixtures::write_snac_fixture(3, dir.path());
    const SnacDecoder d = SnacDecoder::load(dir.path());
    EXPECT_EQ(d.latent_dim(), 16);
    EXPECT_EQ(d.samples_per_frame(), 2048);
    // The bytes begin like a zip archive but break off, so the failure comes from the file reader
    // as PickleError, not as SnacError. Callers of load have to expect both types.
    tts_fixtures::write_file(dir / "pytorch_model.bin", "PK\x03\x04 broken");
    EXPECT_THROW(SnacDecoder::load(dir.path()), PickleError);
}

}  // namespace
}  // namespace orvane::tts::neural
