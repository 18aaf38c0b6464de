/*
 * Checks when a folder counts as a complete SNAC model: config.json and a non-empty
 * pytorch_model.bin have to be there. Each test changes one temporary folder step by step and asks
 * again after each change, so the order of the steps matters.
 */
#include "tts/orpheus/snac_decoder.h"

#include "orvane/testing/files.h"
#include "orvane/testing/isolated_home.h"

#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;

namespace {

using orvane::testing::write_whole_file;

class SnacComplete : public ::testing::Test {
protected:
    orvane::testing::TempDir temp{"snac"};
    // Refers into temp, which therefore has to be declared first.
    const fs::path& dir = temp.path();
};

TEST_F(SnacComplete, NeedsConfigAndNonEmptyWeights) {
    EXPECT_FALSE(orvane::tts::orpheus::snac_complete(dir / "missing"));
    EXPECT_FALSE(orvane::tts::orpheus::snac_complete(dir));
    write_whole_file(dir / "pytorch_model.bin", "x");
    EXPECT_FALSE(orvane::tts::orpheus::snac_complete(dir)) << "no config.json";
    write_whole_file(dir / "config.json", "{}");
    EXPECT_TRUE(orvane::tts::orpheus::snac_complete(dir));
    write_whole_file(dir / "pytorch_model.bin", "");
    EXPECT_FALSE(orvane::tts::orpheus::snac_complete(dir)) << "empty weights";
}

TEST_F(SnacComplete, FollowsLinksAndRefusesFolders) {
    write_whole_file(dir / "blobs" / "a", "{}");
    write_whole_file(dir / "blobs" / "b", "weights");
    fs::create_directories(dir / "snap");
    // A relative link target is resolved from the link's own folder, so ../blobs/a leads from snap
    // to its sibling.
    fs::create_symlink("../blobs/a", dir / "snap" / "config.json");
    fs::create_symlink("../blobs/b", dir / "snap" / "pytorch_model.bin");
    EXPECT_TRUE(orvane::tts::orpheus::snac_complete(dir / "snap"));
    fs::remove(dir / "blobs" / "b");
    EXPECT_FALSE(orvane::tts::orpheus::snac_complete(dir / "snap")) << "dangling link counts as missing";
    // Removes the dangling link itself; a directory cannot be created while the link holds the
    // name.
    fs::remove(dir / "snap" / "pytorch_model.bin");
    fs::create_directories(dir / "snap" / "pytorch_model.bin");
    EXPECT_FALSE(orvane::tts::orpheus::snac_complete(dir / "snap")) << "a folder is not a weights file";
}

}  // namespace
