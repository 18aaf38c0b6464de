#pragma once
// A speech backend service wired for tests: its own backend folder, short
// waits, helpers for small stand-in backends written as shell scripts, and a
// folder with fake-whisper-server and a model file for the real `basion`.
#include <QCoro/QCoroTask>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <cstdlib>

#include <orvane/testing/isolated_home.h>

#include <backend_launcher.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "backend/sonvale_server_service.h"
#include "core/settings/settings_manager.h"

namespace orvane::app::backend::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs a task to its end on the event loop; the error text it ended with, if any.
inline std::optional<QString> runTask(QCoro::Task<> task, int timeoutMs = 30000) {
    bool done = false;
    std::optional<QString> error;
    auto waiter = [](QCoro::Task<> t, bool& finished, std::optional<QString>& failure) -> QCoro::Task<> {
        try {
            co_await t;
        } catch (const std::exception& e) {
            failure = QString::fromUtf8(e.what());
        }
        finished = true;
    }(std::move(task), done, error);
    EXPECT_TRUE(QTest::qWaitFor([&] { return done; }, timeoutMs)) << "task did not end";
    return error;
}

inline void writeScript(const fs::path& path, const std::string& body) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// Answers every request with 200 and a fixed body, as a current backend does.
class LoopbackResponder : public QTcpServer {
public:
    explicit LoopbackResponder(QByteArray health) : health_(std::move(health)) {
        EXPECT_TRUE(listen(QHostAddress::LocalHost, 0));
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    const QByteArray request = socket->readAll();
                    paths.append(QString::fromLatin1(request.split(' ').value(1)));
                    const QByteArray body = request.contains("/health") ? health_ : QByteArray("{\"models\": []}");
                    socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                                  QByteArray::number(body.size()) + "\r\n\r\n" + body);
                    socket->disconnectFromHost();
                });
            }
        });
    }
    // The body of later /health answers.
    void setHealth(QByteArray health) { health_ = std::move(health); }
    QStringList paths;

private:
    QByteArray health_;
};

class ServiceTest : public orvane::testing::IsolatedHomeTest {
protected:
    void SetUp() override {
        IsolatedHomeTest::SetUp();
        backendDir_ = home() / "backend";
        fs::create_directories(backendDir_);
        QCoro::waitFor(SettingsManager::instance().init());
    }
    void TearDown() override {
        if (service_) {
            if (service_->processId() > 0) runTask(service_->stopServerForUpdate());
            QCoro::waitFor(service_->shutdown());
            service_.reset();
        }
        IsolatedHomeTest::TearDown();
    }

    SonvaleServerOptions shortOptions() const {
        SonvaleServerOptions o;
        const QString dir = QString::fromStdString(backendDir_.string());
        o.backendLocator = [dir] { return dir; };
        o.termGrace = 1500ms;
        o.killGrace = 2000ms;
        o.healthInterval = 200ms;
        o.portAttempts = 10;
        return o;
    }
    SonvaleServerService& service(std::optional<SonvaleServerOptions> options = std::nullopt) {
        if (!service_) {
            service_ = std::make_unique<SonvaleServerService>(options.value_or(shortOptions()));
            runTask(service_->init());
        }
        return *service_;
    }
    // The port the backend is told to use: free, on loopback.
    int configurePorts(int port = 0) {
        const int p = port ? port : orvane::testing::free_loopback_port();
        const int internal = orvane::testing::free_loopback_port();
        runTask(service().saveConfig({{"host", "127.0.0.1"}, {"port", p}, {"internalPort", internal}}));
        return p;
    }
    // `body` as the backend program of the folder.
    void backendScript(const std::string& body) { writeScript(backendDir_ / "basion", body); }

    fs::path backendDir_;
    std::unique_ptr<SonvaleServerService> service_;
};

// The real `basion` of this tree in the backend folder, with fake-whisper-server
// as its whisper program, a small model file and every outside address closed.
class RealBackend : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        // The real program, found in the backend folder as the app finds it.
        fs::create_symlink(orvane::testing::built_program("basion"), backendDir_ / "basion");
        orvane::testing::install_fake_whisper_server(backendDir_ / "bin" / "whisper-server");
        modelFile_ = orvane::testing::supply_model_file(backendDir_ / "models");
        auto& settings = SettingsManager::instance().settings();
        settings["whisper_bin_dir"] = (backendDir_ / "bin").string();
        settings["whisper_model_dir"] = (backendDir_ / "models").string();
        settings["whisper_model_id"] = "large-v3";
        settings["ollama_host"] = "localhost:11434";
        // Every outside address of the backend points at a closed loopback port.
        const std::string nowhere = "http://127.0.0.1:" + std::to_string(orvane::testing::free_loopback_port());
        ::setenv("WHISPER_RELEASE_API_URL", nowhere.c_str(), 1);
        ::setenv("HF_ENDPOINT", nowhere.c_str(), 1);
        ::setenv("WHISPER_SERVER_STARTUP_TIMEOUT_S", "20", 1);
        ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    }
    // The real program stops its whisper child before it exits; on a loaded
    // machine that can take longer than the short grace of the script tests,
    // and a kill would then be reported instead of the clean stop.
    SonvaleServerOptions realOptions() const {
        SonvaleServerOptions o = shortOptions();
        o.termGrace = 10s;
        o.killGrace = 5s;
        return o;
    }
    fs::path modelFile_;
};

}  // namespace orvane::app::backend::test
