// The configuration store: the file, its legacy keys, and the three secrets
// that go to the keychain and only then leave the file.
#include <gtest/gtest.h>

#include <QCoro/QCoroTask>

#include <orvane/testing/files.h>
#include <orvane/testing/isolated_home.h>

#include <fstream>
#include <map>

#include "backend/tests/voice_bot_test_support.h"
#include "backend/voice_bot_config_manager.h"
#include "core/shell/log_console.h"
#include "core/shell/platform.h"

namespace orvane::app::backend::test {
namespace {

// Every manager made in a test shares one fake keychain and the same file in an isolated home, so
// building another manager and calling init() on it plays an app restart. Seed the file and the
// keychain before init(), which is where loading and any rewrite take place.
class VoiceBotStore : public orvane::testing::IsolatedHomeTest {
protected:
    fs::path file() const {
        return fs::path(platform::appFolder().toStdString()) / "VoiceBot" / "voice_bot_config.json";
    }
    // The temporary stream closes at the end of the statement, so the whole text is on disk before
    // a manager reads it.
    void writeFile(const Json& content) {
        fs::create_directories(file().parent_path());
        std::ofstream(file()) << content.dump(2);
    }
    Json readFile() const { return Json::parse(orvane::testing::read_whole_file(file())); }
    std::unique_ptr<VoiceBotConfigManager> manager() { return std::make_unique<VoiceBotConfigManager>(keychain); }

    std::shared_ptr<FakeSecretStore> keychain = std::make_shared<FakeSecretStore>();
};

TEST_F(VoiceBotStore, AMissingFileIsWrittenWithoutAddressAndSecrets) {
    auto m = manager();
    // Constructing a manager does not settle the path; it is empty until init() has run.
    EXPECT_TRUE(m->file().isEmpty());
    QCoro::waitFor(m->init());
    EXPECT_EQ(m->file().toStdString(), file().string());
    const Json stored = readFile();
    // The exact count makes an added or dropped setting show up here, so it has to change together
    // with the stored fields.
    EXPECT_EQ(stored.size(), 39u);
    for (const char* key : {"llmUrl", "sipPassword", "caldavPassword", "outlookClientSecret"}) EXPECT_FALSE(stored.contains(key)) << key;
    EXPECT_EQ(stored["sttLanguage"], "de");
    // Searches the raw text, since a parsed value would not show the two-space indentation.
    EXPECT_TRUE(orvane::testing::read_whole_file(file()).find("\n  \"sipHost\": \"127.0.0.1\",\n") != std::string::npos);
}

TEST_F(VoiceBotStore, ALegacyFileIsRewrittenOnceAndItsPlaintextSecretsMoved) {
    writeFile({{"sipHost", "pbx.praxis"},
               {"llmUrl", "http://old:11434"},
               {"useStandaloneSip", true},
               {"sipPassword", "geheim"},
               {"caldavPassword", ""},
               {"greetingText", "Praxis Dr. Sonne"}});
    auto m = manager();
    QCoro::waitFor(m->init());
    EXPECT_EQ(m->config.sipHost, "pbx.praxis");
    EXPECT_EQ(m->config.sipPassword, "geheim");
    EXPECT_EQ(keychain->items, (std::map<QString, QString>{{"sipPassword", "geheim"}}));
    // One write in all: caldavPassword leaves the file too, but gets no entry in the keychain.
    EXPECT_EQ(keychain->writes, 1);
    const Json stored = readFile();
    for (const char* key : {"llmUrl", "useStandaloneSip", "sipPassword", "caldavPassword"}) EXPECT_FALSE(stored.contains(key)) << key;
    EXPECT_EQ(stored["greetingText"], "Praxis Dr. Sonne");
    EXPECT_EQ(stored["sipHost"], "pbx.praxis");

    // Loaded again: the keychain supplies the secret, nothing is rewritten.
    const auto written = fs::last_write_time(file());
    auto again = manager();
    QCoro::waitFor(again->init());
    EXPECT_EQ(again->config.sipPassword, "geheim");
    // An unchanged write time shows that the second load left the file alone, and the write count
    // of 1 shows the same for the keychain.
    EXPECT_EQ(fs::last_write_time(file()), written);
    EXPECT_EQ(keychain->writes, 1);
}

TEST_F(VoiceBotStore, AWronglyTypedKeyDoesNotCostTheLaterOnes) {
    // The threshold holds text where a number belongs. It falls back to its default, 400, while
    // the other settings keep their values. llmUrl is a key the store drops, so the file is
    // written again and the checks can read the result from disk.
    writeFile({{"speechThreshold", "laut"}, {"greetingText", "Hallo Praxis"}, {"slotDurationMinutes", 20}, {"llmUrl", "x"}});
    auto m = manager();
    QCoro::waitFor(m->init());
    EXPECT_EQ(m->config.greetingText, "Hallo Praxis");
    EXPECT_EQ(m->config.slotDurationMinutes, 20);
    const Json stored = readFile();
    EXPECT_EQ(stored["greetingText"], "Hallo Praxis");
    EXPECT_EQ(stored["slotDurationMinutes"], 20);
    EXPECT_EQ(stored["speechThreshold"], 400);
}

TEST_F(VoiceBotStore, SecretsTheKeychainCannotTakeStayInTheOwnerOnlyFile) {
    const fs::path appFolder = platform::appFolder().toStdString();
    fs::create_directories(appFolder);
    // The group rights on the app folder are set on purpose: the store must narrow only its own
    // folder and file and leave this parent as it was.
    fs::permissions(appFolder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    writeFile({{"sipPassword", "alt"}, {"sipHost", "pbx"}});
    fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    keychain->reachable = false;
    auto m = manager();
    QCoro::waitFor(m->init());
    EXPECT_EQ(m->config.sipPassword, "alt");
    // With the keychain unreachable, the file holds the only copy of the secret, so removing it
    // there would lose it.
    EXPECT_EQ(readFile()["sipPassword"], "alt");
    EXPECT_EQ(m->secretsKeptInFile(), QStringList{QStringLiteral("sipPassword")});

    // The blanks around the value are part of the password and must survive the file, the restart
    // and the later move to the keychain.
    m->config.sipPassword = QStringLiteral(" neu ");
    m->config.caldavPassword = QStringLiteral("kal");
    // Emptied so that the log checks below see only what save() writes.
    LogConsole::instance().clear();
    QCoro::waitFor(m->save());
    const Json stored = readFile();
    EXPECT_EQ(stored["sipPassword"], " neu ");
    EXPECT_EQ(stored["caldavPassword"], "kal");
    EXPECT_FALSE(stored.contains("outlookClientSecret"));
    EXPECT_EQ(m->secretsKeptInFile(), (QStringList{QStringLiteral("sipPassword"), QStringLiteral("caldavPassword")}));
    // The file began readable by group and others; after the save only its owner can read and
    // write it. The mask drops other bits that status might report.
    EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(file().parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(appFolder).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    const QString log = LogConsole::instance().lines().join('\n');
    EXPECT_TRUE(log.contains(QStringLiteral("Schlüsselbund nicht erreichbar"))) << log.toStdString();
    // The log may name the trouble with the keychain, but must not contain the secret itself.
    EXPECT_FALSE(log.contains(QStringLiteral("kal"))) << log.toStdString();

    // A restart without a keychain keeps them.
    auto restarted = manager();
    QCoro::waitFor(restarted->init());
    EXPECT_EQ(restarted->config.sipPassword, " neu ");
    EXPECT_EQ(restarted->config.caldavPassword, "kal");

    // Once the keychain answers, the file's newer values win over what it
    // held before, move into it, and the file holds none.
    keychain->reachable = true;
    // An older value is planted so that the two sources disagree; otherwise the test could not
    // tell which one wins.
    keychain->items[QStringLiteral("sipPassword")] = QStringLiteral("uralt");
    auto reachable = manager();
    QCoro::waitFor(reachable->init());
    EXPECT_EQ(reachable->config.sipPassword, " neu ");
    EXPECT_FALSE(readFile().contains("sipPassword"));
    EXPECT_FALSE(readFile().contains("caldavPassword"));
    EXPECT_TRUE(reachable->secretsKeptInFile().isEmpty());
    EXPECT_EQ(keychain->items, (std::map<QString, QString>{{"caldavPassword", "kal"}, {"sipPassword", " neu "}}));
}

TEST_F(VoiceBotStore, AStoredSecretIsNeverClearedByARewrite) {
    keychain->items[QStringLiteral("outlookClientSecret")] = QStringLiteral("graph");
    // The file says nothing about the Outlook secret, and its llmUrl key calls for a rewrite. A
    // missing key must not be taken for a cleared one, or the rewrite would remove the keychain
    // entry; the write count of 0 confirms it was not touched.
    writeFile({{"llmUrl", "http://x"}});
    auto m = manager();
    QCoro::waitFor(m->init());
    EXPECT_EQ(m->config.outlookClientSecret, "graph");
    EXPECT_EQ(keychain->items.at("outlookClientSecret"), "graph");
    EXPECT_EQ(keychain->writes, 0);
    // Cleared by the user: removed from the keychain.
    m->config.outlookClientSecret.clear();
    // init() had filled the field from the keychain, so an empty field at this point can only mean
    // that it was cleared, and the save removes the entry.
    QCoro::waitFor(m->save());
    EXPECT_FALSE(keychain->items.count("outlookClientSecret"));
}

TEST_F(VoiceBotStore, ASecretClearedWhileTheKeychainRefusesStaysEmpty) {
    keychain->items[QStringLiteral("sipPassword")] = QStringLiteral("alt");
    auto m = manager();
    QCoro::waitFor(m->init());
    ASSERT_EQ(m->config.sipPassword, "alt");
    // Unlike reachable = false, this still lets the stored value be read and only refuses changes,
    // so the old password remains in the keychain.
    keychain->writable = false;
    m->config.sipPassword.clear();
    QCoro::waitFor(m->save());
    EXPECT_EQ(keychain->items.at("sipPassword"), "alt");
    // The key stays in the file as a mark that the secret was cleared. If it were left out, the
    // next load would take "alt" from the keychain again. The secret is therefore listed as kept
    // in the file although it has no text.
    EXPECT_EQ(readFile()["sipPassword"], "");
    EXPECT_EQ(m->secretsKeptInFile(), QStringList{QStringLiteral("sipPassword")});

    // Restarts: with the keychain still refusing, and with it unreachable at
    // the start; the old value never comes back.
    for (const bool reachable : {true, false}) {
        SCOPED_TRACE(reachable ? "keychain refuses writes" : "keychain unreachable");
        // In the first pass the keychain still offers "alt" and the mark has to override it; in
        // the second there is nothing to read. Both must keep the mark for the next start.
        keychain->reachable = reachable;
        auto restarted = manager();
        QCoro::waitFor(restarted->init());
        EXPECT_EQ(restarted->config.sipPassword, "");
        EXPECT_EQ(readFile()["sipPassword"], "");
    }

    // Once the keychain takes the removal, the file no longer needs to say it.
    keychain->reachable = true;
    keychain->writable = true;
    auto taken = manager();
    // Loading alone carries out the pending removal; no save() is needed. The mark leaves the file
    // now that the keychain no longer holds the old value.
    QCoro::waitFor(taken->init());
    EXPECT_EQ(taken->config.sipPassword, "");
    EXPECT_FALSE(keychain->items.count("sipPassword"));
    EXPECT_FALSE(readFile().contains("sipPassword"));
    EXPECT_TRUE(taken->secretsKeptInFile().isEmpty());
}

TEST_F(VoiceBotStore, AnUnwritableFolderFailsTheSave) {
    auto m = manager();
    QCoro::waitFor(m->init());
    fs::remove(file());
    // A directory blocks the write even for root, whom permission bits would not stop.
    fs::create_directory(file());  // a folder where the file should be
    // Here the optional must hold an error text: the failure has to reach the caller of save().
    EXPECT_TRUE(runTask(m->save()));
}

}  // namespace
}  // namespace orvane::app::backend::test
