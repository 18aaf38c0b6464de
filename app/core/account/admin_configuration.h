#pragma once
// The admin password that guards the developer settings. Its salted PBKDF2
// hash is a setting, not a constant of the binary: one record in the
// preference file (owner-only), written by `orvane --set-admin-password`.
// A build may bring a default record; the tree itself holds none.
#include <QByteArray>
#include <QString>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>
#include <stdexcept>

#include "core/account/authentication_controller.h"
#include "core/account/preference_store.h"

namespace orvane::app {

// The stored configuration cannot be used (missing, malformed, unreadable).
class AdminConfigurationError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct AdminPasswordRecord {
    static constexpr int kFormatVersion = 1;

    QByteArray salt;  // 32 bytes
    QByteArray hash;  // PBKDF2-HMAC-SHA-256, 600000 iterations, 32 bytes

    // One compact JSON object: version, iterations, salt, hash (Base64).
    QString toStoredText() const;
    // Strict, as the local account's record; throws AdminConfigurationError.
    static AdminPasswordRecord fromStoredText(const QString& text);
    // From two Base64 texts of exactly 32 bytes each; throws AdminConfigurationError.
    static AdminPasswordRecord fromBase64(const QString& salt, const QString& hash);
    // A fresh salt and the hash of `password` under it.
    static AdminPasswordRecord make(const QString& password,
                                    const AuthenticationController::PasswordHasher& hasher);
};

// The preference key of the record.
inline constexpr const char* kAdminPasswordKey = "admin_password_v1";

// What the worker receives: copies of the password and of the record's
// texts; it answers only whether they match. Throws AdminConfigurationError
// when salt or hash is not 32 bytes of Base64.
struct AdminPasswordCheck {
    QString password;
    QString salt;
    QString hash;
};
bool verifyAdminPassword(const AdminPasswordCheck& check, const AuthenticationController::PasswordHasher& hasher);

class AdminConfiguration {
public:
    // `buildDefault` is the record the build brings, if any; the stored
    // record takes its place whenever there is one.
    explicit AdminConfiguration(std::shared_ptr<PreferenceStore> store,
                                AuthenticationController::PasswordHasher hasher = AuthenticationController::defaultHasher(),
                                std::optional<AdminPasswordCheck> buildDefault = buildDefaultRecord());

    // The build's record, or nothing when the build sets none.
    static std::optional<AdminPasswordCheck> buildDefaultRecord();

    // Reads the record (app-files executor), derives the hash on the
    // processor pool and compares in constant time. Throws
    // AdminConfigurationError when no usable record exists.
    QCoro::Task<bool> verifyPassword(QString password) const;

    // Writes a new record for `password` (blocking; the command line uses it).
    // False when the preference file refused the write.
    bool storePassword(const QString& password) const;

private:
    std::shared_ptr<PreferenceStore> store_;
    AuthenticationController::PasswordHasher hasher_;
    std::optional<AdminPasswordCheck> buildDefault_;
};

}  // namespace orvane::app
