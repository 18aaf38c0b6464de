// Model folders come from the model hub or from wherever a user points the
// settings. Files made by hand to crash or exhaust the loader must fail the
// load with a message that names the file, within a small memory budget.
#include "orvane/testing/child_process.h"
#include "orvane/testing/isolated_home.h"
#include "orvane/testing/text_tokenizer_fixture.h"
#include "tts/neural/bpe_tokenizer.h"
#include "tts/neural/pickle_reader.h"
#include "tts/qwen/qwen_config.h"
#include "tts/qwen/speech_tokenizer.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

// Typed as std::size_t so that products stay in that type; 2048 * kMiB is 2^31, one more than a
// 32-bit int can hold.
constexpr std::size_t kMiB = std::size_t{1} << 20;

// Creates the folder first, because the test removes it before each case. The stream is a
// temporary, so the file is flushed and closed when the statement ends and a load can read it at
// once.
void write(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
}

// Opening and closing brackets balance, so the text stays valid JSON and only its depth can be the
// reason for a refusal. A depth of 2 gives "x": [[]].
std::string nested_config(std::size_t depth) {
    return R"({"tts_model_size": "1b7", "x": )" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

// A deflated zip around a pickle that declares a storage "0" of four floats,
// with each of `records` (name, size) holding that many zero bytes.
std::string pickle_bomb(const std::vector<std::pair<std::string, std::size_t>>& records) {
    // The s suffix keeps the zero bytes; a plain C string would end at the first one.
    std::string pickle = "\x80\x02}(X\x01\x00\x00\x00w"s;
    // The closing "0" is a literal of its own because a hex escape takes every hex digit that
    // follows it. Written together, the digit would become part of the escape. The same holds for
    // the c of "cpu" on the next line.
    pickle += "ctorch._utils\n_rebuild_tensor_v2\n((X\x07\x00\x00\x00storagectorch\nFloatStorage\nX\x01\x00\x00\x00"s "0";
    pickle += "X\x03\x00\x00\x00"s "cpuK\x04tQK\x00K\x04\x85K\x01\x85\x89}tRu.";
    // Declared before the archive so that it outlives it: the sink appends to this string whenever
    // libarchive flushes.
    std::string out;
    std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(), &archive_write_free);
    archive_write_set_format_zip(a.get());
    // Deflate shrinks long runs of zeros to very little, so records of many MiB make a small file.
    archive_write_zip_set_compression_deflate(a.get());
    // Captures nothing, as libarchive takes a plain function pointer; the string arrives through
    // the void pointer. The return value tells libarchive how many bytes were taken.
    const auto sink = [](archive*, void* target, const void* data, size_t n) -> la_ssize_t {
        static_cast<std::string*>(target)->append(static_cast<const char*>(data), n);
        return static_cast<la_ssize_t>(n);
    };
    archive_write_open(a.get(), &out, nullptr, sink, nullptr);
    const auto add = [&](const std::string& name, std::size_t size, const std::function<void()>& body) {
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(), &archive_entry_free);
        archive_entry_set_pathname(e.get(), name.c_str());
        archive_entry_set_filetype(e.get(), AE_IFREG);
        archive_entry_set_perm(e.get(), 0644);
        // The size has to be set before the header is written, and the body that follows supplies
        // the data for it.
        archive_entry_set_size(e.get(), static_cast<la_int64_t>(size));
        archive_write_header(a.get(), e.get());
        body();
    };
    add("archive/data.pkl", pickle.size(), [&] { archive_write_data(a.get(), pickle.data(), pickle.size()); });
    const std::string zeros(kMiB, '\0');
    for (const auto& [name, inflated] : records) {
        add(name, inflated, [&] {
            // Writes whole blocks of 1 MiB until the size is reached, 64 of them for 64 MiB. A
            // record of 16 bytes is offered one full block, which libarchive cuts at the size
            // declared in the header.
            for (std::size_t done = 0; done < inflated; done += zeros.size()) archive_write_data(a.get(), zeros.data(), zeros.size());
        });
    }
    // Closing writes the zip's directory through the sink, so it must come before the string is
    // returned.
    archive_write_close(a.get());
    return out;
}

// Sixteen records beside the tensors, each inflating to 64 MiB, and the
// storage record the pickle declares.
std::string many_records_bomb() {
    std::vector<std::pair<std::string, std::size_t>> records;
    // Together 1024 MiB once inflated, against the 32 MiB named in the expected message.
    for (int i = 0; i < 16; ++i) records.emplace_back("archive/extra" + std::to_string(i), 64 * kMiB);
    // Sixteen bytes are exactly the four floats the pickle declares, so this record gives no cause
    // for the refusal.
    records.emplace_back("archive/data/0", 16);
    return pickle_bomb(records);
}

// One case: make writes the files in the test process, load runs in a child and must throw an
// error containing message.
struct HostileFile {
    const char* name;
    std::function<void(const fs::path& dir)> make;
    std::function<void(const fs::path& dir)> load;
    const char* message;  // part of the load's error
};

class HostileModelFiles : public orvane::testing::IsolatedHomeTest {};

TEST_F(HostileModelFiles, FailTheirLoadWithAMessageWithinASmallMemoryBudget) {
    const HostileFile cases[] = {
        {"config.json nested 300,000 levels",
         [](const fs::path& dir) { write(dir / "config.json", nested_config(300000)); },
         [](const fs::path& dir) { orvane::tts::qwen::read_qwen_config(dir); }, "config.json"},
        {"speech tokenizer config nested 300,000 levels",
         [](const fs::path& dir) { write(dir / "config.json", nested_config(300000)); },
         [](const fs::path& dir) { orvane::tts::qwen::SpeechTokenizer::load(dir); }, "nested deeper than 64"},
        {"config.json larger than a model's configuration can be",
         [](const fs::path& dir) { write(dir / "config.json", R"({"pad": ")" + std::string(65 * kMiB, 'x') + "\"}"); },
         [](const fs::path& dir) { orvane::tts::qwen::read_qwen_config(dir); }, "larger than 64 MiB"},
        {"an empty added token",
         [](const fs::path& dir) {
             // Starts from a complete tokenizer and adds a single entry, so the empty token is the
             // only thing that can be refused.
             tts_fixtures::write_text_tokenizer(dir, tts_fixtures::TokenizerForm::VocabFiles);
             std::ifstream in(dir / "tokenizer_config.json");
             nlohmann::json config = nlohmann::json::parse(in);
             config["added_tokens_decoder"]["600"] = {{"content", ""}, {"special", true}};
             write(dir / "tokenizer_config.json", config.dump());
         },
         [](const fs::path& dir) { orvane::tts::neural::BpeTokenizer::load(dir)->encode("Guten Tag"); },
         "tokenizer_config.json: leeres Zusatz-Token"},
        {"a storage record that inflates far beyond its storage",
         [](const fs::path& dir) { write(dir / "pytorch_model.bin", pickle_bomb({{"archive/data/0", 256 * kMiB}})); },
         [](const fs::path& dir) { orvane::tts::neural::read_state_dict(dir / "pytorch_model.bin"); },
         "storage record 'archive/data/0' is compressed"},
        {"sixteen records beside the tensors that inflate to 64 MiB each",
         [](const fs::path& dir) { write(dir / "pytorch_model.bin", many_records_bomb()); },
         [](const fs::path& dir) { orvane::tts::neural::read_state_dict(dir / "pytorch_model.bin"); },
         "records beside the tensors hold more than 32 MiB"},
    };
    for (const HostileFile& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = home() / "model";
        // The cases write different files into the same folder; leftovers of one could otherwise
        // decide the outcome of the next.
        fs::remove_all(dir);
        c.make(dir);
        // The load runs in a forked child, so a crash ends that child and not the whole test run.
        const auto outcome = orvane::testing::run_forked([&] { c.load(dir); }, 2048 * kMiB);
        // A normal exit together with a caught exception shows that the load refused the file by
        // itself and did not die on it.
        EXPECT_EQ(outcome.exit_code, 0);
        EXPECT_TRUE(outcome.threw);
        EXPECT_NE(outcome.message.find(c.message), std::string::npos) << outcome.message;
        // Leaves room for reading the 65 MiB config, but not for holding the 256 MiB record or the
        // sixteen extra ones inflated in memory.
        EXPECT_LT(outcome.peak_resident_bytes, 100 * kMiB);
    }
}

}  // namespace
