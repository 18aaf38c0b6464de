// lyrand-tool pickle-dump as a program: its lines for a good file, and a
// refusal with its reason and a failing exit status for a hostile one.
#include <gtest/gtest.h>

#include "orvane/testing/child_process.h"
#include "orvane/testing/isolated_home.h"
#include "orvane/testing/snac_fixture.h"
#include "tts/neural/pickle_reader.h"

namespace {

using orvane::testing::run_program;

TEST(LyrandTool, PickleDumpPrintsEveryTensorOrRefusesTheFile) {
    const orvane::testing::TempDir dir;
    tts_fixtures::write_snac_fixture(4, dir.path());
    const std::string tool = orvane::testing::built_program("lyrand-tool").string();
    const auto good = run_program({tool, "pickle-dump", (dir / "pytorch_model.bin").string()});
    EXPECT_EQ(good.status, 0);
    EXPECT_EQ(good.output, neural::dump_state_dict(neural::read_state_dict(dir / "pytorch_model.bin")));
    EXPECT_NE(good.output.find("decoder.model.0.weight_v [16, 1, 7] "), std::string::npos) << good.output;

    tts_fixtures::write_file(dir / "evil.bin",
                             tts_fixtures::encode_zip({{"archive/data.pkl", std::string("\x80\x02" "cos\nsystem\n.")}}));
    // Through a shell only to join stderr to the captured output; the paths
    // travel as positional arguments, never inside the script.
    const auto evil = run_program({"/bin/sh", "-c", "exec \"$0\" pickle-dump \"$1\" 2>&1", tool, (dir / "evil.bin").string()});
    EXPECT_EQ(evil.status, 1);
    EXPECT_NE(evil.output.find("pickle global 'os system' is not allowed"), std::string::npos) << evil.output;

    EXPECT_EQ(run_program({tool, "pickle-dump"}).status, 2);
}

}  // namespace
