#include <gtest/gtest.h>

#include <QThread>

#include <chrono>
#include <thread>
#include <vector>

#include "core/shell/backend_runtime.h"
#include "core/test_support/test_support.h"
#include "orvane/testing/isolated_home.h"

namespace orvane::app {
namespace {

using namespace test;

void makeExecutable(const fs::path& path, const std::string& text = "#!/bin/sh\nexit 0\n") {
    writeText(path, text);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

class BackendRuntimeTest : public orvane::testing::IsolatedHomeTest {};

TEST_F(BackendRuntimeTest, ServerProgramDetection) {
    struct Case {
        const char* what;
        void (*prepare)(const fs::path& dir);
        bool found;
    };
    const std::vector<Case> cases{
        {"empty folder", [](const fs::path&) {}, false},
        {"executable basion", [](const fs::path& d) { makeExecutable(d / "basion"); }, true},
        {"basion that cannot be run", [](const fs::path& d) { writeText(d / "basion", "x"); }, false},
        {"folder named basion", [](const fs::path& d) { fs::create_directories(d / "basion"); }, false},
        {"link to an executable", [](const fs::path& d) {
             makeExecutable(d / "real" / "basion-1.16");
             fs::create_symlink(d / "real" / "basion-1.16", d / "basion");
         }, true},
        {"dangling link", [](const fs::path& d) { fs::create_symlink(d / "gone", d / "basion"); }, false},
        {"similar names only", [](const fs::path& d) {
             makeExecutable(d / "basion.so");
             makeExecutable(d / "xbasion");
             makeExecutable(d / "hubrin.py");
         }, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        const fs::path dir = home() / ("b" + std::to_string(n++));
        fs::create_directories(dir);
        c.prepare(dir);
        const auto path = backendServerModulePath(q(dir));
        EXPECT_EQ(path.has_value(), c.found) << c.what;
        EXPECT_EQ(hasBackendServerModule(q(dir)), c.found) << c.what;
        if (c.found && path) {
            EXPECT_EQ(*path, q(dir / "basion")) << c.what;
        }
    }
    EXPECT_FALSE(hasBackendServerModule(q(home() / "missing")));
    EXPECT_FALSE(hasBackendServerModule(QString()));
    // Tests run from a folder without the server program beside them.
    EXPECT_EQ(bundledBackendDirectory(), QStringLiteral("/usr/lib/orvane"));
}

TEST_F(BackendRuntimeTest, ProgramAndToolPaths) {
    EXPECT_EQ(backendPythonExecutable(QStringLiteral("/b"), QStringLiteral("  /opt/basion  ")),
              QStringLiteral("/opt/basion"));
    EXPECT_EQ(backendPythonExecutable(QStringLiteral("/b"), QStringLiteral("   ")), QStringLiteral("/b/basion"));
    EXPECT_EQ(backendPythonExecutable(QStringLiteral("/nowhere"), QString()), QStringLiteral("/nowhere/basion"));

    const fs::path dir = home() / "backend";
    EXPECT_EQ(backendToolIn(q(dir), QStringLiteral("ffmpeg")), QStringLiteral("ffmpeg"));
    makeExecutable(dir / "bin" / "ffmpeg");
    EXPECT_EQ(backendToolIn(q(dir), QStringLiteral("ffmpeg")), q(dir / "bin" / "ffmpeg"));
}

TEST(BackendEnvironment, BackendProcessGetsTheServerSettings) {
    const Json config = {{"host", "0.0.0.0"}, {"internalPort", 8188}, {"model", "small"},
                         {"language", "de"}, {"llmUrl", "http://localhost:11434"}, {"llmModel", nullptr}};
    const EnvironmentEntries env = sonvaleProcessEnvironment(
        QStringLiteral("/w/bin"), QStringLiteral("/b/bin"), config, QStringLiteral("/w/bin:/usr/bin"),
        QStringLiteral("/w/models"));
    const EnvironmentEntries expected{
        {"PYTHONUTF8", "1"},
        {"PYTHONDONTWRITEBYTECODE", "1"},
        {"WHISPER_CPP_BIN_DIR", "/w/bin"},
        {"WHISPER_SERVER_BINARY_NAME", "whisper-server"},
        {"WHISPER_SERVER_PORT", "8188"},
        {"WHISPER_MODEL", "small"},
        {"WHISPER_LANGUAGE", "de"},
        {"LLM_BASE_URL", "http://localhost:11434"},
        {"LLM_MODEL", "null"},
        {"MODEL_CACHE_DIR", "/w/models"},
        // The current PATH is one entry: its own copy of /w/bin stays.
        {"PATH", "/w/bin:/b/bin:/w/bin:/usr/bin"},
        {"LD_LIBRARY_PATH", "/w/bin"},
    };
    EXPECT_EQ(env, expected);

    const EnvironmentEntries bare =
        sonvaleProcessEnvironment(QStringLiteral("/w"), QStringLiteral("/w"), Json::object(), QString(), QString());
    EXPECT_EQ(bare[4].second, QStringLiteral("null"));
    EXPECT_EQ(bare[10].second, QStringLiteral("/w"));
}

TEST(BackendEnvironment, OcrSearchPathSplitsAndDropsRepeats) {
    EXPECT_EQ(ocrProcessEnvironment(QStringLiteral("/b"), QStringLiteral("/usr/bin::/b/bin:/usr/local/bin:/usr/bin")),
              (EnvironmentEntries{{"PATH", "/b/bin:/usr/local/bin:/usr/bin"}}));
    EXPECT_EQ(ocrProcessEnvironment(QStringLiteral("/b"), QString()),
              (EnvironmentEntries{{"PATH", "/b/bin:/usr/local/bin"}}));
}

// The installed copy is a tiny script that leaves a mark when it runs.
class HandOverTest : public orvane::testing::IsolatedHomeTest {
protected:
    fs::path installDir() const { return home() / ".local" / "opt" / "Orvane" / "bin"; }
    fs::path marker() const { return home() / "started"; }
    void installCopy() const {
        makeExecutable(installDir() / "orvane", "#!/bin/sh\necho \"$@\" > \"$HOME/started\"\n");
    }
    static bool handOver() { return QCoro::waitFor(openNewerMacUserApp()); }
    bool markerAppears(std::chrono::milliseconds within) const {
        const auto end = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < end) {
            if (fs::exists(marker())) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return fs::exists(marker());
    }
};

TEST_F(HandOverTest, NewerCopyIsStarted) {
    installCopy();
    writeText(installDir() / "VERSION", " v1.17\n");
    EXPECT_TRUE(handOver());
    EXPECT_TRUE(markerAppears(std::chrono::seconds(10)));
}

TEST_F(HandOverTest, NothingStartsUnlessTheCopyIsNewer) {
    struct Case {
        const char* what;
        const char* version;  // nullptr: no VERSION file
        bool install;
        bool executable;
    };
    const std::vector<Case> cases{
        {"same version", "1.16.0", true, true},
        {"same version, other spelling", "v1.16", true, true},
        {"older version", "1.15.9", true, true},
        {"no version file", nullptr, true, true},
        {"empty version file", "", true, true},
        {"newer version but no program", "1.17.0", false, false},
        {"newer version, program cannot be run", "1.17.0", true, false},
    };
    for (const Case& c : cases) {
        fs::remove_all(home() / ".local" / "opt");
        if (c.install) installCopy();
        if (c.install && !c.executable) fs::permissions(installDir() / "orvane", fs::perms::owner_read | fs::perms::owner_write);
        if (c.version) writeText(installDir() / "VERSION", c.version);
        EXPECT_FALSE(handOver()) << c.what;
    }
    EXPECT_FALSE(markerAppears(std::chrono::milliseconds(300)));
}

TEST_F(HandOverTest, WithoutHomeNothingStarts) {
    installCopy();
    writeText(installDir() / "VERSION", "9.0.0");
    const std::string saved = std::getenv("HOME");
    ::unsetenv("HOME");
    const bool started = handOver();
    ::setenv("HOME", saved.c_str(), 1);
    EXPECT_FALSE(started);
    EXPECT_FALSE(markerAppears(std::chrono::milliseconds(300)));
}

}  // namespace
}  // namespace orvane::app
