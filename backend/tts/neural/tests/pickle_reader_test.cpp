// The allow-list reader on files from our writer and on hand-made hostile
// or damaged files: everything outside a plain state dict is refused by name.
#include <gtest/gtest.h>

#include "orvane/testing/isolated_home.h"
#include "orvane/testing/snac_fixture.h"
#include "tts/neural/half.h"
#include "tts/neural/pickle_reader.h"

namespace orvane::tts::neural {
namespace {

using namespace std::string_literals;

using tts_fixtures::FixtureTensor;

// Tensors of all three float types with zero to five axes. The number of values drawn has to be
// the product of the shape, which for the scalar's empty shape is 1. Other tests pick entries 0
// and 4 by index, so the order matters.
std::vector<FixtureTensor> mixed_tensors() {
    tts_fixtures::SeededValues rnd(5);
    return {
        {"a.weight", WeightType::F32, {3, 4}, rnd.take(12, 1.0f)},
        {"b.half", WeightType::F16, {2, 2, 2}, rnd.take(8, 2.0f)},
        {"c.bf16", WeightType::BF16, {5}, rnd.take(5, 3.0f)},
        {"d.five_axes", WeightType::F32, {1, 2, 1, 2, 2}, rnd.take(8, 1.0f)},
        {"e.scalar", WeightType::F32, {}, {0.25f}},
    };
}

// The value a reader should return after v was stored as t: through the 16-bit form and back, or v
// itself for F32. As F16, 0.1 comes back as about 0.0999756, while 0.25 is kept exactly.
float rounded(WeightType t, float v) {
    if (t == WeightType::F16) return f16_to_f32(f32_to_f16(v));
    if (t == WeightType::BF16) return bf16_to_f32(f32_to_bf16(v));
    return v;
}

TEST(PickleReader, ReadsStateDictsInOrderAndWidens) {
    const auto tensors = mixed_tensors();
    // The same tensors under the writer's default options, with all three switched off and with
    // all three on; the result has to be the same.
    const std::vector<tts_fixtures::PickleOptions> variants = {{}, {false, false, false}, {true, true, true}};
    for (const auto& options : variants) {
        const StateDict got = read_state_dict_bytes(tts_fixtures::encode_torch_file(tensors, options));
        ASSERT_EQ(got.size(), tensors.size());
        for (size_t i = 0; i < tensors.size(); ++i) {
            EXPECT_EQ(got[i].first, tensors[i].name);
            EXPECT_EQ(got[i].second.shape, tensors[i].shape);
            std::vector<float> want;
            for (float v : tensors[i].values) want.push_back(rounded(tensors[i].dtype, v));
            // Exact equality is right here, as widening a 16-bit float to 32 bits loses nothing
            // and the rounding is already in want.
            EXPECT_EQ(got[i].second.values, want) << tensors[i].name;
        }
    }
}

TEST(PickleReader, ReadsAModuleStateDictFromTorchSave) {
    // A module's state dict with its _metadata and a Parameter beside it;
    // libtorch's own loader reads neither, so the values are checked here.
    const StateDict got = read_state_dict(std::filesystem::path(NEURAL_TEST_DATA_DIR) / "torch_module_state.bin");
    // Only the three tensors count as entries; _metadata is read past and does not appear.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].first, "weight");
    EXPECT_EQ(got[0].second.shape, (std::vector<int64_t>{2, 2, 1}));
    EXPECT_EQ(got[1].first, "bias");
    EXPECT_EQ(got[2].first, "param");
    EXPECT_EQ(got[2].second.values, (std::vector<float>{0.5f, -1.5f, 2.0f}));
}

TEST(PickleReader, ReadsFromAFileAndDumps) {
    const orvane::testing::TempDir dir;
    tts_fixtures::write_file(dir / "pytorch_model.bin", tts_fixtures::encode_torch_file({mixed_tensors()[0], mixed_tensors()[4]}));
    const std::string dump = dump_state_dict(read_state_dict(dir / "pytorch_model.bin"));
    // Skips the first line and compares the second whole: name, shape and sum, which for one value
    // of 0.25 is exact. The sum in the first line comes from seeded values, so only its start is
    // checked below.
    EXPECT_EQ(dump.substr(dump.find('\n') + 1), "e.scalar [] 0.25\n");
    EXPECT_EQ(dump.rfind("a.weight [3, 4] ", 0), 0u) << dump;
    // A file that cannot be found gives the same error type as one that cannot be read.
    EXPECT_THROW(read_state_dict(dir / "missing.bin"), PickleError);
}

// A zip around a hand-written pickle and its storage records.
std::string zip_with(const std::string& pickle, const std::vector<std::pair<std::string, std::string>>& data = {}) {
    // The pickle goes under archive/data.pkl and each storage under archive/data/ and its key, so
    // key "0" becomes archive/data/0.
    std::vector<std::pair<std::string, std::string>> records = {{"archive/data.pkl", pickle}};
    for (const auto& [key, bytes] : data) records.emplace_back("archive/data/" + key, bytes);
    return tts_fixtures::encode_zip(records);
}

// The pickle of one F32 tensor in storage "0" of `numel` elements, viewed
// with `size` and `offset`.
std::string one_tensor_pickle(int numel, int size, int offset) {
    // Protocol 2, an empty dict, a mark and the key "w" behind its 4-byte length. The s suffix
    // matters: without it the string would end at the first zero byte.
    std::string p = "\x80\x02}(X\x01\x00\x00\x00w"s;
    // The first bracket opens the arguments of the rebuild call, the second the tuple that names
    // the storage. The key's "0" is a literal of its own, because a hex escape takes every hex
    // digit after it; "cpuK" below is split off for its c.
    p += "ctorch._utils\n_rebuild_tensor_v2\n((X\x07\x00\x00\x00storagectorch\nFloatStorage\nX\x01\x00\x00\x00"s "0";
    p += "X\x03\x00\x00\x00"s "cpuK";
    // The number follows the opcode K as one unsigned byte, so numel, offset and size have to stay
    // within 0 to 255.
    p += static_cast<char>(numel);
    p += "tQK";
    p += static_cast<char>(offset);
    p += "K";
    p += static_cast<char>(size);
    // Closes the size as a one-element tuple, adds the stride (1,), False for requires_grad and an
    // empty dict of hooks, then calls the rebuild function, stores the tensor under "w" and stops.
    p += "\x85K\x01\x85\x89}tRu.";
    return p;
}

// bytes is a std::string because many inputs hold zero bytes. message needs to be only a part of
// the error text.
struct Refusal {
    const char* name;
    std::string bytes;
    const char* message;
};

TEST(PickleReader, RefusesEachHostileOrDamagedFileWithItsReason) {
    const std::string good = tts_fixtures::encode_torch_file(mixed_tensors());
    std::string big_endian_zip;
    {
        const auto t = mixed_tensors();
        // A valid pickle with its matching storage, so that the byteorder record is the only
        // reason left to refuse it.
        big_endian_zip = tts_fixtures::encode_zip({{"archive/data.pkl", tts_fixtures::state_dict_pickle({t[0]})},
                                                   {"archive/data/0", tts_fixtures::storage_bytes(t[0])},
                                                   {"archive/byteorder", "big"}});
    }
    // Room for exactly four floats. A storage that declares 8 would need 32 bytes, and one that
    // declares 4 leaves the extra "more" unexplained.
    const std::string four_floats(16, '\0');
    // Most cases carry one defect, so that the expected reason is the one reached. A view of 3
    // elements from offset 2 touches 2, 3 and 4, and 4 is past the end of a storage of 4. The
    // extra record is exactly 32 MiB by itself, and the pickle beside it brings the sum over the
    // limit. The dict that holds itself is stored in the memo and fetched again as its own value.
    const std::vector<Refusal> cases = {
        {"os.system", zip_with(std::string("\x80\x02") + "cos\nsystem\nX\x02\x00\x00\x00id\x85R."s), "'os system' is not allowed"},
        {"builtins.eval", zip_with(std::string("\x80\x02") + "cbuiltins\neval\n."), "'builtins eval' is not allowed"},
        {"unknown opcode", zip_with(std::string("\x80\x02}\x95.", 5)), "opcode 0x95 at byte 3 is not allowed"},
        {"INST opcode", zip_with(std::string("\x80\x02(ios\nsystem\n.")), "opcode 0x69 ('i')"},
        {"protocol 4", zip_with(std::string("\x80\x04}.")), "protocol 4 is not supported"},
        {"view beyond its storage", zip_with(one_tensor_pickle(4, 3, 2), {{"0", four_floats}}), "reaches element 4 of a storage of 4"},
        {"storage beyond its record", zip_with(one_tensor_pickle(8, 4, 0), {{"0", four_floats}}), "does not fit its record of 16 bytes"},
        {"record beyond its storage", zip_with(one_tensor_pickle(4, 4, 0), {{"0", four_floats + "more"}}),
         "zip record 'archive/data/0' holds more than 16 bytes (what its storage declares)"},
        {"records beside the tensors beyond their budget",
         tts_fixtures::encode_zip({{"archive/data.pkl", one_tensor_pickle(4, 4, 0)}, {"archive/data/0", four_floats},
                                   {"archive/extra", std::string(std::size_t{32} << 20, 'x')}}),
         "the zip records beside the tensors hold more than 32 MiB"},
        {"storage key without record", zip_with(one_tensor_pickle(4, 4, 0)), "storage key '0' has no data record"},
        {"storage class called", zip_with(std::string("\x80\x02") + "ctorch\nFloatStorage\n)R."), "'torch.FloatStorage' cannot be called"},
        {"not a state dict", zip_with(std::string("\x80\x02]."), {}), "holds a list, not a state dict"},
        {"dict holding itself", zip_with("\x80\x02}q\x00X\x01\x00\x00\x00kh\x00s."s), "entry 'k' is a dict, not a tensor"},
        {"stack underflow", zip_with(std::string("\x80\x02R.")), "stack underflow"},
        {"no STOP", zip_with(std::string("\x80\x02}")), "ends without STOP"},
        {"big-endian", big_endian_zip, "byte order 'big'"},
        {"truncated zip", good.substr(0, good.size() / 2), "truncated"},
        {"legacy format", std::string("\x80\x02\x8a\x0a\x6c\xfc\x9c\x46\xf9\x20\x6a\xa8\x50\x19.", 15), "legacy (non-zip)"},
        {"no data.pkl", tts_fixtures::encode_zip({{"archive/other", "x"}}), "no */data.pkl"},
        {"not a zip", "hello", "not a zip archive"},
    };
    for (const auto& c : cases) {
        try {
            read_state_dict_bytes(c.bytes, "w.bin");
            // Records the failure without leaving the loop, so the remaining cases still run.
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const PickleError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
            // The name given as second argument has to open the message, so that an error says
            // which file it is about.
            EXPECT_EQ(std::string(e.what()).rfind("w.bin: ", 0), 0u) << c.name;
        }
    }
}

}  // namespace
}  // namespace orvane::tts::neural
