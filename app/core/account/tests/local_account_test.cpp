#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <sys/stat.h>

#include "core/account/authentication_controller.h"
#include "core/account/local_account.h"
#include "core/account/preference_store.h"
#include "core/shell/platform.h"
#include "orvane/testing/isolated_home.h"

using namespace orvane::app;

namespace {

QByteArray bytesFrom(int first) {
    QByteArray b(32, '\0');
    for (int i = 0; i < 32; ++i) b[i] = char(first + i);
    return b;
}

QString record(const QString& members) { return QStringLiteral("{") + members + QStringLiteral("}"); }

const QString kSalt32 = QStringLiteral("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");

}  // namespace

TEST(LocalAccountRecord, IsOneCompactObjectWithMembersInTheirOrder) {
    LocalAccount account{QStringLiteral("Dr. Müller"), bytesFrom(0), bytesFrom(100)};
    const QString text = account.toStoredText();
    EXPECT_EQ(text, QStringLiteral("{\"version\":1,\"iterations\":600000,\"username\":\"Dr. Müller\",\"salt\":\"") +
                        kSalt32 + QStringLiteral("\",\"passwordHash\":\"") + QString::fromLatin1(bytesFrom(100).toBase64()) +
                        QStringLiteral("\"}"));
    const LocalAccount back = LocalAccount::fromStoredText(text);
    EXPECT_EQ(back.username, account.username);
    EXPECT_EQ(back.salt, account.salt);
    EXPECT_EQ(back.passwordHash, account.passwordHash);
}

TEST(LocalAccountRecord, StrictReadingRefusesEveryOtherShape) {
    const QString hash = QString::fromLatin1(bytesFrom(7).toBase64());
    auto member = [&](const QString& version, const QString& iterations, const QString& name, const QString& salt) {
        return record(QStringLiteral("\"version\":%1,\"iterations\":%2,\"username\":%3,\"salt\":%4,\"passwordHash\":\"%5\"")
                          .arg(version, iterations, name, salt, hash));
    };
    const QString okSalt = QStringLiteral("\"") + kSalt32 + QStringLiteral("\"");
    const QString name64 = QStringLiteral("\"") + QString(64, QLatin1Char('a')) + QStringLiteral("\"");
    ASSERT_NO_THROW(LocalAccount::fromStoredText(member("1", "600000", name64, okSalt)));

    struct Case {
        const char* what;
        QString text;
        const char* message;
    };
    const Case cases[] = {
        {"version 2", member("2", "600000", "\"a\"", okSalt), "Unsupported account format"},
        {"other iterations", member("1", "599999", "\"a\"", okSalt), "Unsupported account format"},
        {"iterations as text", member("1", "\"600000\"", "\"a\"", okSalt), "Unsupported account format"},
        {"blank name", member("1", "600000", "\"   \"", okSalt), "Invalid account data"},
        {"65-character name", member("1", "600000", QStringLiteral("\"") + QString(65, QLatin1Char('a')) + "\"", okSalt),
         "Invalid account data"},
        {"name not a text", member("1", "600000", "7", okSalt), "Invalid account data"},
        {"16-byte salt", member("1", "600000", "\"a\"", QStringLiteral("\"AAECAwQFBgcICQoLDA0ODw==\"")),
         "Invalid account data"},
        {"salt not Base64", member("1", "600000", "\"a\"", QStringLiteral("\"!!!!\"")), "Invalid account data"},
        {"missing hash", record(QStringLiteral("\"version\":1,\"iterations\":600000,\"username\":\"a\",\"salt\":") + okSalt),
         "Invalid account data"},
        {"not an object", QStringLiteral("[1,600000]"), "Invalid account data"},
        {"not JSON", QStringLiteral("{version"), "Invalid account data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            LocalAccount::fromStoredText(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const AccountFormatError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(PasswordHashing, IsPbkdf2HmacSha256WithTheStoredIterationCount) {
    // RFC 7914, section 11: P = "passwd", S = "salt", c = 1 (first 32 bytes).
    EXPECT_EQ(pbkdf2Sha256(QStringLiteral("passwd"), "salt", 1).toHex(),
              "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc");
    EXPECT_EQ(LocalAccount::kIterations, 600000);
    // The production hasher over UTF-8, 600000 iterations (reference value
    // from an independent PBKDF2 implementation).
    const auto hasher = orvane::app::AuthenticationController::defaultHasher();
    EXPECT_EQ(hasher(QStringLiteral("Praxis Übung 2024"), bytesFrom(0)).toHex(),
              "7635631109c9981df95166d890723f879d21b69b145de2ae0b7c9c17ee359cd4");
}

TEST(PasswordHashing, ComparisonAndSaltAreSound) {
    const QByteArray a = bytesFrom(1);
    QByteArray lastDiffers = a;
    lastDiffers[31] = char(lastDiffers[31] ^ 1);
    EXPECT_TRUE(constantTimeEquals(a, bytesFrom(1)));
    EXPECT_FALSE(constantTimeEquals(a, lastDiffers));
    EXPECT_FALSE(constantTimeEquals(a, a.left(31)));
    const QByteArray s1 = secureRandomBytes(32);
    const QByteArray s2 = secureRandomBytes(32);
    EXPECT_EQ(s1.size(), 32);
    EXPECT_NE(s1, s2);
}

TEST(AccountText, TrimmingTakesUnicodeSpacesAndTheByteOrderMark) {
    EXPECT_EQ(trimAccountText(QStringLiteral(" \t anna \n")), QStringLiteral("anna"));
    EXPECT_EQ(trimAccountText(QString::fromUtf8("\xEF\xBB\xBF\xC2\xA0" "anna b\xE3\x80\x80")), QStringLiteral("anna b"));
    EXPECT_EQ(trimAccountText(QString(12, QLatin1Char(' '))), QString());
}

class PreferenceFileTest : public orvane::testing::IsolatedHomeTest {};

TEST_F(PreferenceFileTest, LivesInTheConfigFolderOwnerOnlyAndIsSeenByAnotherInstance) {
    const QString path = platform::preferenceStoreFile();
    EXPECT_EQ(path, QString::fromStdString((home() / ".config" / "Orvane" / "Orvane.conf").string()));
    auto first = defaultPreferenceStore();
    first->reload();
    EXPECT_FALSE(first->contains(QStringLiteral("local_auth_account_v1")));
    const QString json = QStringLiteral("{\"version\":1,\"username\":\"a, b = c\"}");
    ASSERT_TRUE(first->setText(QStringLiteral("local_auth_account_v1"), json));

    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    FilePreferenceStore second(path);
    second.reload();
    EXPECT_EQ(second.text(QStringLiteral("local_auth_account_v1")), json);
    ASSERT_TRUE(second.setText(QStringLiteral("other"), QStringLiteral("x")));
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    first->reload();
    EXPECT_EQ(first->text(QStringLiteral("other")), QStringLiteral("x"));
}

TEST_F(PreferenceFileTest, RefusedWriteReportsFalse) {
    // A folder where the file should be: nothing can be written there.
    const QString path = platform::preferenceStoreFile();
    ASSERT_TRUE(QDir().mkpath(path));
    FilePreferenceStore store(path);
    EXPECT_FALSE(store.setText(QStringLiteral("k"), QStringLiteral("v")));
}
