// The voice-bot secrets in a real Secret Service: run under dbus-run-session
// (see CMakeLists.txt), with a gnome-keyring-daemon that this test starts
// unlocked and ends by its process id.
#include <gtest/gtest.h>

#include <QProcess>

#include <orvane/testing/files.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "backend/tests/backend_test_support.h"
#include "backend/voice_bot_config_manager.h"
#include "core/shell/platform.h"

namespace orvane::app::backend::test {
namespace {

// Holds one keyring daemon per test. SetUp lets the test body run only once the bus reports an
// owner for the secrets name, and skips when there is no session bus address.
class KeychainSession : public orvane::testing::IsolatedHomeTest {
protected:
    void SetUp() override {
        IsolatedHomeTest::SetUp();
        if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs a session bus (dbus-run-session)";
        daemon_.setProgram(QStringLiteral("gnome-keyring-daemon"));
        daemon_.setArguments({QStringLiteral("--foreground"), QStringLiteral("--unlock"), QStringLiteral("--components=secrets")});
        daemon_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        daemon_.start();
        ASSERT_TRUE(daemon_.waitForStarted(10000)) << daemon_.errorString().toStdString();
        // With --unlock the daemon takes the keyring password from standard input; closing the
        // channel marks its end.
        daemon_.write("test-keyring-password\n");
        daemon_.closeWriteChannel();
        // Nothing may ask for the Secret Service before this daemon owns its
        // name: the bus would start a second, locked one by activation.
        ASSERT_TRUE(QTest::qWaitFor([] { return secretServiceOwned(); }, 15000)) << "the keyring daemon took no name";
    }
    // Asks the bus itself whether the name has an owner, which does not start the service by
    // activation. A dbus-send that fails or takes over 5 s counts as "not owned", so the caller
    // simply polls again.
    static bool secretServiceOwned() {
        QProcess ask;
        ask.start(QStringLiteral("dbus-send"),
                  {QStringLiteral("--session"), QStringLiteral("--print-reply"), QStringLiteral("--dest=org.freedesktop.DBus"),
                   QStringLiteral("/org/freedesktop/DBus"), QStringLiteral("org.freedesktop.DBus.NameHasOwner"),
                   QStringLiteral("string:org.freedesktop.secrets")});
        return ask.waitForFinished(5000) && ask.readAllStandardOutput().contains("boolean true");
    }
    void TearDown() override {
        // TearDown also runs after a skip, when no daemon was started. processId() is then 0, and
        // kill(0, ...) would signal the test's own process group.
        if (daemon_.state() != QProcess::NotRunning) {
            ::kill(static_cast<pid_t>(daemon_.processId()), SIGTERM);
            // SIGTERM gets 5 s before the hard kill. After a clean end the second wait returns at
            // once.
            if (!daemon_.waitForFinished(5000)) daemon_.kill();
            daemon_.waitForFinished(5000);
        }
        IsolatedHomeTest::TearDown();
    }
    QProcess daemon_;
};

// Seeds the file with two plain secrets and one ordinary setting, lets one manager load it, then
// checks the file and what a second manager reads back.
TEST_F(KeychainSession, SecretsGoToTheKeychainAndTheFileHoldsNone) {
    const fs::path file = fs::path(platform::appFolder().toStdString()) / "VoiceBot" / "voice_bot_config.json";
    fs::create_directories(file.parent_path());
    orvane::testing::write_whole_file(file, R"({"sipPassword": "sip-geheim", "caldavPassword": "dav-geheim", "sipHost": "pbx"})");
    const auto store = makeKeychainSecretStore(QStringLiteral("Orvane Test"), 10s);
    // The daemon needs a moment to take its name on the bus.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            // runTask returns no error text when the read succeeds, so `!` turns success into
            // true; the value read does not matter. The store is passed as a parameter because a
            // coroutine keeps its parameters in its frame, but not the captures of its lambda.
            return !runTask([](std::shared_ptr<SecretStore> s) -> QCoro::Task<> {
                QCoro::Task<std::optional<QString>> t = s->read(QStringLiteral("probe"));
                co_await t;
            }(store));
        },
        15000));
    {
        // The block ends this manager before the checks, so `again` can draw only on the file and
        // the store.
        VoiceBotConfigManager m(store);
        QCoro::waitFor(m.init());
        EXPECT_EQ(m.config.sipHost, "pbx");
    }
    const std::string text = orvane::testing::read_whole_file(file);
    // Both seeded secrets contain this word, so one search covers them.
    EXPECT_EQ(text.find("geheim"), std::string::npos) << text;
    EXPECT_EQ(text.find("sipPassword"), std::string::npos);
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    VoiceBotConfigManager again(store);
    QCoro::waitFor(again.init());
    EXPECT_EQ(again.config.sipPassword, "sip-geheim");
    EXPECT_EQ(again.config.caldavPassword, "dav-geheim");
    // This secret was not in the seeded file and must load as empty, not as an error.
    EXPECT_EQ(again.config.outlookClientSecret, "");
    EXPECT_TRUE(again.secretsKeptInFile().isEmpty());
}

// The desktop keychain with no Secret Service at all (the session bus
// address leads nowhere, see CMakeLists.txt): the secrets stay, owner-only,
// in the file and survive a restart.
class NoSecretService : public orvane::testing::IsolatedHomeTest {
protected:
    void SetUp() override {
        IsolatedHomeTest::SetUp();
        const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        // Skips on a missing address as well as on a working one, where the test could reach a
        // real keychain. The null test comes first because std::string must not be built from a
        // null pointer.
        if (!bus || std::string(bus).find("no-such-bus") == std::string::npos) GTEST_SKIP() << "needs a bus that is not there";
    }
};

TEST_F(NoSecretService, SecretsStayInTheOwnerOnlyFileAndSurviveARestart) {
    const fs::path file = fs::path(platform::appFolder().toStdString()) / "VoiceBot" / "voice_bot_config.json";
    const auto store = makeKeychainSecretStore(QStringLiteral("Orvane Test"), 5s);
    {
        VoiceBotConfigManager m(store);
        QCoro::waitFor(m.init());
        // The spaces at both ends are deliberate: the value must come back untrimmed after the
        // restart.
        m.config.sipPassword = QStringLiteral(" sip-geheim ");
        m.config.outlookClientSecret = QStringLiteral("graph-geheim");
        QCoro::waitFor(m.save());
        // The comparison depends on order, and caldavPassword, which was not set, must not be
        // listed.
        EXPECT_EQ(m.secretsKeptInFile(),
                  (QStringList{QStringLiteral("sipPassword"), QStringLiteral("outlookClientSecret")}));
    }
    // Exact modes are required: 0600 for the file and 0700 for its folder, with no bits for group
    // or others.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(file.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    VoiceBotConfigManager again(store);
    QCoro::waitFor(again.init());
    EXPECT_EQ(again.config.sipPassword, " sip-geheim ");
    EXPECT_EQ(again.config.outlookClientSecret, "graph-geheim");
}

}  // namespace
}  // namespace orvane::app::backend::test
