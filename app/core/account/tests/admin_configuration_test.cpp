#include <gtest/gtest.h>

#include <QCoro/QCoroTask>
#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/account/admin_configuration.h"
#include "core/account/admin_password_setup.h"
#include "core/shell/platform.h"
#include "core/test_support/account_test_support.h"
#include "core/test_support/registry_test_support.h"
#include "orvane/testing/isolated_home.h"

using namespace orvane::app;
using namespace orvane::app::testsupport;

namespace {

const QString kKey = QString::fromLatin1(kAdminPasswordKey);
const QString kPassword = QStringLiteral("Praxis-Admin 2026");

std::shared_ptr<FakePreferenceStore> storeWithAdmin(const QString& password) {
    auto store = std::make_shared<FakePreferenceStore>();
    store->values.insert(kKey, AdminPasswordRecord::make(password, quickHasher()).toStoredText());
    return store;
}

// Whether verifyPassword answered true, false, or failed for want of a usable record.
enum class Answer { Match, NoMatch, Unusable };
Answer ask(const AdminConfiguration& configuration, const QString& password) {
    try {
        // runTask, because QCoro::waitFor never returns from a task that throws.
        return runTask(configuration.verifyPassword(password)) ? Answer::Match : Answer::NoMatch;
    } catch (const AdminConfigurationError&) {
        return Answer::Unusable;
    }
}

// Feeds `input` to the set-up through a pipe; answers the exit code and the messages.
std::pair<int, std::string> runSetup(const std::string& input, const AdminConfiguration& configuration) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* messages = ::open_memstream(&buffer, &size);
    const int code = setAdminPasswordFromInput(fds[0], messages, configuration);
    std::fclose(messages);
    ::close(fds[0]);
    std::string text(buffer, size);
    std::free(buffer);
    return {code, text};
}

}  // namespace

TEST(AdminPasswordRecord, RoundTripsAndRefusesEveryOtherForm) {
    const AdminPasswordRecord record = AdminPasswordRecord::make(kPassword, quickHasher());
    const QString text = record.toStoredText();
    EXPECT_TRUE(text.startsWith(QStringLiteral("{\"version\":1,\"iterations\":600000,\"salt\":\""))) << text.toStdString();
    const AdminPasswordRecord back = AdminPasswordRecord::fromStoredText(text);
    EXPECT_EQ(back.salt, record.salt);
    EXPECT_EQ(back.hash, record.hash);

    const QString salt = QString::fromLatin1(record.salt.toBase64());
    const QString hash = QString::fromLatin1(record.hash.toBase64());
    const QString shortHash = QString::fromLatin1(record.hash.left(31).toBase64());
    for (const QString& bad : {
             QStringLiteral("kein JSON"),
             QStringLiteral("[]"),
             QStringLiteral("{\"version\":2,\"iterations\":600000,\"salt\":\"%1\",\"hash\":\"%2\"}").arg(salt, hash),
             QStringLiteral("{\"version\":1,\"iterations\":1,\"salt\":\"%1\",\"hash\":\"%2\"}").arg(salt, hash),
             QStringLiteral("{\"version\":1,\"iterations\":600000,\"salt\":\"%1\"}").arg(salt),
             QStringLiteral("{\"version\":1,\"iterations\":600000,\"salt\":\"%1\",\"hash\":\"%2\"}").arg(salt, shortHash),
             QStringLiteral("{\"version\":1,\"iterations\":600000,\"salt\":\"%1\",\"hash\":\"%2!\"}").arg(salt, hash),
             QStringLiteral("{\"version\":1,\"iterations\":600000,\"salt\":\"%1\",\"hash\":42}").arg(salt),
         }) {
        EXPECT_THROW(AdminPasswordRecord::fromStoredText(bad), AdminConfigurationError) << bad.toStdString();
    }
}

TEST(AdminConfiguration, AnswersForTheStoredRecordAndFailsWithoutAUsableOne) {
    const AdminConfiguration configured(storeWithAdmin(kPassword), quickHasher(), std::nullopt);
    EXPECT_EQ(ask(configured, kPassword), Answer::Match);
    EXPECT_EQ(ask(configured, kPassword + QStringLiteral(" ")), Answer::NoMatch);
    EXPECT_EQ(ask(configured, QString()), Answer::NoMatch);

    // Nothing stored and no build default, or a stored record that is damaged.
    EXPECT_EQ(ask(AdminConfiguration(std::make_shared<FakePreferenceStore>(), quickHasher(), std::nullopt), kPassword),
              Answer::Unusable);
    auto damaged = std::make_shared<FakePreferenceStore>();
    damaged->values.insert(kKey, QStringLiteral("{\"version\":1}"));
    EXPECT_EQ(ask(AdminConfiguration(damaged, quickHasher(), std::nullopt), kPassword), Answer::Unusable);
    auto unreadable = storeWithAdmin(kPassword);
    unreadable->failReload = true;
    EXPECT_EQ(ask(AdminConfiguration(unreadable, quickHasher(), std::nullopt), kPassword), Answer::Unusable);
}

TEST(AdminConfiguration, UsesTheBuildDefaultOnlyWhenNothingIsStored) {
    const AdminPasswordRecord built = AdminPasswordRecord::make(QStringLiteral("aus dem Build"), quickHasher());
    const AdminPasswordCheck buildDefault{QString(), QString::fromLatin1(built.salt.toBase64()),
                                          QString::fromLatin1(built.hash.toBase64())};
    const AdminConfiguration fallback(std::make_shared<FakePreferenceStore>(), quickHasher(), buildDefault);
    EXPECT_EQ(ask(fallback, QStringLiteral("aus dem Build")), Answer::Match);

    const AdminConfiguration stored(storeWithAdmin(kPassword), quickHasher(), buildDefault);
    EXPECT_EQ(ask(stored, kPassword), Answer::Match);
    EXPECT_EQ(ask(stored, QStringLiteral("aus dem Build")), Answer::NoMatch);

    // A build value that is not 32 bytes of Base64 is a format error on every attempt.
    const AdminConfiguration broken(std::make_shared<FakePreferenceStore>(), quickHasher(),
                                    AdminPasswordCheck{QString(), QStringLiteral("AAAA"), buildDefault.hash});
    EXPECT_EQ(ask(broken, QStringLiteral("aus dem Build")), Answer::Unusable);
    // This tree's build brings none.
    EXPECT_FALSE(AdminConfiguration::buildDefaultRecord().has_value());
}

TEST(AdminConfiguration, TheWorkerSideCheckDerivesWithTheRealIterationCount) {
    const QByteArray salt = secureRandomBytes(32);
    const QByteArray hash = pbkdf2Sha256(kPassword, salt, 600000);
    const AdminPasswordCheck check{kPassword, QString::fromLatin1(salt.toBase64()), QString::fromLatin1(hash.toBase64())};
    EXPECT_TRUE(verifyAdminPassword(check, AuthenticationController::defaultHasher()));
    AdminPasswordCheck wrong = check;
    wrong.password = QStringLiteral("falsch");
    EXPECT_FALSE(verifyAdminPassword(wrong, AuthenticationController::defaultHasher()));
}

TEST(AdminPasswordSetup, StoresOnlyTwoEqualNonBlankEntries) {
    struct Case {
        std::string input;
        int code;
        const char* says;
    };
    for (const Case& c : {Case{"geheim-1\ngeheim-2\n", 1, "stimmen nicht überein"},
                          Case{"   \n   \n", 1, "darf nicht leer sein"},
                          Case{"", 1, "Keine Eingabe"},
                          Case{"nur-einmal\n", 1, "Keine Eingabe"}}) {
        auto store = std::make_shared<FakePreferenceStore>();
        const auto [code, text] = runSetup(c.input, AdminConfiguration(store, quickHasher(), std::nullopt));
        EXPECT_EQ(code, c.code) << c.input;
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
        EXPECT_FALSE(store->contains(kKey)) << c.input;
    }
    auto refusing = std::make_shared<FakePreferenceStore>();
    refusing->refuseWrite = true;
    const auto [refusedCode, refusedText] = runSetup("gut\ngut\n", AdminConfiguration(refusing, quickHasher(), std::nullopt));
    EXPECT_EQ(refusedCode, 1);
    EXPECT_NE(refusedText.find("konnte nicht gespeichert werden"), std::string::npos) << refusedText;
}

class AdminPasswordSetupOnDisk : public orvane::testing::IsolatedHomeTest {};

TEST_F(AdminPasswordSetupOnDisk, WritesAnOwnerOnlyRecordThatTheCheckAccepts) {
    const AdminConfiguration configuration(defaultPreferenceStore(), quickHasher(), std::nullopt);
    const auto [code, text] = runSetup("Praxis-Admin 2026\r\nPraxis-Admin 2026\r\n", configuration);
    EXPECT_EQ(code, 0) << text;
    EXPECT_NE(text.find("Admin-Passwort gespeichert."), std::string::npos) << text;
    // The password itself is nowhere in the file.
    QFile file(platform::preferenceStoreFile());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_FALSE(file.readAll().contains("Praxis-Admin"));
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(file.fileName()).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(ask(configuration, kPassword), Answer::Match);
    EXPECT_EQ(ask(configuration, QStringLiteral("Praxis-Admin")), Answer::NoMatch);
}
