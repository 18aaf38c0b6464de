// tts-orpheus-tool as a program: pickle-dump's lines for a good file and its
// refusal of a hostile one; say's WAV file, the same for the same seed.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "orvane/testing/child_process.h"
#include "orvane/testing/isolated_home.h"
#include "orvane/testing/orpheus_fixture.h"
#include "orvane/testing/snac_fixture.h"
#include "tts/neural/pickle_reader.h"

namespace {

using orvane::testing::run_program;

TEST(OrpheusTool, PickleDumpPrintsEveryTensorOrRefusesTheFile) {
    const orvane::testing::TempDir dir;
    tts_fixtures::write_snac_fixture(4, dir.path());
    const std::string tool = orvane::testing::built_program("tts-orpheus-tool").string();
    const auto good = run_program({tool, "pickle-dump", (dir / "pytorch_model.bin").string()});
    EXPECT_EQ(good.status, 0);
    // The expected text comes from the same library calls made in this process, so the program may
    // print nothing besides the dump.
    EXPECT_EQ(good.output, orvane::tts::neural::dump_state_dict(orvane::tts::neural::read_state_dict(dir / "pytorch_model.bin")));
    // Pins one known tensor line, because the comparison above would also hold if both sides were
    // empty.
    EXPECT_NE(good.output.find("decoder.model.0.weight_v [16, 1, 7] "), std::string::npos) << good.output;

    // The literal is split after \x02 because a hex escape takes every hex digit that follows, and
    // the c of cos is one.
    tts_fixtures::write_file(dir / "evil.bin",
                             tts_fixtures::encode_zip({{"archive/data.pkl", std::string("\x80\x02" "cos\nsystem\n.")}}));
    // Through a shell only to join stderr to the captured output; the paths
    // travel as positional arguments, never inside the script.
    const auto evil = run_program({"/bin/sh", "-c", "exec \"$0\" pickle-dump \"$1\" 2>&1", tool, (dir / "evil.bin").string()});
    // exec replaces the shell, so this is the tool's own status: 1 for a caught exception, while
    // wrong usage gives 2.
    EXPECT_EQ(evil.status, 1);
    EXPECT_NE(evil.output.find("pickle global 'os system' is not allowed"), std::string::npos) << evil.output;

    EXPECT_EQ(run_program({tool, "pickle-dump"}).status, 2);
}

std::string read_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Copies in host byte order, which matches WAV's little-endian fields on a little-endian machine.
// The caller makes sure that four bytes exist at the offset.
uint32_t u32_at(const std::string& b, size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

TEST(OrpheusTool, SayWritesA24kHzWavOfWholeFramesSameForTheSameSeed) {
    const orvane::testing::TempDir dir;
    tts_fixtures::OrpheusShape shape;
    shape.speaking = true;
    tts_fixtures::write_orpheus_fixture(1, dir / "model", shape);
    tts_fixtures::write_snac_fixture(2, dir / "snac");
    const std::string tool = orvane::testing::built_program("tts-orpheus-tool").string();
    auto say = [&](const std::string& seed, const std::string& out) {
        return run_program({tool, "say", "--model", (dir / "model").string(), "--snac", (dir / "snac").string(), "--text",
                            "Guten Tag, hier ist die Praxis.", "--seed", seed, "--out", (dir / out).string()})
            .status;
    };
    ASSERT_EQ(say("1", "a.wav"), 0);
    ASSERT_EQ(say("1", "b.wav"), 0);
    const std::string a = read_bytes(dir / "a.wav");
    // Stops here on a short file, as the reads at offsets 24 and 40 below assume a full 44-byte
    // header.
    ASSERT_GT(a.size(), 44u);
    EXPECT_EQ(a.substr(0, 4), "RIFF");
    EXPECT_EQ(u32_at(a, 24), 24000u);  // sample rate
    const uint32_t data_bytes = u32_at(a, 40);
    // The size field has to cover everything after the header, so no further chunk may follow the
    // samples.
    EXPECT_EQ(data_bytes, a.size() - 44);
    EXPECT_GT(data_bytes, 0u);
    // A frame is 2048 samples of two bytes, 4096 bytes; three frames would be 12288.
    EXPECT_EQ(data_bytes % (2048 * 2), 0u);  // whole frames of 16-bit samples
    EXPECT_EQ(read_bytes(dir / "b.wav"), a);

    EXPECT_EQ(run_program({tool, "say", "--model", (dir / "model").string()}).status, 2);
    // Blank text still counts as given, so it passes the usage check and fails later with an
    // exception: status 1, not 2.
    EXPECT_EQ(run_program({tool, "say", "--model", (dir / "model").string(), "--snac", (dir / "snac").string(), "--text",
                           "   ", "--out", (dir / "c.wav").string()})
                  .status,
              1);
    // The tool writes the file only after synthesis has succeeded, so a failed run leaves none
    // behind.
    EXPECT_FALSE(std::filesystem::exists(dir / "c.wav"));
}

}  // namespace
