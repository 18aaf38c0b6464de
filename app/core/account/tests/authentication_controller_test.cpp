#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTimer>

#include "core/account/authentication_controller.h"
#include "core/test_support/account_test_support.h"
#include "orvane/testing/isolated_home.h"

using namespace orvane::app;
using namespace orvane::app::testsupport;

namespace {

const QString kKey = QString::fromLatin1(kLocalAccountKey);
const QString kGoodPassword = QStringLiteral("richtig-geheim-42");

struct Harness {
    std::shared_ptr<FakePreferenceStore> store;
    AuthenticationController controller;
    explicit Harness(std::shared_ptr<FakePreferenceStore> s = std::make_shared<FakePreferenceStore>(),
                     AuthenticationController::PasswordHasher hasher = quickHasher())
        : store(s), controller(s, std::move(hasher)) {
        QCoro::waitFor(controller.init());
    }
    bool create(const QString& user, const QString& password) {
        return QCoro::waitFor(controller.createAccount(user, password));
    }
    bool signIn(const QString& user, const QString& password) {
        return QCoro::waitFor(controller.signIn(user, password));
    }
};

}  // namespace

TEST(AuthenticationInit, FindsNoAccountOrTheStoredOne) {
    Harness empty;
    EXPECT_TRUE(empty.controller.isInitialized());
    EXPECT_FALSE(empty.controller.hasAccount());
    EXPECT_FALSE(empty.controller.hasStorageError());
    EXPECT_FALSE(empty.controller.isBusy());

    Harness stored(storeWithAccount(QStringLiteral("praxis"), kGoodPassword));
    ASSERT_TRUE(stored.controller.hasAccount());
    EXPECT_EQ(stored.controller.account()->username, QStringLiteral("praxis"));
    EXPECT_FALSE(stored.controller.isAuthenticated());
}

TEST(AuthenticationInit, UnreadableRecordIsAStorageErrorUntilARetrySucceeds) {
    const QString valid = storeWithAccount(QStringLiteral("praxis"), kGoodPassword)->account().value();
    QString version2 = valid;
    version2.replace(QStringLiteral("\"version\":1"), QStringLiteral("\"version\":2"));
    QString iterations = valid;
    iterations.replace(QStringLiteral("600000"), QStringLiteral("310000"));
    const QString shortSalt = QStringLiteral(
        "{\"version\":1,\"iterations\":600000,\"username\":\"a\",\"salt\":\"AAECAwQFBgcICQoLDA0ODw==\","
        "\"passwordHash\":\"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\"}");
    for (const QString& broken : {QStringLiteral("nicht json"), version2, iterations, shortSalt}) {
        SCOPED_TRACE(broken.toStdString());
        auto store = std::make_shared<FakePreferenceStore>();
        store->values.insert(kKey, broken);
        Harness h(store);
        EXPECT_TRUE(h.controller.isInitialized());
        EXPECT_TRUE(h.controller.hasStorageError());
        EXPECT_EQ(h.controller.errorMessage(), QStringLiteral("Die gespeicherten Zugangsdaten konnten nicht geladen werden."));
        // Neither creation nor sign-in, and the stored text stays as it was.
        EXPECT_FALSE(h.create(QStringLiteral("neu"), kGoodPassword));
        EXPECT_FALSE(h.signIn(QStringLiteral("a"), kGoodPassword));
        EXPECT_EQ(store->account(), broken);
        EXPECT_EQ(store->writes, 0);
    }

    auto store = std::make_shared<FakePreferenceStore>();
    store->failReload = true;
    Harness h(store);
    EXPECT_TRUE(h.controller.hasStorageError());
    store->failReload = false;
    QCoro::waitFor(h.controller.init());
    EXPECT_FALSE(h.controller.hasStorageError());
    EXPECT_TRUE(h.controller.errorMessage().isEmpty());
    EXPECT_TRUE(h.create(QStringLiteral("neu"), kGoodPassword));
}

TEST(AuthenticationCreate, ChecksNameAndPasswordLikeTheUserIsTold) {
    const QString nameMsg = QStringLiteral("Der Benutzername muss 1 bis 64 Zeichen enthalten.");
    const QString passMsg = QStringLiteral("Das Passwort muss mindestens 12 Zeichen enthalten.");
    struct Case {
        const char* what;
        QString user;
        QString password;
        QString message;  // empty: accepted
    };
    const Case cases[] = {
        {"64 characters after trimming", QStringLiteral("  ") + QString(64, QLatin1Char('n')) + QStringLiteral(" "),
         kGoodPassword, {}},
        {"65 characters", QString(65, QLatin1Char('n')), kGoodPassword, nameMsg},
        {"blank name", QStringLiteral("   "), kGoodPassword, nameMsg},
        {"11-character password", QStringLiteral("anna"), QStringLiteral("elf-zeichen"), passMsg},
        {"12-character password", QStringLiteral("anna"), QStringLiteral("zwoelf-zeich"), {}},
        {"twelve blanks", QStringLiteral("anna"), QString(12, QLatin1Char(' ')), passMsg},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        QSignalSpy changes(&h.controller, &AuthenticationController::changed);
        const bool created = h.create(c.user, c.password);
        EXPECT_EQ(created, c.message.isEmpty());
        EXPECT_EQ(h.controller.errorMessage(), c.message);
        EXPECT_GE(changes.count(), 1);
        EXPECT_EQ(h.store->account().has_value(), c.message.isEmpty());
    }
}

TEST(AuthenticationCreate, StoresTheTrimmedNameAndTheUntrimmedPasswordWithoutSigningIn) {
    Harness h;
    ASSERT_TRUE(h.create(QStringLiteral("  Dr. Anna Beck "), QStringLiteral("  mit Leerzeichen  ")));
    EXPECT_TRUE(h.controller.hasAccount());
    EXPECT_FALSE(h.controller.isAuthenticated());
    const LocalAccount stored = LocalAccount::fromStoredText(h.store->account().value());
    EXPECT_EQ(stored.username, QStringLiteral("Dr. Anna Beck"));
    EXPECT_EQ(stored.passwordHash, pbkdf2Sha256(QStringLiteral("  mit Leerzeichen  "), stored.salt, 1));
    EXPECT_FALSE(h.store->account()->contains(QStringLiteral("Leerzeichen")));

    // A second account in another store gets its own salt.
    Harness other;
    ASSERT_TRUE(other.create(QStringLiteral("Dr. Anna Beck"), QStringLiteral("  mit Leerzeichen  ")));
    EXPECT_NE(LocalAccount::fromStoredText(other.store->account().value()).salt, stored.salt);

    // The blanks belong to the password.
    EXPECT_FALSE(h.signIn(QStringLiteral("Dr. Anna Beck"), QStringLiteral("mit Leerzeichen")));
    EXPECT_TRUE(h.signIn(QStringLiteral("Dr. Anna Beck"), QStringLiteral("  mit Leerzeichen  ")));

    EXPECT_FALSE(h.create(QStringLiteral("zweiter"), kGoodPassword));
    EXPECT_EQ(h.controller.errorMessage(), QStringLiteral("Es ist bereits ein Benutzer angelegt."));
}

TEST(AuthenticationCreate, FailuresLeaveNoAccount) {
    const QString notSaved = QStringLiteral("Der Benutzer konnte nicht gespeichert werden.");
    {
        Harness h;
        h.store->refuseWrite = true;
        EXPECT_FALSE(h.create(QStringLiteral("anna"), kGoodPassword));
        EXPECT_EQ(h.controller.errorMessage(), notSaved);
        EXPECT_FALSE(h.controller.hasAccount());
        EXPECT_FALSE(h.controller.isBusy());
    }
    {
        Harness h(std::make_shared<FakePreferenceStore>(),
                  [](QString, QByteArray) -> QByteArray { throw std::runtime_error("kaputt"); });
        EXPECT_FALSE(h.create(QStringLiteral("anna"), kGoodPassword));
        EXPECT_EQ(h.controller.errorMessage(), notSaved);
        EXPECT_FALSE(h.store->account().has_value());
    }
    {
        // Another running instance made an account in the meantime.
        Harness h;
        const auto theirs = storeWithAccount(QStringLiteral("andere"), kGoodPassword);
        h.store->values = theirs->values;
        EXPECT_FALSE(h.create(QStringLiteral("anna"), kGoodPassword));
        EXPECT_EQ(h.controller.errorMessage(), QStringLiteral("Es ist bereits ein Benutzer angelegt."));
        ASSERT_TRUE(h.controller.hasAccount());
        EXPECT_EQ(h.controller.account()->username, QStringLiteral("andere"));
        EXPECT_EQ(h.store->writes, 0);
    }
}

TEST(AuthenticationSignIn, AcceptsOnlyTheExactNameAndPassword) {
    const QString wrong = QStringLiteral("Benutzername oder Passwort ist falsch.");
    struct Case {
        const char* what;
        QString user;
        QString password;
        bool ok;
    };
    const Case cases[] = {
        {"exact", QStringLiteral("Praxis"), kGoodPassword, true},
        {"blanks around the name", QStringLiteral("  Praxis\t"), kGoodPassword, true},
        {"other letter case", QStringLiteral("praxis"), kGoodPassword, false},
        {"wrong password", QStringLiteral("Praxis"), QStringLiteral("falsch-geheim-42"), false},
        {"short password", QStringLiteral("Praxis"), QStringLiteral("achtzchn"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h(storeWithAccount(QStringLiteral("Praxis"), kGoodPassword));
        EXPECT_EQ(h.signIn(c.user, c.password), c.ok);
        EXPECT_EQ(h.controller.isAuthenticated(), c.ok);
        EXPECT_EQ(h.controller.errorMessage(), c.ok ? QString() : wrong);
        EXPECT_FALSE(h.controller.isBusy());
    }

    Harness h(storeWithAccount(QStringLiteral("Praxis"), kGoodPassword));
    ASSERT_TRUE(h.signIn(QStringLiteral("Praxis"), kGoodPassword));
    h.controller.signOut();
    EXPECT_FALSE(h.controller.isAuthenticated());
    EXPECT_TRUE(h.controller.hasAccount());
    EXPECT_EQ(h.store->writes, 0);
}

TEST(AuthenticationSignIn, HashingFailureAndMissingPreconditions) {
    Harness failing(storeWithAccount(QStringLiteral("Praxis"), kGoodPassword),
                    [](QString, QByteArray) -> QByteArray { throw std::runtime_error("kaputt"); });
    EXPECT_FALSE(failing.signIn(QStringLiteral("Praxis"), kGoodPassword));
    EXPECT_EQ(failing.controller.errorMessage(), QStringLiteral("Die Anmeldung konnte nicht abgeschlossen werden."));

    Harness noAccount;
    EXPECT_FALSE(noAccount.signIn(QStringLiteral("Praxis"), kGoodPassword));
    EXPECT_TRUE(noAccount.controller.errorMessage().isEmpty());

    AuthenticationController uninitialised(std::make_shared<FakePreferenceStore>(), quickHasher());
    EXPECT_FALSE(QCoro::waitFor(uninitialised.createAccount(QStringLiteral("a"), kGoodPassword)));
    EXPECT_TRUE(uninitialised.errorMessage().isEmpty());
}

TEST(AuthenticationConcurrency, SecondOperationWhileBusyReturnsAtOnceAndChangesNothing) {
    HeldHasher held;
    Harness h(std::make_shared<FakePreferenceStore>(), held.hasher());
    auto first = h.controller.createAccount(QStringLiteral("anna"), kGoodPassword);
    ASSERT_TRUE(held.waitStarted());
    EXPECT_TRUE(h.controller.isBusy());

    auto second = h.controller.createAccount(QStringLiteral("bert"), kGoodPassword);
    ASSERT_TRUE(second.isReady());
    EXPECT_FALSE(QCoro::waitFor(second));
    auto third = h.controller.signIn(QStringLiteral("anna"), kGoodPassword);
    ASSERT_TRUE(third.isReady());
    EXPECT_FALSE(QCoro::waitFor(third));
    auto init = h.controller.init();
    EXPECT_TRUE(init.isReady());
    EXPECT_TRUE(h.controller.isBusy());
    EXPECT_TRUE(h.controller.isInitialized());

    held.release();
    EXPECT_TRUE(QCoro::waitFor(first));
    EXPECT_EQ(h.controller.account()->username, QStringLiteral("anna"));
    EXPECT_EQ(h.store->writes, 1);
}

TEST(AuthenticationConcurrency, AfterDisposeARunningOperationCompletesSilently) {
    HeldHasher held;
    Harness h(storeWithAccount(QStringLiteral("anna"), kGoodPassword), held.hasher());
    QSignalSpy changes(&h.controller, &AuthenticationController::changed);
    auto signIn = h.controller.signIn(QStringLiteral("anna"), kGoodPassword);
    ASSERT_TRUE(held.waitStarted());
    const int before = changes.count();
    h.controller.dispose();
    held.release();
    EXPECT_TRUE(QCoro::waitFor(signIn));
    EXPECT_TRUE(h.controller.isAuthenticated());
    EXPECT_EQ(changes.count(), before);
    h.controller.signOut();
    EXPECT_EQ(changes.count(), before);
}

class RealAccountFile : public orvane::testing::IsolatedHomeTest {};

TEST_F(RealAccountFile, DefaultHashingRoundTripKeepsTheEventLoopRunning) {
    // The real store and 600000 iterations, as a user meets them.
    auto store = defaultPreferenceStore();
    AuthenticationController controller(store);
    QCoro::waitFor(controller.init());
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&ticks] { ++ticks; });
    ticker.start(5);
    ASSERT_TRUE(QCoro::waitFor(controller.createAccount(QStringLiteral("praxis"), kGoodPassword)));
    EXPECT_GT(ticks, 3) << "the UI thread was blocked while hashing";

    AuthenticationController later(defaultPreferenceStore());
    QCoro::waitFor(later.init());
    ASSERT_TRUE(later.hasAccount());
    EXPECT_FALSE(QCoro::waitFor(later.signIn(QStringLiteral("praxis"), QStringLiteral("falsches-passwort"))));
    EXPECT_TRUE(QCoro::waitFor(later.signIn(QStringLiteral("praxis"), kGoodPassword)));
    const LocalAccount stored = LocalAccount::fromStoredText(store->text(kKey).value());
    EXPECT_EQ(stored.passwordHash, pbkdf2Sha256(kGoodPassword, stored.salt, 600000));
}
