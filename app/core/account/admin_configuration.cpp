/*
 * Creates, stores and checks the salted hash that stands for the admin password. storePassword
 * derives a fresh record and writes it as JSON text under one preference key; verifyPassword reads
 * that key back, falls back to the build's own salt and hash if nothing is stored, and derives the
 * hash again from the entered password. File access goes through appFiles and the derivation
 * through cpuExecutor, so the awaiting coroutine does neither itself. A wrong password gives
 * false, while an unreadable or missing record throws.
 */
#include "core/account/admin_configuration.h"

#include <nlohmann/json.hpp>

#include "core/account/local_account.h"
#include "core/runtime/executors.h"
#include "orvane/common/json_limits.h"

namespace orvane::app {
namespace {

QByteArray decodeMember(const nlohmann::json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end() || !it->is_string()) throw AdminConfigurationError("Invalid admin password record");
    auto decoded = decodeBase64Exact(QString::fromStdString(it->get<std::string>()), LocalAccount::kHashBytes);
    if (!decoded) throw AdminConfigurationError("Invalid admin password record");
    return *decoded;
}

// A missing member, another type or another value all fail alike. With 2 expected, both 2.0 and
// "2" are refused, because the JSON type must be integer.
void requireInteger(const nlohmann::json& object, const char* name, int expected) {
    const auto it = object.find(name);
    if (it == object.end() || !it->is_number_integer() || *it != expected) {
        throw AdminConfigurationError("Unsupported admin password record");
    }
}

}  // namespace

QString AdminPasswordRecord::toStoredText() const {
    nlohmann::ordered_json object;
    object["version"] = kFormatVersion;
    object["iterations"] = LocalAccount::kIterations;
    object["salt"] = salt.toBase64().toStdString();
    object["hash"] = hash.toBase64().toStdString();
    return QString::fromStdString(object.dump());
}

AdminPasswordRecord AdminPasswordRecord::fromStoredText(const QString& text) {
    nlohmann::json object;
    try {
        object = orvane::common::parse_json(text.toStdString());
    } catch (const nlohmann::json::exception&) {
        throw AdminConfigurationError("Invalid admin password record");
    }
    if (!object.is_object()) throw AdminConfigurationError("Invalid admin password record");
    requireInteger(object, "version", kFormatVersion);
    // The hasher takes no iteration count, so a record made with a different one could never match
    // and is refused here instead of looking like a wrong password.
    requireInteger(object, "iterations", LocalAccount::kIterations);
    return AdminPasswordRecord{decodeMember(object, "salt"), decodeMember(object, "hash")};
}

AdminPasswordRecord AdminPasswordRecord::fromBase64(const QString& salt, const QString& hash) {
    auto s = decodeBase64Exact(salt, LocalAccount::kSaltBytes);
    auto h = decodeBase64Exact(hash, LocalAccount::kHashBytes);
    if (!s || !h) throw AdminConfigurationError("Ungültige Admin-Passwortkonfiguration.");
    return AdminPasswordRecord{*s, *h};
}

AdminPasswordRecord AdminPasswordRecord::make(const QString& password,
                                              const AuthenticationController::PasswordHasher& hasher) {
    AdminPasswordRecord record;
    record.salt = secureRandomBytes(LocalAccount::kSaltBytes);
    record.hash = hasher(password, record.salt);
    // Checked before the record can be stored, since a hash of another length could not be read
    // back.
    if (record.hash.size() != LocalAccount::kHashBytes) throw std::runtime_error("hashing failed");
    return record;
}

// Throws on a malformed salt or hash; false means only that the password did not match. The
// comparison takes constant time so that its duration does not tell how many leading bytes agree.
bool verifyAdminPassword(const AdminPasswordCheck& check, const AuthenticationController::PasswordHasher& hasher) {
    const AdminPasswordRecord record = AdminPasswordRecord::fromBase64(check.salt, check.hash);
    const QByteArray derived = hasher(check.password, record.salt);
    return constantTimeEquals(derived, record.hash);
}

AdminConfiguration::AdminConfiguration(std::shared_ptr<PreferenceStore> store,
                                       AuthenticationController::PasswordHasher hasher,
                                       std::optional<AdminPasswordCheck> buildDefault)
    : store_(std::move(store)), hasher_(std::move(hasher)), buildDefault_(std::move(buildDefault)) {}

std::optional<AdminPasswordCheck> AdminConfiguration::buildDefaultRecord() {
    const QString salt = QStringLiteral(ORVANE_ADMIN_PASSWORD_SALT);
    const QString hash = QStringLiteral(ORVANE_ADMIN_PASSWORD_HASH);
    // A pair with just one text set still counts as a default and is left to fromBase64 to judge.
    if (salt.isEmpty() && hash.isEmpty()) return std::nullopt;
    return AdminPasswordCheck{QString(), salt, hash};
}

// The object must outlive the coroutine: buildDefault_ and hasher_ are read after the first await.
QCoro::Task<bool> AdminConfiguration::verifyPassword(QString password) const {
    std::shared_ptr<PreferenceStore> store = store_;
    auto reading = appFiles().call([store] {
        // Picks up a password changed on disk since the last read.
        store->reload();
        return store->text(QString::fromLatin1(kAdminPasswordKey));
    });
    // The outer optional says whether the read gave an answer, the inner one whether the key holds
    // a value.
    std::optional<std::optional<QString>> stored;
    bool unreadable = false;
    try {
        stored = co_await reading;
    } catch (const std::exception&) {
        unreadable = true;
    }
    if (unreadable || !stored) throw AdminConfigurationError("preference file cannot be read");
    AdminPasswordCheck check;
    if (*stored) {
        // A damaged stored record throws here and does not fall back to the build default.
        const AdminPasswordRecord record = AdminPasswordRecord::fromStoredText(**stored);
        check.salt = QString::fromLatin1(record.salt.toBase64());
        check.hash = QString::fromLatin1(record.hash.toBase64());
    } else if (buildDefault_) {
        check = *buildDefault_;
    } else {
        throw AdminConfigurationError("no admin password is set");
    }
    check.password = std::move(password);
    // The worker gets copies of the texts and the hasher; it answers only the flag.
    QFuture<bool> future =
        cpuExecutor().run([check = std::move(check), hasher = hasher_] { return verifyAdminPassword(check, hasher); });
    const bool match = co_await future;
    co_return match;
}

bool AdminConfiguration::storePassword(const QString& password) const {
    // The hash is derived on the calling thread before setText runs, so a failed derivation leaves
    // the previous record in place.
    return store_->setText(QString::fromLatin1(kAdminPasswordKey),
                           AdminPasswordRecord::make(password, hasher_).toStoredText());
}

}  // namespace orvane::app
