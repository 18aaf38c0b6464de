#pragma once
// The one local user account: its stored record, the password hashing and the
// comparisons that sign-in relies on.
#include <QByteArray>
#include <QString>

#include <optional>
#include <stdexcept>

namespace orvane::app {

// Failures while reading or writing the stored record. The texts are
// internal; the user sees the German message of the operation.
class AccountFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct LocalAccount {
    static constexpr int kFormatVersion = 1;
    static constexpr int kIterations = 600000;
    static constexpr int kSaltBytes = 32;
    static constexpr int kHashBytes = 32;
    static constexpr int kMaxUsernameLength = 64;
    static constexpr int kMinPasswordLength = 12;

    QString username;
    QByteArray salt;
    QByteArray passwordHash;

    // One compact JSON object: version, iterations, username, salt,
    // passwordHash, in this order; salt and hash in standard Base64.
    QString toStoredText() const;

    // Strict: version 1 and 600000 iterations ("Unsupported account format"),
    // a user name that is a non-blank text of at most 64 characters and
    // Base64 members of exactly 32 bytes ("Invalid account data"); any other
    // malformation fails as well. Throws AccountFormatError.
    static LocalAccount fromStoredText(const QString& text);
};

// The preference key of the stored record.
inline constexpr const char* kLocalAccountKey = "local_auth_account_v1";

// Trimming as the user name and the blank-password check use it: Unicode
// white space at both ends, U+FEFF included.
QString trimAccountText(const QString& text);

// Standard Base64 that decodes to exactly `bytes` bytes, or nothing.
std::optional<QByteArray> decodeBase64Exact(const QString& text, int bytes);

// PBKDF2 with HMAC-SHA-256 over the password's UTF-8 bytes; 32 bytes.
// Throws std::runtime_error when OpenSSL fails.
QByteArray pbkdf2Sha256(const QString& password, const QByteArray& salt, int iterations);

// `count` bytes from OpenSSL's secure random source; throws on failure.
QByteArray secureRandomBytes(int count);

// Equal length and equal bytes, in time that does not depend on where the
// first difference lies.
bool constantTimeEquals(const QByteArray& a, const QByteArray& b);

}  // namespace orvane::app
