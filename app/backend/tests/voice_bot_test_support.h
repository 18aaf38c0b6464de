#pragma once
// Pieces the voice-bot client's tests share: a keychain in memory, the
// voice-bot route stand-in and a little HTTP to steer it.
#include <QCoro/QCoroTask>

#include <orvane/testing/isolated_home.h>
#include <orvane/testing/loopback_server.h>

#include <filesystem>
#include <map>
#include <memory>

#include "backend/secret_store.h"
#include "backend/tests/backend_test_support.h"
#include "backend/voice_bot_http.h"

namespace orvane::app::backend::test {

using Json = nlohmann::ordered_json;

// A keychain that can be switched off, as a locked or missing Secret Service is.
class FakeSecretStore final : public SecretStore {
public:
    QCoro::Task<std::optional<QString>> read(QString key) override {
        if (!reachable) throw SecretStoreError("Kein Schlüsselbund-Dienst verfügbar");
        const auto it = items.find(key);
        co_return it == items.end() ? std::nullopt : std::optional<QString>(it->second);
    }
    QCoro::Task<> write(QString key, QString value) override {
        if (!reachable) throw SecretStoreError("Kein Schlüsselbund-Dienst verfügbar");
        if (!writable) throw SecretStoreError("Schlüsselbund gesperrt");
        ++writes;
        if (value.isEmpty()) items.erase(key);
        else items[key] = value;
        co_return;
    }
    bool reachable = true;
    // Reads answer, writes and removals are refused (a locked collection).
    bool writable = true;
    int writes = 0;
    std::map<QString, QString> items;
};

// fake-voicebot on a free loopback port, ended with the object.
class FakeVoicebot {
public:
    FakeVoicebot(const fs::path& log, std::vector<std::string> extra = {})
        : port_(orvane::testing::free_loopback_port()),
          server_(arguments(port_, std::move(extra)), port_, log) {}
    int port() const { return port_; }
    // Sends a control request and returns its JSON answer.
    Json control(const QByteArray& method, const QString& path, std::optional<Json> body = std::nullopt) {
        Json out;
        auto asking = [](QByteArray m, QUrl u, std::optional<Json> b, Json& result) -> QCoro::Task<> {
            QCoro::Task<HttpAnswer> t = httpExchange(m, u, std::move(b), std::chrono::seconds(5));
            const HttpAnswer a = co_await t;
            result = Json::parse(a.body.toStdString(), nullptr, false);
        }(method, QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port_).arg(path)), std::move(body), out);
        EXPECT_FALSE(runTask(std::move(asking), 10000));
        return out;
    }
    void rule(Json rule) { control("POST", QStringLiteral("/_fake/rule"), std::move(rule)); }
    Json requests() { return control("GET", QStringLiteral("/_fake/requests")); }
    // How many service requests went to `path` (with `method`).
    int count(const std::string& method, const std::string& path) {
        int n = 0;
        for (const Json& r : requests()) n += r["method"] == method && r["path"] == path;
        return n;
    }

private:
    static std::vector<std::string> arguments(int port, std::vector<std::string> extra) {
        std::vector<std::string> argv{orvane::testing::built_program("fake-voicebot").string(), "--port",
                                      std::to_string(port)};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return argv;
    }
    int port_;
    orvane::testing::LoopbackServer server_;
};

}  // namespace orvane::app::backend::test
