#include "orvane/common/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "orvane/testing/isolated_home.h"

namespace fs = std::filesystem;
using orvane::common::write_file_atomic;

namespace {
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
}  // namespace

TEST(AtomicFile, ReplacesContentAndKeepsPermissionsAndLeavesNoTemporary) {
    orvane::testing::TempDir dir;
    const fs::path f = dir / "settings.json";
    write_file_atomic(f, "one");
    ::chmod(f.c_str(), 0600);
    write_file_atomic(f, std::string("two\0bytes", 9));
    EXPECT_EQ(slurp(f), std::string("two\0bytes", 9));
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1);
}

TEST(AtomicFile, FailureKeepsTheOldFileAndNamesThePath) {
    orvane::testing::TempDir dir;
    const fs::path missing = dir / "no-such-folder" / "x.json";
    try {
        write_file_atomic(missing, "x");
        FAIL() << "expected an error";
    } catch (const std::system_error& e) {
        EXPECT_NE(std::string(e.what()).find("x.json"), std::string::npos);
    }
    // A folder in the target's place cannot be replaced: the folder survives.
    const fs::path blocked = dir / "blocked";
    fs::create_directory(blocked);
    fs::create_directory(blocked / "keep");
    EXPECT_THROW(write_file_atomic(blocked, "x"), std::system_error);
    EXPECT_TRUE(fs::is_directory(blocked / "keep"));
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1);
}
