// pickle-dump's lines for our reader against libtorch's own loader of the
// same file: the SNAC fixture (our writer) and a file from torch.save.
// libtorch reads only a plain dict at the top (it turns an OrderedDict into
// None), so the fixture's tensors are compared in that form, and the
// OrderedDict form must dump the same.
#include <gtest/gtest.h>

#include <torch/torch.h>

#include <fstream>
#include <iterator>

#include "orvane/testing/isolated_home.h"
#include "orvane/testing/snac_fixture.h"
#include "tts/neural/pickle_reader.h"

namespace orvane::tts::neural {
namespace {

std::vector<char> bytes_of(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string libtorch_dump(const std::filesystem::path& p) {
    const torch::IValue root = torch::pickle_load(bytes_of(p));
    std::string out;
    for (const auto& item : root.toGenericDict()) {
        const torch::Tensor t = item.value().toTensor().contiguous().to(torch::kFloat32);
        const std::vector<float> values(t.data_ptr<float>(), t.data_ptr<float>() + t.numel());
        out += format_tensor_line(item.key().toStringRef(), t.sizes().vec(), tensor_sum(values)) + "\n";
    }
    return out;
}

TEST(PickleOracle, DumpEqualsLibtorchForOurFixtureAndForTorchSave) {
    const orvane::testing::TempDir dir;
    tts_fixtures::write_snac_fixture(11, dir.path());
    tts_fixtures::write_file(dir / "plain.bin", tts_fixtures::encode_torch_file(tts_fixtures::seeded_snac(11, {}), {.ordered = false}));
    EXPECT_EQ(dump_state_dict(read_state_dict(dir / "pytorch_model.bin")), dump_state_dict(read_state_dict(dir / "plain.bin")));
    const std::filesystem::path torch_saved = std::filesystem::path(NEURAL_TEST_DATA_DIR) / "torch_saved_state.bin";
    for (const auto& file : {dir / "plain.bin", torch_saved}) {
        const std::string ours = dump_state_dict(read_state_dict(file));
        EXPECT_FALSE(ours.empty());
        EXPECT_EQ(ours, libtorch_dump(file)) << file;
    }
}

TEST(PickleOracle, ValuesEqualLibtorchIncludingViewsAndHalfTypes) {
    const std::filesystem::path file = std::filesystem::path(NEURAL_TEST_DATA_DIR) / "torch_saved_state.bin";
    const StateDict ours = read_state_dict(file);
    const auto theirs = torch::pickle_load(bytes_of(file)).toGenericDict();
    ASSERT_EQ(ours.size(), theirs.size());
    size_t i = 0;
    for (const auto& item : theirs) {
        const torch::Tensor t = item.value().toTensor().contiguous().to(torch::kFloat32);
        EXPECT_EQ(ours[i].first, item.key().toStringRef());
        EXPECT_EQ(ours[i].second.values, std::vector<float>(t.data_ptr<float>(), t.data_ptr<float>() + t.numel()))
            << ours[i].first;
        ++i;
    }
}

}  // namespace
}  // namespace orvane::tts::neural
