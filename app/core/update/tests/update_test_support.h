/*
 * Lets tests run update checks and downloads against a server on loopback. SigningKey makes a key
 * pair, signedManifest signs a manifest with it, and UpdateServer answers with whatever routes the
 * test sets. settings() joins the two: it points the update code at the server's port, adds the
 * server's CA and carries the public half of the same key. A manifest signed with a different
 * SigningKey therefore fails the signature check.
 */
#pragma once
// What the update tests share: a signing key made at run time, a loopback
// HTTPS update server (fake-llm with a test CA) and manifests signed with
// that key.
#include <QByteArray>
#include <QSslCertificate>
#include <QString>

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/update/update_service.h"
#include "orvane/testing/fake_llm.h"

namespace orvane::app::updatetest {

// A fresh Ed25519 key pair; the private half never leaves the test.
class SigningKey {
public:
    // Throws when OpenSSL cannot make a key, so a constructed SigningKey holds one. key_ starts
    // out null and takes ownership of `made` only after generation has succeeded.
    SigningKey() : key_(nullptr, &EVP_PKEY_free) {
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                       &EVP_PKEY_CTX_free);
        EVP_PKEY* made = nullptr;
        if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &made) != 1) {
            throw std::runtime_error("no Ed25519 key");
        }
        key_.reset(made);
    }
    // Gives the raw 32 key bytes as padded base64, 44 characters. verifyEd25519 refuses other
    // sizes, so a PEM or DER encoding would not do here.
    QString publicKeyBase64() const {
        unsigned char raw[32];
        std::size_t size = sizeof raw;
        EVP_PKEY_get_raw_public_key(key_.get(), raw, &size);
        return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(raw), static_cast<qsizetype>(size)).toBase64());
    }
    QString sign(const QString& text) const {
        const QByteArray message = text.toUtf8();
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        unsigned char signature[64];
        std::size_t size = sizeof signature;
        // No digest is named because Ed25519 does its own hashing; the message is signed whole in
        // one call, over its UTF-8 bytes.
        EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
        EVP_DigestSign(ctx.get(), signature, &size, reinterpret_cast<const unsigned char*>(message.constData()),
                       static_cast<std::size_t>(message.size()));
        return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(signature), 64).toBase64());
    }

private:
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

inline std::string text(const QString& s) { return s.toStdString(); }

// The update server on loopback, its certificates in `dir`.
class UpdateServer {
public:
    explicit UpdateServer(const std::filesystem::path& dir)
        : certificates_(orvane::testing::make_test_certificates(dir / "tls")),
          server_(dir / "server", nlohmann::ordered_json{{"routes", nlohmann::ordered_json::object()}},
                  orvane::testing::FakeLlm::Tls{certificates_.server_cert, certificates_.server_key}) {}

    int port() const { return server_.port(); }
    const orvane::testing::TestCertificates& certificates() const { return certificates_; }
    void setRoutes(const nlohmann::ordered_json& routes) { server_.set_routes(routes); }
    std::size_t requestsTo(const std::string& path) const { return server_.requests_to(path).size(); }

    // Settings that trust this server's CA and check against `key`.
    UpdateSettings settings(const SigningKey& key) const {
        UpdateSettings s;
        s.host = QStringLiteral("127.0.0.1");
        s.port = port();
        s.publicKey = key.publicKeyBase64();
        s.extraCertificates = QSslCertificate::fromPath(QString::fromStdString(certificates_.ca_cert.string()));
        return s;
    }

    // Takes the short version: "1.17" ends in Orvane-Update-1.17.zip, the path
    // isAcceptedDownloadUrl expects for platform "linux" when the manifest's version is "1.17".
    QString archiveUrl(const QString& version) const {
        return QStringLiteral("https://127.0.0.1:%1/orvane/linux/Orvane-Update-%2.zip").arg(port()).arg(version);
    }

private:
    // Must stay declared before server_: members are built in this order, and server_ is given the
    // certificate and key from here.
    orvane::testing::TestCertificates certificates_;
    orvane::testing::FakeLlm server_;
};

// A manifest offering `version` (e.g. "1.17") as `version`.0, signed over its
// canonical payload.
inline nlohmann::ordered_json signedManifest(const SigningKey& key, const QString& url, const QString& version,
                                             const QString& sha256) {
    // For "1.17" this is "1.17.0". The signature covers this value, the hash and the URL; version
    // and releaseNotes lie outside it, so changing them leaves the signature valid.
    const QString latest = version + QStringLiteral(".0");
    return nlohmann::ordered_json{{"latestVersion", text(latest)},
                                  {"version", text(version)},
                                  {"downloadUrl", text(url)},
                                  {"sha256", text(sha256)},
                                  {"signature", text(key.sign(UpdateService::createCanonicalPayload(url, sha256, latest)))},
                                  {"releaseNotes", "Fehlerbehebungen"}};
}

inline const char* kManifestRoute = "GET /orvane/linux/latest.json";

}  // namespace orvane::app::updatetest
