#include "core/account/local_account.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <nlohmann/json.hpp>

#include "orvane/common/json_limits.h"
#include "orvane/common/unicode_text.h"

namespace orvane::app {
namespace {

QByteArray decodeExact(const nlohmann::json& member) {
    if (!member.is_string()) throw AccountFormatError("Invalid account data");
    auto decoded = decodeBase64Exact(QString::fromStdString(member.get<std::string>()), LocalAccount::kHashBytes);
    if (!decoded) throw AccountFormatError("Invalid account data");
    return *decoded;
}

// An integer member with exactly this value; anything else is a format the
// app does not know.
void requireInteger(const nlohmann::json& object, const char* name, int expected) {
    const auto it = object.find(name);
    if (it == object.end() || !it->is_number_integer() || *it != expected) {
        throw AccountFormatError("Unsupported account format");
    }
}

}  // namespace

std::optional<QByteArray> decodeBase64Exact(const QString& text, int bytes) {
    auto decoded = QByteArray::fromBase64Encoding(text.toUtf8(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != bytes) return std::nullopt;
    return decoded.decoded;
}

QString trimAccountText(const QString& text) {
    return QString::fromStdString(orvane::common::dart_trim(text.toStdString()));
}

QString LocalAccount::toStoredText() const {
    nlohmann::ordered_json object;
    object["version"] = kFormatVersion;
    object["iterations"] = kIterations;
    object["username"] = username.toStdString();
    object["salt"] = salt.toBase64().toStdString();
    object["passwordHash"] = passwordHash.toBase64().toStdString();
    return QString::fromStdString(object.dump());
}

LocalAccount LocalAccount::fromStoredText(const QString& text) {
    nlohmann::json object;
    try {
        object = orvane::common::parse_json(text.toStdString());
    } catch (const nlohmann::json::exception&) {
        throw AccountFormatError("Invalid account data");
    }
    if (!object.is_object()) throw AccountFormatError("Invalid account data");
    requireInteger(object, "version", kFormatVersion);
    requireInteger(object, "iterations", kIterations);
    const auto name = object.find("username");
    if (name == object.end() || !name->is_string()) throw AccountFormatError("Invalid account data");
    LocalAccount account;
    account.username = QString::fromStdString(name->get<std::string>());
    if (trimAccountText(account.username).isEmpty() || account.username.size() > kMaxUsernameLength) {
        throw AccountFormatError("Invalid account data");
    }
    const auto salt = object.find("salt");
    const auto hash = object.find("passwordHash");
    if (salt == object.end() || hash == object.end()) throw AccountFormatError("Invalid account data");
    account.salt = decodeExact(*salt);
    account.passwordHash = decodeExact(*hash);
    return account;
}

QByteArray pbkdf2Sha256(const QString& password, const QByteArray& salt, int iterations) {
    const QByteArray utf8 = password.toUtf8();
    QByteArray out(LocalAccount::kHashBytes, '\0');
    const int ok = PKCS5_PBKDF2_HMAC(utf8.constData(), static_cast<int>(utf8.size()),
                                     reinterpret_cast<const unsigned char*>(salt.constData()),
                                     static_cast<int>(salt.size()), iterations, EVP_sha256(),
                                     static_cast<int>(out.size()), reinterpret_cast<unsigned char*>(out.data()));
    if (ok != 1) throw std::runtime_error("PBKDF2 failed");
    return out;
}

QByteArray secureRandomBytes(int count) {
    QByteArray out(count, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), count) != 1) {
        throw std::runtime_error("secure random source failed");
    }
    return out;
}

bool constantTimeEquals(const QByteArray& a, const QByteArray& b) {
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.constData(), b.constData(), static_cast<size_t>(a.size())) == 0;
}

}  // namespace orvane::app
