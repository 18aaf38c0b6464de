#pragma once
// State of the one local account and its three operations: create, sign in,
// sign out. Lives on the UI thread; only the password hashing runs on a
// worker thread, so the window never freezes during the 600000 iterations.
#include <QByteArray>
#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

#include "core/account/local_account.h"
#include "core/account/preference_store.h"

namespace orvane::app {

class AuthenticationController : public QObject {
    Q_OBJECT
public:
    // Runs on a worker thread with copies of the password and the salt;
    // returns the 32-byte hash. Throwing counts as a failed hashing.
    using PasswordHasher = std::function<QByteArray(QString password, QByteArray salt)>;

    // PBKDF2-HMAC-SHA-256 with the stored record's 600000 iterations.
    static PasswordHasher defaultHasher();

    explicit AuthenticationController(std::shared_ptr<PreferenceStore> store,
                                      PasswordHasher hasher = defaultHasher(), QObject* parent = nullptr);

    QCoro::Task<> init();
    QCoro::Task<bool> createAccount(QString username, QString password);
    QCoro::Task<bool> signIn(QString username, QString password);
    void signOut();
    // No notification is sent after this; running operations still finish.
    void dispose();

    const std::optional<LocalAccount>& account() const { return account_; }
    bool hasAccount() const { return account_.has_value(); }
    bool isInitialized() const { return initialized_; }
    bool hasStorageError() const { return storageError_; }
    bool isBusy() const { return busy_; }
    bool isAuthenticated() const { return authenticated_; }
    bool isDisposed() const { return disposed_; }
    const QString& errorMessage() const { return errorMessage_; }

    // The user-facing texts.
    static QString msgStorageUnreadable();
    static QString msgAccountExists();
    static QString msgUsernameLength();
    static QString msgPasswordTooShort();
    static QString msgNotSaved();
    static QString msgWrongCredentials();
    static QString msgSignInFailed();

signals:
    void changed();

private:
    void notify();
    QCoro::Task<std::optional<QByteArray>> hashInBackground(QString password, QByteArray salt);

    std::shared_ptr<PreferenceStore> store_;
    PasswordHasher hasher_;
    std::optional<LocalAccount> account_;
    bool initialized_ = false;
    bool storageError_ = false;
    bool busy_ = false;
    bool authenticated_ = false;
    bool disposed_ = false;
    QString errorMessage_;
};

}  // namespace orvane::app
