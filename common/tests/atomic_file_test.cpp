#include "orvane/common/atomic_file.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <fstream>
#include <sstream>

#include "orvane/testing/isolated_home.h"

namespace fs = std::filesystem;
using orvane::common::write_file_atomic;
using orvane::common::write_private_file_atomic;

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

TEST(AtomicFile, NewFilesFollowTheUmaskWithoutDisturbingOtherThreads) {
    orvane::testing::TempDir dir;
    const mode_t old_mask = ::umask(027);
    write_file_atomic(dir / "new.json", "{}");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "new.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // Files that other threads create meanwhile must get the umask too; a
    // writer that briefly clears the umask would hand them mode 0666.
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; i < 800 && !stop; ++i) {
            write_file_atomic(dir / "busy.json", "x");
            fs::remove(dir / "busy.json");
        }
        stop = true;
    });
    int wrong = 0;
    for (int i = 0; !stop; ++i) {
        const fs::path p = dir / ("other" + std::to_string(i % 50));
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            struct stat ost {};
            if (::fstat(fd, &ost) == 0 && (ost.st_mode & 0777) != 0640) ++wrong;
            ::close(fd);
        }
        ::unlink(p.c_str());
    }
    writer.join();
    ::umask(old_mask);
    EXPECT_EQ(wrong, 0);
}

TEST(AtomicFile, APrivateFileIsOwnerOnlyWhetherNewOrReplacingAReadableOne) {
    orvane::testing::TempDir dir;
    const mode_t old_mask = ::umask(022);
    for (const char* name : {"new.json", "old.json"}) {
        SCOPED_TRACE(name);
        const fs::path file = dir / name;
        if (std::string(name) == "old.json") {
            write_file_atomic(file, "alt");
            ::chmod(file.c_str(), 0644);
        }
        write_private_file_atomic(file, "geheim");
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(slurp(file), "geheim");
    }
    ::umask(old_mask);
}
