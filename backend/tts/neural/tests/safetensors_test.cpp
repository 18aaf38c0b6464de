/*
 * Checks WeightStore by writing safetensors files and folders into temporary directories and
 * opening them again. Good fixtures come from a seeded model, so the expected tensors can be
 * rebuilt in memory and compared exactly after the same dtype rounding. Broken files are put
 * together byte by byte or through a hand-written index, and each must raise SafetensorsError with
 * a particular text. The last part runs the fixture tool as a separate process and reads its
 * output back through the same store.
 */
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>

#include "orvane/testing/isolated_home.h"
#include "orvane/testing/tts_fixtures.h"
#include "tts/neural/half.h"
#include "tts/neural/safetensors.h"

namespace orvane::tts::neural {
namespace {

using tts_fixtures::encode_raw;
using tts_fixtures::write_file;

// What the fixture wrote, as the reader must return it: rounded to the dtype.
std::vector<float> rounded(const tts_fixtures::FixtureTensor& t) {
    std::vector<float> v = t.values;
    for (auto& x : v) {
        // The trip to 16 bits and back drops the precision the file could not hold, which lets the
        // tests compare with exact equality. F32 values match neither test and stay as they are.
        if (t.dtype == WeightType::BF16) x = bf16_to_f32(f32_to_bf16(x));
        if (t.dtype == WeightType::F16) x = f16_to_f32(f32_to_f16(x));
    }
    return v;
}

TEST(Safetensors, TwoShardsReadLikeOneFile) {
    const orvane::testing::TempDir one;
    const orvane::testing::TempDir two;
    tts_fixtures::write_fixture(7, one.path(), 1);
    tts_fixtures::write_fixture(7, two.path(), 2);
    // Without a second shard on disk the comparison below would only set one single file against
    // another.
    ASSERT_TRUE(std::filesystem::exists(two / "model-00002-of-00002.safetensors"));
    const auto a = WeightStore::open(one.path());
    const auto b = WeightStore::open(two.path());
    ASSERT_EQ(a.names(), b.names());

    const auto expected = tts_fixtures::seeded_model(7, {});
    // The loop below visits only expected names, so this size check is what catches a surplus
    // tensor in the store.
    ASSERT_EQ(a.names().size(), expected.size());
    // Indexed by the integer value of the dtype, so the fixture's dtypes must have the values 0 to
    // 2.
    bool seen[3] = {};
    for (const auto& t : expected) {
        SCOPED_TRACE(t.name);
        EXPECT_EQ(a.entry(t.name).dtype, t.dtype);
        EXPECT_EQ(b.entry(t.name).dtype, t.dtype);
        EXPECT_EQ(a.entry(t.name).shape, t.shape);
        EXPECT_EQ(a.tensor(t.name).values(), rounded(t));
        EXPECT_EQ(b.tensor(t.name).values(), rounded(t));
        seen[static_cast<int>(t.dtype)] = true;
    }
    EXPECT_TRUE(seen[0] && seen[1] && seen[2]) << "the fixture mixes F32, BF16 and F16";
    EXPECT_EQ(a.metadata().at("format"), "pt");
}

TEST(Safetensors, MatricesStayAsStoredAndOutliveTheStore) {
    const orvane::testing::TempDir dir;
    tts_fixtures::write_fixture(3, dir.path(), 1);
    // Both are declared outside the inner block so that they are read after the store is destroyed
    // at its closing brace.
    Matrix q;
    Tensor widened;
    {
        const auto store = WeightStore::open(dir.path());
        q = store.matrix("model.layers.0.self_attn.q_proj.weight");
        widened = store.tensor("model.layers.0.self_attn.q_proj.weight");
    }
    EXPECT_EQ(q.type(), WeightType::BF16);
    EXPECT_EQ(q.rows(), 32);
    EXPECT_EQ(q.cols(), 32);
    // Widening the kept matrix after the fact must give the same floats as the store's own
    // widening did.
    EXPECT_EQ(q.to_tensor().values(), widened.values());
}

// One broken file: `name` labels the case and becomes the file's base name, `bytes` is its whole
// content.
struct Malformed {
    const char* name;
    std::string bytes;
    const char* message;  // part of the error text
};

// Builds one member of the JSON header. `shape` is pasted in as raw JSON so that bad shapes can be
// written too; b and e are the start and end within the data section. For example ("w", "F32",
// "[2]", 0, 8) describes two 4-byte floats in bytes 0 to 7.
std::string entry(const std::string& name, const std::string& dtype, const std::string& shape, size_t b, size_t e) {
    return "\"" + name + "\":{\"dtype\":\"" + dtype + "\",\"shape\":" + shape + ",\"data_offsets\":[" +
           std::to_string(b) + "," + std::to_string(e) + "]}";
}

TEST(Safetensors, EveryMalformedFileGetsItsOwnMessage) {
    // Every case that passes `data` has 16 data bytes, the limit its offsets are measured against.
    const std::string data(16, '\0');
    // An empty header object gives 8 length bytes plus 2 for the braces, 10 in all. Overwriting
    // the first, lowest length byte makes the file claim a header of 100 bytes.
    std::string long_header = encode_raw("{}", "");
    long_header[0] = 100;
    // The overlap case has sizes that fit their shapes (2 × 4 and 4 × 2 are both 8 bytes), so only
    // the shared bytes 4 to 7 are wrong. In the range case 8 × 4 = 32 bytes fits the shape too,
    // but not the 16 data bytes.
    const Malformed cases[] = {
        {"short", "abc", "too short for the 8-byte header length"},
        {"beyond", long_header, "header length 100 goes beyond the file of 10 bytes"},
        {"json", encode_raw("{\"a\":", data), "header is not valid JSON"},
        {"array", encode_raw("[1]", data), "header is not a JSON object"},
        {"dtype", encode_raw("{" + entry("w", "Q4", "[4]", 0, 8) + "}", data), "tensor 'w': unknown dtype 'Q4'"},
        {"range", encode_raw("{" + entry("w", "F32", "[8]", 0, 32) + "}", data),
         "tensor 'w': data_offsets [0, 32] lie outside the 16 data bytes"},
        {"reversed", encode_raw("{" + entry("w", "F32", "[0]", 8, 4) + "}", data), "tensor 'w': data_offsets [8, 4]"},
        {"overlap",
         encode_raw("{" + entry("a", "F32", "[2]", 0, 8) + "," + entry("b", "BF16", "[4]", 4, 12) + "}", data),
         "tensor 'b': data overlaps tensor 'a'"},
        {"size", encode_raw("{" + entry("w", "F16", "[2,3]", 0, 8) + "}", data),
         "tensor 'w': 8 data bytes do not match shape (2, 3) × F16 = 12 bytes"},
        {"shape", encode_raw("{" + entry("w", "F32", "[-1]", 0, 4) + "}", data), "tensor 'w': shape holds -1"},
        {"fields", encode_raw("{\"w\":{\"dtype\":\"F32\"}}", data), "tensor 'w': entry lacks"},
        {"metadata", encode_raw("{\"__metadata__\":{\"k\":1}}", data), "__metadata__ value of 'k' is not a string"},
    };
    const orvane::testing::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / (std::string(c.name) + ".safetensors");
        write_file(path, c.bytes);
        try {
            (void)WeightStore::open(path);
            // A non-fatal failure, so the remaining cases still run.
            ADD_FAILURE() << "opened";
        } catch (const SafetensorsError& e) {
            const std::string text = e.what();
            // The text must also name the file, which differs for each case.
            EXPECT_NE(text.find(path.string()), std::string::npos) << text;
            EXPECT_NE(text.find(c.message), std::string::npos) << text;
        }
    }
}

// `map` is pasted between the braces as it is, so callers pass quoted name and file pairs.
void write_index(const std::filesystem::path& dir, const std::string& map) {
    write_file(dir / "model.safetensors.index.json", "{\"weight_map\":{" + map + "}}");
}

// Returns the error text of a refused open. If the open succeeds, it records a failure and returns
// an empty string, in which the caller's search finds nothing either.
std::string expect_error(const std::filesystem::path& path) {
    try {
        (void)WeightStore::open(path);
    } catch (const SafetensorsError& e) {
        return e.what();
    }
    ADD_FAILURE() << "opened " << path;
    return {};
}

TEST(Safetensors, ShardedFoldersAreCheckedWhole) {
    using tts_fixtures::FixtureTensor;
    // Files a and b both hold a tensor y; x is only in a and z only in c. The index files below
    // play on this.
    const std::vector<FixtureTensor> a = {{"x", WeightType::F32, {2}, {1, 2}}, {"y", WeightType::BF16, {2}, {3, 4}}};
    const std::vector<FixtureTensor> b = {{"y", WeightType::F32, {2}, {5, 6}}};
    const std::vector<FixtureTensor> c = {{"z", WeightType::F16, {1}, {7}}};
    const orvane::testing::TempDir dir;
    tts_fixtures::write_safetensors(dir / "a.safetensors", a);
    tts_fixtures::write_safetensors(dir / "b.safetensors", b);
    tts_fixtures::write_safetensors(dir / "c.safetensors", c);

    // The index sends y to b.safetensors, but the listed a.safetensors holds a y as well, so it
    // would be unclear which one counts.
    write_index(dir.path(), "\"x\":\"a.safetensors\",\"y\":\"b.safetensors\"");
    std::string text = expect_error(dir.path());
    EXPECT_NE(text.find("tensor 'y': also stored in"), std::string::npos) << text;

    // c.safetensors holds only z, so q cannot be found there.
    write_index(dir.path(), "\"x\":\"a.safetensors\",\"z\":\"a.safetensors\",\"q\":\"c.safetensors\"");
    text = expect_error(dir.path());
    EXPECT_NE(text.find("model.safetensors.index.json: tensor 'q': listed for c.safetensors but missing there"),
              std::string::npos)
        << text;

    // One name starts with a step up, one is absolute, and one goes down first but ends one level
    // above the folder: sub/../../a.safetensors comes to ../a.safetensors.
    for (const std::string evil : {"../a.safetensors", "/etc/passwd", "sub/../../a.safetensors"}) {
        write_index(dir.path(), "\"x\":\"" + evil + "\"");
        text = expect_error(dir.path());
        EXPECT_NE(text.find("shard name '" + evil + "' leaves the model folder"), std::string::npos) << text;
    }
    // As text, link/passwd stays inside the folder; only following the symlink shows that it leads
    // out.
    std::filesystem::create_directory_symlink("/etc", dir / "link");
    write_index(dir.path(), "\"x\":\"link/passwd\"");
    text = expect_error(dir.path());
    EXPECT_NE(text.find("leaves the model folder"), std::string::npos) << text;

    write_index(dir.path(), "\"x\":\"gone.safetensors\"");
    text = expect_error(dir.path());
    EXPECT_NE(text.find("gone.safetensors: cannot be opened"), std::string::npos) << text;

    // Written directly because write_index would close the braces and make the JSON valid.
    write_file(dir / "model.safetensors.index.json", "{\"weight_map\":");
    text = expect_error(dir.path());
    EXPECT_NE(text.find("model.safetensors.index.json: is not valid JSON"), std::string::npos) << text;

    // The folder still has b.safetensors with its second y, but this index does not list that
    // file, and opening must succeed.
    write_index(dir.path(), "\"x\":\"a.safetensors\",\"z\":\"c.safetensors\"");
    const auto store = WeightStore::open(dir.path());
    EXPECT_EQ(store.tensor("z").values(), (std::vector<float>{7}));
    try {
        (void)store.tensor("nope");
        ADD_FAILURE() << "found";
    } catch (const SafetensorsError& e) {
        EXPECT_NE(std::string(e.what()).find("tensor 'nope': missing"), std::string::npos) << e.what();
    }
}

// Runs a program without a shell; returns its exit status.
int run(const std::vector<std::string>& args) {
    // The pointers refer to the strings in `args`, which must stay alive and unchanged until the
    // spawn returns. The cast is there only because posix_spawn wants non-const char pointers.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    // posix_spawn finds the end of the argument list by this null pointer.
    argv.push_back(nullptr);
    pid_t pid = 0;
    // Takes argv[0] as a path without searching PATH, and reports failure through its return
    // value.
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    // A child ended by a signal has no exit status; -1 keeps it apart from the 0 and 2 the test
    // expects.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(FixtureTool, WritesTheSeededModelAsShards) {
    const orvane::testing::TempDir dir;
    const std::string tool = orvane::testing::built_program("make-tts-fixture").string();
    const auto out = dir / "model";
    ASSERT_EQ(run({tool, "--seed", "4", "--out", out.string(), "--shards", "2"}), 0);
    EXPECT_TRUE(std::filesystem::exists(out / "config.json"));
    EXPECT_TRUE(std::filesystem::exists(out / "model-00001-of-00002.safetensors"));
    const auto store = WeightStore::open(out);
    // The tool's seed 4 must give the same tensors as seed 4 inside this process.
    for (const auto& t : tts_fixtures::seeded_model(4, {})) EXPECT_EQ(store.tensor(t.name).values(), rounded(t)) << t.name;
    // A missing seed and a shard count of 0 are both usage errors with exit status 2.
    EXPECT_EQ(run({tool, "--out", out.string()}), 2);
    EXPECT_EQ(run({tool, "--seed", "1", "--out", out.string(), "--shards", "0"}), 2);
}

TEST(Safetensors, FolderWithoutWeightsIsAnError) {
    const orvane::testing::TempDir dir;
    EXPECT_NE(expect_error(dir.path()).find("holds no safetensors file"), std::string::npos);
}

}  // namespace
}  // namespace orvane::tts::neural
