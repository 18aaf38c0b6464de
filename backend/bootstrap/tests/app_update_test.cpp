// The app updater: checks, extraction, the wait for the app, the atomic
// switch of the installed copy and the start of the new version.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app_update.h"
#include "errors.h"
#include "orvane/testing/files.h"
#include "orvane/testing/isolated_home.h"
#include "test_archive.h"
#include "update_install_support.h"

namespace fs = std::filesystem;
using orvane::testing::read_whole_file;
using orvane::testing::RunningApp;
using orvane::testing::wait_until;
using orvane::testing::write_whole_file;
using orvane::testing::ZipEntry;

namespace {

// Stands in for the new version's program. It records the path it was started by, which lets a
// test check both that it ran and through which path.
const std::string kStarter = "#!/bin/sh\necho \"$0\" > \"$HOME/started\"\n";

// The smallest release these tests expect to be accepted: a version file, an executable bin/orvane
// and one library. The version also goes into the library's content, so a test can tell that the
// whole folder was switched and not only bin.
std::vector<ZipEntry> release_entries(const std::string& version) {
    return {{"bin/", "", 0755}, {"bin/VERSION", version + "\n", 0644}, {"bin/orvane", kStarter, 0755},
            {"lib/libdemo.so", "library " + version, 0644}};
}

// Each test starts with a plain installed folder, not a link, and an empty work folder below HOME.
// The updater talks to the outside through files in the work folder: `ready` and `error.txt` come
// from it, `cancel` goes to it.
class AppUpdate : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = std::getenv("HOME");
        installed_ = home_ / ".local" / "opt" / "Orvane";
        work_ = home_ / ".local" / "share" / "Orvane" / "Updates" / "release-test";
        fs::create_directories(work_);
        orvane::testing::write_installed_copy(installed_, "#!/bin/sh\necho old\n");
    }

    // The archive has to be written before it is hashed, so the request is valid as returned. A
    // test that wants a bad hash or a damaged file changes it afterwards.
    orvane::bootstrap::AppUpdateRequest request(const std::vector<ZipEntry>& entries, const std::string& version, pid_t pid) {
        orvane::testing::write_zip(work_ / "update.zip", entries);
        orvane::bootstrap::AppUpdateRequest r;
        r.work = work_;
        r.sha256 = orvane::testing::sha256_of_file(work_ / "update.zip");
        r.pid = pid;
        r.executable = "/usr/bin/orvane";
        r.version = version;
        return r;
    }

    // Points the updater at the copy in the test's home and shortens its polling to 5 ms, so the
    // waits for the app and for `cancel` stay brief.
    orvane::bootstrap::AppUpdateOptions options() const {
        orvane::bootstrap::AppUpdateOptions o;
        o.installed = installed_;
        o.poll = std::chrono::milliseconds(5);
        return o;
    }

    // Everything beside the installed copy: no release folder may be left
    // over by a failed or cancelled update.
    std::vector<std::string> beside() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(installed_.parent_path())) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    // Checks three things: the installed copy is still a real folder, it still holds the version
    // written in SetUp, and no unpacked release was left beside it.
    void expect_unchanged() const {
        EXPECT_FALSE(fs::is_symlink(installed_));
        EXPECT_EQ(read_whole_file(installed_ / "bin" / "VERSION"), "1.16.0\n");
        EXPECT_EQ(beside(), std::vector<std::string>{"Orvane"});
    }

    fs::path home_, installed_, work_;
};

// The first pass replaces the plain folder from SetUp, the second replaces the link that the first
// pass left. The passes share the installed copy, so their order matters.
TEST_F(AppUpdate, ReplacesThePlainFolderAndThenTheLinkWithoutEverLosingTheProgram) {
    for (const std::string version : {"1.17", "1.18"}) {
        SCOPED_TRACE(version);
        // Markers of the previous pass would satisfy the waits below at once.
        fs::remove(work_ / "ready");
        fs::remove(home_ / "started");
        RunningApp app;
        const auto req = request(release_entries(version), version, app.pid);
        std::atomic<bool> stop{false};
        std::atomic<long> misses{0}, looks{0};
        // Looks at the program without a pause during the whole update. A switch that removed the
        // old copy before putting the new one in place could show up here as a miss; the number of
        // looks is reported to show how much was sampled.
        std::thread reader([&] {
            while (!stop) {
                struct stat st {};
                if (::stat((installed_ / "bin" / "orvane").c_str(), &st) != 0) ++misses;
                ++looks;
            }
        });
        int status = -1;
        // Runs on its own thread because the call does not return until the app has ended.
        std::thread updater([&] { status = orvane::bootstrap::run_app_update(req, options()); });
        ASSERT_TRUE(wait_until([&] { return fs::exists(work_ / "ready"); })) << read_whole_file(work_ / "error.txt");
        // Ready, but the app still runs: nothing has been switched yet.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // The version before the switch: 1.16.0 in the first pass, 1.17 in the second.
        EXPECT_EQ(read_whole_file(installed_ / "bin" / "VERSION"), version == "1.17" ? "1.16.0\n" : "1.17\n");
        // Must come before the join, since the updater is waiting for this process to end.
        app.end();
        updater.join();
        stop = true;
        reader.join();
        EXPECT_EQ(status, 0);
        EXPECT_EQ(misses.load(), 0) << "of " << looks.load();
        EXPECT_TRUE(fs::is_symlink(installed_));
        EXPECT_EQ(read_whole_file(installed_ / "bin" / "VERSION"), version + "\n");
        EXPECT_EQ(read_whole_file(installed_ / "lib" / "libdemo.so"), "library " + version);
        // Only the link and the release it points at are left.
        EXPECT_EQ(beside().size(), 2u);
        // The new program runs as a separate process and may write its marker after the updater
        // has returned, hence the wait.
        EXPECT_TRUE(wait_until([&] { return fs::exists(home_ / "started"); }));
        // The program must have been started through the installed path, not through the path of
        // the release folder behind the link.
        EXPECT_EQ(read_whole_file(home_ / "started"), (installed_ / "bin" / "orvane").string() + "\n");
        EXPECT_FALSE(fs::exists(work_ / "error.txt"));
    }
}

TEST_F(AppUpdate, RefusesABadArchiveWithItsTextAndChangesNothing) {
    // Takes the entries by value, so every case extends its own copy of the good release and
    // differs from it by one entry.
    auto with = [](std::vector<ZipEntry> entries, ZipEntry extra) {
        entries.push_back(std::move(extra));
        return entries;
    };
    // `version` is the one requested, which the archive may contradict. Control characters in a
    // path must appear in the report as visible text: the byte 0x1b becomes the four characters
    // \x1b, and the two UTF-8 bytes of U+009B become \x9b. The literal for that case is split in
    // two because a hex escape would otherwise swallow the digits that follow it.
    struct Case {
        const char* name;
        std::vector<ZipEntry> entries;
        std::string version;
        std::string expected_start;
    } cases[] = {
        {"absolute path", with(release_entries("1.17"), {"/tmp/evil", "x", 0644}), "1.17",
         "Das Update-Archiv enthält einen unzulässigen Pfad: "},
        {"dot-dot", with(release_entries("1.17"), {"bin/../../evil", "x", 0644}), "1.17",
         "Das Update-Archiv enthält einen unzulässigen Pfad: "},
        {"escape", with(release_entries("1.17"), {"lib/\x1b[2J\x1b]0;evil\x07", "x", 0644}), "1.17",
         "Das Update-Archiv enthält einen unzulässigen Pfad: lib/\\x1b[2J\\x1b]0;evil\\x07"},
        {"line end", with(release_entries("1.17"), {"lib/a\nb", "x", 0644}), "1.17",
         "Das Update-Archiv enthält einen unzulässigen Pfad: lib/a\\nb"},
        {"C1 control", with(release_entries("1.17"), {"lib/\xc2\x9b" "31m", "x", 0644}), "1.17",
         "Das Update-Archiv enthält einen unzulässigen Pfad: lib/\\x9b31m"},
        {"control in a folder", with(release_entries("1.17"), {"li\x7f/b", "x", 0644}), "1.17",
         "Das Update-Archiv enthält einen unzulässigen Pfad: li\\x7f/b"},
        {"link", with(release_entries("1.17"), {"lib/link", "/etc/passwd", 0777, true}), "1.17",
         "Das Update-Archiv enthält einen Link oder eine Sonderdatei: lib/link"},
        {"other version", release_entries("1.18"), "1.17", "Das Update-Archiv enthält nicht die Version 1.17."},
        {"no program", {{"bin/VERSION", "1.17", 0644}}, "1.17", "Das Update-Archiv enthält kein ausführbares bin/orvane."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(work_ / "error.txt");
        RunningApp app;
        const auto req = request(c.entries, c.version, app.pid);
        // Called on the test's own thread while the app keeps running: the refusal has to come
        // before the wait for the app, as nothing here would end it.
        EXPECT_EQ(orvane::bootstrap::run_app_update(req, options()), 1);
        // rfind with position 0 matches only at the start, so this is a prefix test; the first two
        // cases leave the path itself open.
        EXPECT_EQ(read_whole_file(work_ / "error.txt").rfind(c.expected_start, 0), 0u) << read_whole_file(work_ / "error.txt");
        EXPECT_FALSE(fs::exists(work_ / "ready"));
        expect_unchanged();
    }
}

TEST_F(AppUpdate, ChecksTheHashIgnoringCaseAndRefusesADamagedArchive) {
    RunningApp app;
    auto req = request(release_entries("1.17"), "1.17", app.pid);
    // Yields a different hex digit whatever the first one was, so the hash has the right form but
    // cannot match.
    req.sha256[0] = req.sha256[0] == 'a' ? 'b' : 'a';
    EXPECT_EQ(orvane::bootstrap::run_app_update(req, options()), 1);
    EXPECT_EQ(read_whole_file(work_ / "error.txt"), "SHA-256 stimmt nicht überein. Installation abgebrochen.");
    expect_unchanged();

    // Cut in half, with the matching hash: the archive itself is refused.
    fs::remove(work_ / "error.txt");
    // The hash is taken again from the shortened file, so the hash check passes and the refusal
    // must come from reading the archive.
    std::string bytes = read_whole_file(work_ / "update.zip");
    write_whole_file(work_ / "update.zip", bytes.substr(0, bytes.size() / 2));
    req.sha256 = orvane::testing::sha256_of_file(work_ / "update.zip");
    // Upper case here proves that case is ignored: a strict comparison would report the hash, not
    // the damaged archive. The cast is needed because toupper is undefined for negative values.
    for (char& ch : req.sha256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(orvane::bootstrap::run_app_update(req, options()), 1);
    EXPECT_EQ(read_whole_file(work_ / "error.txt").rfind("Das Update-Archiv ist beschädigt", 0), 0u)
        << read_whole_file(work_ / "error.txt");
    expect_unchanged();
}

TEST_F(AppUpdate, GivesUpUnchangedOnceCancelAppears) {
    RunningApp app;
    const auto req = request(release_entries("1.17"), "1.17", app.pid);
    int status = -1;
    std::thread updater([&] { status = orvane::bootstrap::run_app_update(req, options()); });
    // Waiting for `ready` places the cancel in the phase where the updater waits for the app. The
    // app is not ended before the join, so only the cancel file can make the updater return.
    ASSERT_TRUE(wait_until([&] { return fs::exists(work_ / "ready"); }));
    write_whole_file(work_ / "cancel", "not idle");
    updater.join();
    // A cancelled update is not a failure: status 0, no error text, and the new version is not
    // started.
    EXPECT_EQ(status, 0);
    expect_unchanged();
    EXPECT_FALSE(fs::exists(work_ / "error.txt"));
    EXPECT_FALSE(fs::exists(home_ / "started"));
}

TEST(AppUpdateArguments, AreAllRequiredAndChecked) {
    const std::vector<std::string> good{"--work", "/w", "--hash", "ab", "--pid", "42", "--executable", "/e", "--version", "1.17"};
    const auto r = orvane::bootstrap::parse_app_update_arguments(good);
    EXPECT_EQ(r.work, "/w");
    EXPECT_EQ(r.pid, 42);
    EXPECT_EQ(r.version, "1.17");
    // Each list breaks one rule: an option missing, a relative work folder, process id 0, a
    // version that contains a path, an unknown option, and an option given twice.
    const std::vector<std::vector<std::string>> bad{
        {"--work", "/w", "--hash", "ab", "--pid", "42", "--executable", "/e"},
        {"--work", "relative", "--hash", "ab", "--pid", "42", "--executable", "/e", "--version", "1.17"},
        {"--work", "/w", "--hash", "ab", "--pid", "0", "--executable", "/e", "--version", "1.17"},
        {"--work", "/w", "--hash", "ab", "--pid", "42", "--executable", "/e", "--version", "../x"},
        {"--work", "/w", "--hash", "ab", "--pid", "42", "--executable", "/e", "--version", "1.17", "--extra", "1"},
        {"--work", "/w", "--work", "/v", "--hash", "ab", "--pid", "42", "--executable", "/e", "--version", "1.17"},
    };
    for (const auto& args : bad) EXPECT_THROW(orvane::bootstrap::parse_app_update_arguments(args), orvane::bootstrap::ValueError);
}

}  // namespace
