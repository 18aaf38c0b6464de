#pragma once
// Every test runs with its own HOME and XDG folders: CI runs as root on a
// reused machine, and nothing a test writes may land in a real user's folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace orvane::testing {

// Points HOME, XDG_*_HOME, XDG_RUNTIME_DIR and TMPDIR at fresh folders below
// `root` (created). Returns the new HOME.
std::filesystem::path isolate_home_under(const std::filesystem::path& root);

// A fresh, empty folder that is removed with everything in it when the
// object goes away.
class TempDir {
public:
    TempDir();
    explicit TempDir(const std::string& prefix);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Base fixture: each test case gets its own empty HOME (and XDG folders),
// removed afterwards. `home()` is that folder.
class IsolatedHomeTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    const std::filesystem::path& home() const { return home_; }

private:
    std::unique_ptr<TempDir> dir_;
    std::filesystem::path home_;
    std::string saved_home_;
};

// Path of a program built into <build>/bin (ORVANE_BIN_DIR is set by CTest;
// otherwise the test program's own parent folder is assumed).
std::filesystem::path built_program(const std::string& name);

// Root of the source tree (ORVANE_SOURCE_DIR, set by CTest).
std::filesystem::path source_dir();

// Called once by both test mains before anything else runs.
void isolate_process_environment();

}  // namespace orvane::testing
