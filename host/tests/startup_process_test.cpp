// The built `orvane` as the user starts it: hand-over to a newer installed
// copy, or the normal start-up with the settings file.
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "orvane/testing/isolated_home.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class StartupProcess : public orvane::testing::IsolatedHomeTest {
protected:
    // An installed copy that only leaves a mark when it is started.
    fs::path installCopy(const std::string& version) {
        const fs::path bin = home() / ".local" / "opt" / "Orvane" / "bin";
        fs::create_directories(bin);
        const fs::path program = bin / "orvane";
        std::ofstream(program) << "#!/bin/sh\ntouch \"" << (home() / "copy-started").string() << "\"\n";
        fs::permissions(program, fs::perms::owner_all);
        std::ofstream(bin / "VERSION") << version << "\n";
        return program;
    }

    void start() {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        process_.setProcessEnvironment(env);
        process_.setProgram(QString::fromStdString(orvane::testing::built_program("orvane").string()));
        process_.start();
        ASSERT_TRUE(process_.waitForStarted(5000));
    }

    bool settingsFileExists() const {
        for (const auto& entry : fs::recursive_directory_iterator(home())) {
            if (entry.path().filename() == "settings.json") return true;
        }
        return false;
    }

    void TearDown() override {
        if (process_.state() != QProcess::NotRunning) {
            ::kill(static_cast<pid_t>(process_.processId()), SIGKILL);
            process_.waitForFinished(5000);
        }
        IsolatedHomeTest::TearDown();
    }

    QProcess process_;
};

TEST_F(StartupProcess, NewerInstalledCopyTakesOverWithExitCodeZeroBeforeAnySetting) {
    installCopy("99.0.0");
    start();
    ASSERT_TRUE(process_.waitForFinished(10000));
    EXPECT_EQ(process_.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process_.exitCode(), 0);
    for (int i = 0; i < 50 && !fs::exists(home() / "copy-started"); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(fs::exists(home() / "copy-started"));
    EXPECT_FALSE(settingsFileExists());
}

TEST_F(StartupProcess, SameVersionInstalledCopyLetsTheStartUpGoOn) {
    installCopy(ORVANE_VERSION);
    start();
    bool written = false;
    for (int i = 0; i < 200 && !written; ++i) {
        if (process_.waitForFinished(50)) break;
        written = settingsFileExists();
    }
    EXPECT_TRUE(written);
    EXPECT_EQ(process_.state(), QProcess::Running);  // the window stays open
    EXPECT_FALSE(fs::exists(home() / "copy-started"));
    const QString output = QString::fromUtf8(process_.readAllStandardOutput());
    EXPECT_FALSE(output.contains(QLatin1String("UNCAUGHT ERROR"))) << output.toStdString();
}

}  // namespace
