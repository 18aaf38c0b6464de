// The installer `primvel`, run as the program it is: stand-ins for dpkg-query
// and apt-get are the only programs on its PATH (testing/fake-apt), and the
// model hub is fake-hub on loopback.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "backend_launcher.h"
#include "errors.h"
#include "installer/installer.h"
#include "installer/requirements_file.h"
#include "orvane/testing/child_process.h"
#include "orvane/testing/isolated_home.h"
#include "tts/frontend/model_paths.h"

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Two different commit ids of 40 hex digits. The model moves from the first to the second in the
// update test.
const std::string kCommit = "3333333333333333333333333333333333333333";
const std::string kNextCommit = "4444444444444444444444444444444444444444";
// Large enough that the cuts at 1000 and at 10 bytes used below fall well inside the file.
const std::string kWeights(300000, 'w');

// Creates missing parent folders. The stream is a temporary, so the file is flushed and closed
// before the function returns and a program started next sees it whole.
void write(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

// A missing file reads as an empty string. apt_calls depends on this: without a call log it
// returns no calls.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Blank lines count, but a final line end adds none: "a\n\nb\n" gives "a", "" and "b". The line
// counts checked below rest on this.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

struct InstallerRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Each test prepares three things the installer meets: the package state through script_apt, the
// package list through installer_with, and the hub through publish_model. All settings reach the
// installer through environment variables, so they must be in place before run. SetUp points
// HF_ENDPOINT at a free port; a test that does not call publish_model therefore sees an
// unreachable hub.
class Installer : public orvane::testing::IsolatedHomeTest {
protected:
    void SetUp() override {
        IsolatedHomeTest::SetUp();
        // Only the stand-ins are on PATH: no test can reach the system's apt-get.
        fs::create_directories(tools());
        for (const char* name : {"dpkg-query", "apt-get"}) fs::create_symlink(orvane::testing::built_program("fake-apt"), tools() / name);
        ::setenv("PATH", tools().c_str(), 1);
        ::setenv("FAKE_APT_DIR", apt_dir().c_str(), 1);
        fs::create_directories(apt_dir());
        ::setenv("HF_HUB_CACHE", cache().c_str(), 1);
        ::setenv("HF_ENDPOINT", ("http://127.0.0.1:" + std::to_string(orvane::testing::free_loopback_port())).c_str(), 1);
    }

    fs::path tools() const { return home() / "tools"; }
    fs::path apt_dir() const { return home() / "apt"; }
    fs::path cache() const { return home() / "hub-cache"; }

    void script_apt(const Json& script) const { write(apt_dir() / "script.json", script.dump()); }
    // The log holds one JSON object per line, in the order of the calls, and grows over all runs
    // of a test unless it is removed.
    std::vector<Json> apt_calls() const {
        std::vector<Json> calls;
        for (const auto& line : lines_of(read(apt_dir() / "calls.jsonl"))) calls.push_back(Json::parse(line));
        return calls;
    }

    // A copy of primvel in its own folder, with `requirements` as its list.
    fs::path installer_with(const std::string& requirements) const {
        // The installer looks for its list beside its own executable, so a test can supply a list
        // only by giving it a copy in a separate folder. Overwriting allows several calls within
        // one test.
        const fs::path dir = home() / "installer";
        fs::create_directories(dir);
        fs::copy_file(orvane::testing::built_program("primvel"), dir / "primvel", fs::copy_options::overwrite_existing);
        write(dir / "models" / "requirements.txt", requirements);
        return dir / "primvel";
    }

    InstallerRun run(const fs::path& program) const {
        // Each run gets a numbered file for standard error, so a second run in the same test is
        // not judged by the first one's messages.
        const fs::path err = home() / ("stderr-" + std::to_string(++runs_));
        orvane::testing::ChildProcess child({program.string()}, err);
        InstallerRun r;
        // Standard output is read to its end before the exit status is collected. A run that does
        // not end in time reports -1.
        r.out = child.read_all(60s);
        r.status = child.wait_for(10s).value_or(-1);
        r.err = read(err);
        return r;
    }

    // The default model's repository on the fake hub: a complete model.
    void publish_model() {
        // The old hub goes away before the new one starts, and each hub gets a numbered folder, so
        // changed routes and extra files of one case do not reach the next.
        hub.reset();
        hub = std::make_unique<orvane::testing::FakeHub>(home() / ("fake-hub-" + std::to_string(++hubs_)));
        publish(kCommit, kWeights);
        ::setenv("HF_ENDPOINT", hub->url().c_str(), 1);
    }
    // Writes four files and then moves the `main` reference to the commit. Earlier commits stay in
    // place, so a second call looks like a new release of the same model.
    void publish(const std::string& commit, const std::string& weights) {
        const fs::path tree = repo_root() / "commits" / commit;
        write(tree / "config.json", R"({"model_type": "qwen3_tts"})");
        write(tree / "model.safetensors", weights);
        write(tree / "speech_tokenizer" / "config.json", "{}");
        write(tree / "speech_tokenizer" / "model.safetensors", "tokenizer weights");
        write(repo_root() / "refs" / "main", commit);
    }
    fs::path repo_root() const { return hub->root() / "models" / "Qwen" / "Qwen3-TTS-12Hz-1.7B-CustomVoice"; }
    // The path under which the hub serves the large weights file; tests replace its answer to
    // damage that one download.
    std::string weights_route(const std::string& commit) const {
        return std::string("/") + orvane::bootstrap::installer::kDefaultTtsRepository + "/resolve/" + commit + "/model.safetensors";
    }
    // Counts file downloads only. Requests for the listing go to /api/models/ and do not contain
    // "/resolve/".
    std::size_t file_requests() const {
        std::size_t n = 0;
        for (const Json& r : hub->requests()) n += r["path"].get<std::string>().find("/resolve/") != std::string::npos;
        return n;
    }

    // What the backend finds in the cache without asking the hub.
    static std::string local_model() {
        // Throws LocalEntryNotFoundError when the cache holds no usable model, which the failure
        // tests rely on.
        orvane::tts::frontend::TtsSettings s;
        s.ttsModel = orvane::bootstrap::installer::kDefaultTtsRepository;
        return orvane::tts::frontend::resolve_model_path(s, {.local_files_only = true});
    }
    fs::path cached_snapshot(const std::string& commit) const {
        // Cache folders carry the repository name with its slash written as two dashes.
        return cache() / "models--Qwen--Qwen3-TTS-12Hz-1.7B-CustomVoice" / "snapshots" / commit;
    }

    // Null until publish_model has run, and again after the case that stops the hub.
    std::unique_ptr<orvane::testing::FakeHub> hub;
    // Mutable because run is const but needs a fresh number each time.
    mutable int runs_ = 0;
    int hubs_ = 0;
};

// Read from the source tree, so a changed expectation takes effect without a rebuild.
std::string golden(const std::string& name) {
    return read(orvane::testing::source_dir() / "backend" / "bootstrap" / "tests" / "golden" / name);
}

// The installer's output, word for word. kNotice is only the beginning of its line; the reason for
// the failed download follows it.
const std::string kStep1 = "[1/2] Installiere Backend-Abhängigkeiten in das System...";
const std::string kStep2 = "[2/2] Lade Qwen3-TTS Sprachmodell (1.7B) herunter...";
const std::string kNotice = "Hinweis: Download kann auch später über die App erfolgen: ";
const std::string kDone = "Installation abgeschlossen! Backend, CalDAV und Whisper/TTS sind bereit.";

// Covers the whole path twice: the first run must fill the cache from the hub, the second must
// find it complete.
TEST_F(Installer, FirstRunDownloadsAndVerifiesSecondRunFetchesNothing) {
    publish_model();
    script_apt({{"installed", {"curl", "libcurl4"}}});
    const fs::path program = installer_with("# runtime\ncurl\nlibcurl4  # TLS downloads\n\n");

    const InstallerRun first = run(program);
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, golden("installer_success.txt"));
    EXPECT_EQ(first.err, "");
    const auto calls = apt_calls();
    ASSERT_EQ(calls.size(), 1u) << "everything installed: no apt-get";
    EXPECT_EQ(calls[0]["program"], "dpkg-query");
    // The last argument is the bare name, so the comment behind it in the list was cut off.
    EXPECT_EQ(calls[0]["args"].back(), "libcurl4");
    // One request for each of the four files that publish writes.
    EXPECT_EQ(file_requests(), 4u);
    EXPECT_EQ(local_model(), cached_snapshot(kCommit).string());
    EXPECT_TRUE(orvane::tts::frontend::snapshot_complete(local_model()));

    const InstallerRun second = run(program);
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.out, golden("installer_success.txt"));
    // The count is still that of the first run. Only file downloads are counted, so asking the hub
    // for the current commit would not fail here.
    EXPECT_EQ(file_requests(), 4u) << "a complete snapshot is not fetched again";
}

TEST_F(Installer, MissingPackagesGoToAptGetAlone) {
    // "oldpkg" was removed with its configuration left: not installed.
    script_apt({{"installed", {"curl"}},
                {"config_files", {"oldpkg"}},
                {"apt_get_output", "Paketlisten werden gelesen...\n"}});
    // curl stands in the list twice but must be asked about once, and of the three names only the
    // two that are not installed may reach apt-get.
    const InstallerRun r = run(installer_with("curl\nlibfoo1\noldpkg\ncurl\n"));
    EXPECT_EQ(r.status, 0) << r.err;
    const auto calls = apt_calls();
    ASSERT_EQ(calls.size(), 2u);
    // The doubled backslashes pass \t and \n as two characters each, for dpkg-query itself to
    // interpret. The "--" ends the options, so nothing after it can be read as one.
    EXPECT_EQ(calls[0]["args"], Json({"--show", "--showformat=${Package}\\t${db:Status-Status}\\n", "--", "curl",
                                      "libfoo1", "oldpkg"}));
    EXPECT_EQ(calls[1]["program"], "apt-get");
    EXPECT_EQ(calls[1]["args"], Json({"install", "-y", "--no-install-recommends", "libfoo1", "oldpkg"}));
    // apt-get writes to the same output, between the two steps; the hub is
    // not reachable, which is only a notice.
    const auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 6u) << r.out;
    EXPECT_EQ(lines[0], kStep1);
    EXPECT_EQ(lines[1], "Paketlisten werden gelesen...");
    EXPECT_EQ(lines[2], kStep2);
    EXPECT_EQ(lines[3].rfind(kNotice + "Modell-Hub nicht erreichbar", 0), 0u) << lines[3];
    EXPECT_EQ(lines[4], "");
    EXPECT_EQ(lines[5], kDone);
}

// The installer must end with the status of the tool that failed, here 100 or 2. A tool that
// cannot be started has no status, and the run ends with 1.
TEST_F(Installer, FailingPackageToolEndsTheRunWithItsStatus) {
    struct Case {
        const char* what;
        // None of the scripts lists an installed package, so libfoo1 counts as missing and the run
        // goes on to apt-get unless dpkg-query fails first.
        Json script;
        bool apt_get_on_path;
        int status;
        std::string report;
    };
    const std::vector<Case> cases = {
        {"apt-get fails (no root, no network)", {{"apt_get_exit", 100}}, true, 100,
         "CalledProcessError: Command 'apt-get install -y --no-install-recommends libfoo1' returned non-zero exit "
         "status 100.\n"},
        {"dpkg-query fails", {{"dpkg_query_exit", 2}}, true, 2, "CalledProcessError: Command 'dpkg-query --show"},
        {"apt-get cannot be started", Json::object(), false, 1, "OSError: [Errno 2] cannot start 'apt-get'"},
    };
    const fs::path program = installer_with("libfoo1\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        script_apt(c.script);
        if (!c.apt_get_on_path) fs::remove(tools() / "apt-get");
        const InstallerRun r = run(program);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, kStep1 + "\n") << "no second step, no closing line";
        EXPECT_NE(r.err.find(c.report), std::string::npos) << r.err;
    }
}

TEST_F(Installer, BadPackageNameIsRefusedBeforeAnythingRuns) {
    // Among them are a name that would be read as an option, one that is too short, one with a
    // space inside, one with an architecture suffix and one with a letter outside ASCII.
    for (const std::string bad : {"Curl", "-o", "x", "lib foo", "curl;reboot", "../etc", "pkg:amd64", "päckchen"}) {
        SCOPED_TRACE(bad);
        // Clears the log of the previous name, so calls found below belong to this run.
        fs::remove(apt_dir() / "calls.jsonl");
        const InstallerRun r = run(installer_with("curl\n" + bad + "\n"));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, kStep1 + "\n");
        EXPECT_NE(r.err.find("ValueError: Ungültiger Debian-Paketname in "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(", Zeile 2: '" + bad + "'"), std::string::npos) << r.err;
        EXPECT_TRUE(apt_calls().empty());
    }
}

TEST_F(Installer, ListIsFoundBesideTheRealProgramFromAnyWorkingFolder) {
    // Started through a link, from an unrelated working folder: the list is
    // the one the build put beside the real program.
    const fs::path link_dir = home() / "elsewhere";
    // The list beside the link is a decoy. A program that searched by the path it was started with
    // would ask about "decoy-package".
    fs::create_directories(link_dir / "models");
    write(link_dir / "models" / "requirements.txt", "decoy-package\n");
    fs::create_symlink(orvane::testing::built_program("primvel"), link_dir / "primvel");
    const fs::path work = home() / "work";
    fs::create_directories(work);
    const fs::path before = fs::current_path();
    ASSERT_EQ(::chdir(work.c_str()), 0);
    // Restores the working folder on every way out, including the early return of a failed ASSERT.
    struct Back {
        fs::path to;
        ~Back() { fs::current_path(to); }
    } back{before};

    // The expectation comes from the list in the build folder, read by the installer's own parser,
    // so the test keeps up with changes to that list.
    const std::vector<std::string> expected =
        orvane::bootstrap::installer::read_requirements(orvane::testing::built_program("models/requirements.txt"));
    ASSERT_FALSE(expected.empty());
    script_apt({{"installed", expected}});
    const InstallerRun r = run(link_dir / "primvel");
    EXPECT_EQ(r.status, 0) << r.err;
    const auto calls = apt_calls();
    ASSERT_EQ(calls.size(), 1u);
    std::vector<std::string> asked = calls[0]["args"];
    // Drops "--show", the format and "--", which leaves the package names.
    asked.erase(asked.begin(), asked.begin() + 3);
    EXPECT_EQ(asked, expected);
}

TEST_F(Installer, FailedDownloadIsANoticeAndLeavesNoSnapshot) {
    struct Case {
        const char* what;
        // Run only after publish_model. The hub does not exist yet when the table is built, so
        // paths and routes that depend on it must be worked out inside the lambda.
        std::function<void()> break_hub;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"bytes differ from the listed digest",
         [&] {
             // Same length as the real weights, so the size check passes and only the digest can
             // reveal the exchange.
             write(hub->root() / "other.safetensors", std::string(kWeights.size(), 'x'));
             hub->set_route(weights_route(kCommit), {{"file", (hub->root() / "other.safetensors").string()}});
         },
         "Prüfsumme (SHA-256)"},
        {"file cut short",
         [&] {
             // Serves the right file but stops after 1000 of its 300000 bytes.
             hub->set_route(weights_route(kCommit),
                            {{"file", (repo_root() / "commits" / kCommit / "model.safetensors").string()},
                             {"truncate_after", 1000}});
         },
         "Download unvollständig"},
        {"file longer than listed",
         [&] {
             // Twice the listed length. The report must be about the size, not about the digest.
             write(hub->root() / "long.safetensors", kWeights + kWeights);
             hub->set_route(weights_route(kCommit), {{"file", (hub->root() / "long.safetensors").string()}});
         },
         "Download größer als erwartet"},
        {"listing names a file outside the snapshot",
         [&] {
             // The listing is replaced, not a file: it names the usual commit but offers an
             // absolute path as its only entry, which must be refused by name.
             const Json evil = {{"rfilename", "/etc/cron.d/evil"}, {"size", 1}, {"blobId", std::string(40, 'a')}};
             hub->set_route(std::string("/api/models/") + orvane::bootstrap::installer::kDefaultTtsRepository + "/revision/main",
                            {{"json", {{"sha", kCommit}, {"siblings", Json::array({evil})}}}});
         },
         "unzulaessigen Dateinamen: /etc/cron.d/evil"},
        {"hub stopped", [&] { hub.reset(); }, "Modell-Hub nicht erreichbar"},
    };
    script_apt({{"installed", {"curl"}}});
    const fs::path program = installer_with("curl\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case starts with an empty cache, so a model left by an earlier one cannot hide a
        // failure.
        fs::remove_all(cache());
        publish_model();
        c.break_hub();
        const InstallerRun r = run(program);
        // A failed model download does not fail the installation: the status is 0 and the closing
        // line still appears.
        EXPECT_EQ(r.status, 0) << r.err;
        const auto lines = lines_of(r.out);
        // The five lines are the two steps, the notice, a blank line and the closing line.
        ASSERT_EQ(lines.size(), 5u) << r.out;
        EXPECT_EQ(lines[1], kStep2);
        EXPECT_EQ(lines[2].rfind(kNotice, 0), 0u) << lines[2];
        EXPECT_NE(lines[2].find(c.error), std::string::npos) << lines[2];
        EXPECT_EQ(lines[4], kDone);
        // The snapshot folder must not exist at all, so a partial download cannot pass for a model
        // in the cache.
        EXPECT_FALSE(fs::exists(cached_snapshot(kCommit)));
        EXPECT_THROW(local_model(), orvane::tts::frontend::LocalEntryNotFoundError);
    }
}

TEST_F(Installer, CompleteSnapshotIsKeptWhenAnUpdateFails) {
    publish_model();
    script_apt({{"installed", {"curl"}}});
    const fs::path program = installer_with("curl\n");
    // Checks that the first model really arrived; the rest of the test would prove nothing without
    // it.
    ASSERT_EQ(run(program).out, golden("installer_success.txt"));

    // The hub moves on to a commit whose weights arrive damaged.
    publish(kNextCommit, std::string(kWeights.size(), 'n'));
    // The new commit's small files are intact, and only its weights stop after 10 bytes.
    hub->set_route(weights_route(kNextCommit),
                   {{"file", (repo_root() / "commits" / kNextCommit / "model.safetensors").string()},
                    {"truncate_after", 10}});
    const InstallerRun r = run(program);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(kNotice), std::string::npos) << r.out;
    // Looking up the model without the hub must still lead to the old commit: a failed update may
    // not redirect the cache to the new one.
    EXPECT_EQ(local_model(), cached_snapshot(kCommit).string());
    EXPECT_TRUE(orvane::tts::frontend::snapshot_complete(local_model()));
    EXPECT_FALSE(fs::exists(cached_snapshot(kNextCommit)));
}

TEST(RequirementsList, DebianNamesOnlyCommentsAndBlanksSkipped) {
    orvane::testing::TempDir dir;
    // One text for many rules: full-line and trailing comments, blank lines, tabs and leading
    // spaces, a Windows line end, and a repeated name that is kept only at its first place.
    write(dir / "ok.txt", "# Backend\n\nlibcurl4 \t# downloads\n  libstdc++6\r\nlibboost-url1.81.0\ng++\nlibcurl4\n");
    EXPECT_EQ(orvane::bootstrap::installer::read_requirements(dir / "ok.txt"),
              (std::vector<std::string>{"libcurl4", "libstdc++6", "libboost-url1.81.0", "g++"}));
    EXPECT_THROW(orvane::bootstrap::installer::read_requirements(dir / "missing.txt"), std::system_error);
    // A name may start with a digit as well as a lower-case letter; plus, minus and dot are
    // allowed after the first character.
    for (const char* name : {"0ad", "xz-utils", "libc6", "a+"}) EXPECT_TRUE(orvane::bootstrap::installer::is_debian_package_name(name)) << name;
    // Two characters are the minimum, so "a" fails while "a+" passes. "a=1" would ask apt-get for
    // a particular version and "a/b" for a particular release.
    for (const char* name : {"", "a", "-y", "+a", ".a", "Abc", "a_b", "a b", "a/b", "a=1"}) {
        EXPECT_FALSE(orvane::bootstrap::installer::is_debian_package_name(name)) << name;
    }
}

}  // namespace
