// The update check: the Ed25519 signature, the manifest's form and address
// rules, and every way the server's answer can fail.
#include <gtest/gtest.h>

#include <QByteArray>

#include <functional>

#include "core/test_support/registry_test_support.h"
#include "core/update/update_service.h"
#include "orvane/testing/isolated_home.h"
#include "orvane/testing/loopback_port.h"
#include "update_test_support.h"

using namespace orvane::app;
using namespace orvane::app::updatetest;
using orvane::app::testsupport::runTask;
using Json = nlohmann::ordered_json;

namespace {

QString b64(const char* hex) { return QString::fromLatin1(QByteArray::fromHex(hex).toBase64()); }

TEST(Ed25519, PassesTheRfc8032Vectors) {
    struct Vector {
        const char* publicKey;
        const char* message;
        const char* signature;
    } vectors[] = {
        {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
        {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
        {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
         "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    };
    for (const Vector& v : vectors) {
        SCOPED_TRACE(v.message);
        const QByteArray message = QByteArray::fromHex(v.message);
        EXPECT_TRUE(verifyEd25519(b64(v.publicKey), message, b64(v.signature)));
        EXPECT_FALSE(verifyEd25519(b64(v.publicKey), message + "x", b64(v.signature)));
    }
}

TEST(Ed25519, RefusesEveryDecodingFault) {
    const SigningKey key;
    const QString good = key.sign(QStringLiteral("payload"));
    const QString pub = key.publicKeyBase64();
    EXPECT_TRUE(verifyEd25519(pub, "payload", good));
    EXPECT_TRUE(verifyEd25519(pub, "payload", QStringLiteral(" \t") + good + QStringLiteral("\r\n")));
    const QString cases[][2] = {
        {pub.left(40), good},                                        // key not base64 of 32 bytes
        {QString::fromLatin1(QByteArray(31, 'k').toBase64()), good},  // key of 31 bytes
        {pub.left(43), good},                                        // key without its padding
        {pub, good.left(86)},                                        // signature without its padding
        {pub, QStringLiteral("!!") + good.mid(2)},                   // signature not base64
        {pub, QString::fromLatin1(QByteArray(63, 's').toBase64())},  // signature of 63 bytes
        {pub, good.left(40) + QStringLiteral(" ") + good.mid(40)},   // a blank inside
        {pub, QString()},
    };
    for (const auto& c : cases) EXPECT_FALSE(verifyEd25519(c[0], "payload", c[1])) << c[0].toStdString() << " " << c[1].toStdString();
}

TEST(UpdateService, BuildsThePayloadInManifestOrderFromReversedArguments) {
    EXPECT_EQ(UpdateService::createCanonicalPayload(QStringLiteral("U"), QStringLiteral("H"), QStringLiteral("1.17.0")),
              QStringLiteral("1.17.0|H|U"));
}

class UpdateCheck : public ::testing::Test {
protected:
    UpdateCheck() : server_(dir_.path()), service_(server_.settings(key_)) {}

    QString url(const QString& version = QStringLiteral("1.17")) const { return server_.archiveUrl(version); }
    Json manifest(const QString& version = QStringLiteral("1.17")) const {
        return signedManifest(key_, url(version), version, QString(64, QLatin1Char('a')));
    }
    UpdateCheckResult check(const Json& reply) {
        server_.setRoutes(Json{{kManifestRoute, reply}});
        return runTask(service_.checkForUpdates());
    }

    orvane::testing::TempDir dir_;
    SigningKey key_;
    UpdateServer server_;
    UpdateService service_;
};

TEST_F(UpdateCheck, AcceptsASignedNewerVersionAndCallsOlderOrEqualOnesUpToDate) {
    const UpdateCheckResult r = check(Json{{"json", manifest()}});
    EXPECT_EQ(r.status, UpdateStatus::updateAvailable);
    EXPECT_TRUE(r.verified);
    EXPECT_EQ(r.version, QStringLiteral("1.17.0"));
    EXPECT_EQ(r.downloadUrl, url());
    EXPECT_EQ(r.sha256, QString(64, QLatin1Char('a')));
    EXPECT_FALSE(r.message);
    EXPECT_EQ(server_.requestsTo("/orvane/linux/latest.json"), 1u);

    for (const char* version : {"1.16", "1.15"}) {
        const UpdateCheckResult same = check(Json{{"json", manifest(QString::fromLatin1(version))}});
        EXPECT_EQ(same.status, UpdateStatus::upToDate) << version;
        EXPECT_TRUE(same.verified);
    }
}

TEST_F(UpdateCheck, RefusesEveryAddressAndFormFaultBeforeTheSignature) {
    const QString port = QString::number(server_.port());
    const QString path = QStringLiteral("/orvane/linux/Orvane-Update-1.17.zip");
    const std::vector<std::pair<const char*, std::function<void(Json&)>>> cases = {
        {"another host", [&](Json& m) { m["downloadUrl"] = text(QStringLiteral("https://localhost:") + port + path); }},
        {"another port", [&](Json& m) { m["downloadUrl"] = text(QStringLiteral("https://127.0.0.1:443") + path); }},
        {"no port (443)", [&](Json& m) { m["downloadUrl"] = text(QStringLiteral("https://127.0.0.1") + path); }},
        {"a query", [&](Json& m) { m["downloadUrl"] = text(url() + QStringLiteral("?x=1")); }},
        {"an empty query", [&](Json& m) { m["downloadUrl"] = text(url() + QStringLiteral("?")); }},
        {"a fragment", [&](Json& m) { m["downloadUrl"] = text(url() + QStringLiteral("#x")); }},
        {"user information", [&](Json& m) { m["downloadUrl"] = text(QStringLiteral("https://u:p@127.0.0.1:") + port + path); }},
        {"plain http", [&](Json& m) { m["downloadUrl"] = text(QStringLiteral("http://127.0.0.1:") + port + path); }},
        {"another version in the path", [&](Json& m) { m["downloadUrl"] = text(url(QStringLiteral("1.18"))); }},
        {"another platform", [&](Json& m) { m["downloadUrl"] = text(QString(url()).replace("linux", "macos")); }},
        {"no URL", [&](Json& m) { m.erase("downloadUrl"); }},
        {"version with .0", [&](Json& m) { m["version"] = "1.17.0"; }},
        {"latestVersion of two parts", [&](Json& m) { m["latestVersion"] = "1.17"; }},
        {"latestVersion as a number", [&](Json& m) { m["latestVersion"] = 1.17; }},
        {"short hash", [&](Json& m) { m["sha256"] = std::string(63, 'a'); }},
        {"hash not hex", [&](Json& m) { m["sha256"] = std::string(63, 'a') + "g"; }},
        {"no signature", [&](Json& m) { m["signature"] = ""; }},
    };
    for (const auto& [name, change] : cases) {
        SCOPED_TRACE(name);
        Json m = manifest();
        change(m);
        // A signature that would fail, so that a late form check shows.
        if (m.contains("signature") && m["signature"] != "") m["signature"] = text(key_.sign(QStringLiteral("other")));
        const UpdateCheckResult r = check(Json{{"json", m}});
        EXPECT_EQ(r.status, UpdateStatus::networkError);
        EXPECT_FALSE(r.verified);
        EXPECT_EQ(r.message, QStringLiteral("Ungültiges Antwortformat vom Updateserver."));
    }
    // The accepted forms: an explicit port equal to the server's, a hash in capitals.
    Json upper = signedManifest(key_, url(), QStringLiteral("1.17"), QString(64, QLatin1Char('A')));
    EXPECT_TRUE(check(Json{{"json", upper}}).verified);
}

TEST_F(UpdateCheck, GivesTheSecurityWarningForAnyOtherPayloadOrSignature) {
    const QString latest = QStringLiteral("1.17.0");
    const QString hash(64, QLatin1Char('a'));
    const QString warning = QStringLiteral(
        "SICHERHEITSWARNUNG: Die Update-Signatur ist ungültig! Die Datei oder der Server wurde möglicherweise manipuliert.");
    const std::vector<std::pair<const char*, QString>> signatures = {
        {"reordered", key_.sign(url() + QStringLiteral("|") + hash + QStringLiteral("|") + latest)},
        {"with a blank", key_.sign(latest + QStringLiteral("| ") + hash + QStringLiteral("|") + url())},
        {"with a line end", key_.sign(UpdateService::createCanonicalPayload(url(), hash, latest) + QStringLiteral("\n"))},
        {"another key", SigningKey().sign(UpdateService::createCanonicalPayload(url(), hash, latest))},
        {"not base64", QStringLiteral("%%%%")},
    };
    for (const auto& [name, signature] : signatures) {
        SCOPED_TRACE(name);
        Json m = manifest();
        m["signature"] = text(signature);
        const UpdateCheckResult r = check(Json{{"json", m}});
        EXPECT_EQ(r.status, UpdateStatus::signatureVerificationFailed);
        EXPECT_FALSE(r.verified);
        EXPECT_EQ(r.version, latest);
        EXPECT_FALSE(r.downloadUrl);
        EXPECT_EQ(r.message, warning);
    }
    Json trimmed = manifest();
    trimmed["signature"] = "  " + trimmed["signature"].get<std::string>() + "\n";
    EXPECT_EQ(check(Json{{"json", trimmed}}).status, UpdateStatus::updateAvailable);
}

TEST_F(UpdateCheck, TurnsEveryServerFaultIntoANetworkError) {
    const std::vector<std::tuple<const char*, Json, QString>> cases = {
        {"403", Json{{"status", 403}, {"body", "no"}}, QStringLiteral("Der Updateserver verweigert den Zugriff (HTTP 403).")},
        {"500", Json{{"status", 500}, {"body", "boom"}}, QStringLiteral("Updateserver meldete Status 500.")},
        {"bad JSON", Json{{"body", "{\"latestVersion\": "}}, QStringLiteral("Fehler bei der Versionsprüfung: ")},
        {"no object", Json{{"json", Json::array({1, 2})}}, QStringLiteral("Fehler bei der Versionsprüfung: ")},
    };
    for (const auto& [name, reply, expected] : cases) {
        SCOPED_TRACE(name);
        const UpdateCheckResult r = check(reply);
        EXPECT_EQ(r.status, UpdateStatus::networkError);
        EXPECT_FALSE(r.verified);
        ASSERT_TRUE(r.message);
        EXPECT_TRUE(r.message->startsWith(expected)) << r.message->toStdString();
        if (!expected.endsWith(QLatin1String(": "))) {
            EXPECT_EQ(*r.message, expected);
        }
    }
}

TEST_F(UpdateCheck, ReportsNoConnectionAnUntrustedServerAndATimeOut) {
    UpdateSettings closed = server_.settings(key_);
    closed.port = orvane::testing::free_loopback_port();
    UpdateService nobody(closed);
    EXPECT_EQ(runTask(nobody.checkForUpdates()).message, QStringLiteral("Keine Verbindung zum Update-Server."));

    UpdateSettings untrusting = server_.settings(key_);
    untrusting.extraCertificates.clear();
    UpdateService stranger(untrusting);
    server_.setRoutes(Json{{kManifestRoute, Json{{"json", manifest()}}}});
    const UpdateCheckResult tls = runTask(stranger.checkForUpdates());
    EXPECT_EQ(tls.status, UpdateStatus::networkError);
    // The certificate it cannot check is said in German, Qt's words only after it.
    EXPECT_TRUE(tls.message->startsWith(QStringLiteral("Fehler bei der Versionsprüfung: Die sichere Verbindung zum "
                                                       "Server ist fehlgeschlagen. Bitte die Serveradresse sowie "
                                                       "Datum und Uhrzeit dieses Rechners prüfen. (")))
        << tls.message->toStdString();

    UpdateSettings impatient = server_.settings(key_);
    impatient.checkLimit = std::chrono::milliseconds(300);
    UpdateService waiting(impatient);
    server_.setRoutes(Json{{kManifestRoute, Json{{"hang", true}}}});
    const UpdateCheckResult late = runTask(waiting.checkForUpdates());
    EXPECT_EQ(late.status, UpdateStatus::networkError);
    EXPECT_TRUE(late.message->startsWith(QStringLiteral("Fehler bei der Versionsprüfung: "))) << late.message->toStdString();
}

}  // namespace
