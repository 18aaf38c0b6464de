// The service against the real `basion` of this tree, with fake-whisper-server
// as its whisper program and a small local model file.
#include <gtest/gtest.h>

#include <QFile>

#include <cstdlib>

#include <unistd.h>

#include "backend/tests/backend_test_support.h"
#include "pipelines/whisper_model_service.h"

namespace orvane::app::backend::test {
namespace {

// The environment the backend process was started with.
std::map<std::string, std::string> environmentOf(qint64 pid) {
    QFile f(QStringLiteral("/proc/%1/environ").arg(pid));
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    std::map<std::string, std::string> out;
    for (const QByteArray& entry : f.readAll().split('\0')) {
        const qsizetype eq = entry.indexOf('=');
        if (eq > 0) out[entry.left(eq).toStdString()] = entry.mid(eq + 1).toStdString();
    }
    return out;
}

TEST_F(RealBackend, StartsGoesOnlineReleasesItsModelAndStopsWithinBounds) {
    SonvaleServerService& s = service(realOptions());
    configurePorts();
    EXPECT_FALSE(runTask(s.startServer()));
    const qint64 pid = s.processId();
    ASSERT_GT(pid, 0) << s.logs().join('\n').toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return s.status() == ServerStatus::Online; }, 30000))
        << s.lastError().toStdString() << "\n" << s.logs().join('\n').toStdString();

    const auto env = environmentOf(pid);
    EXPECT_EQ(env.at("LLM_BASE_URL"), "http://localhost:11434");
    EXPECT_EQ(env.at("KESTO_DESKTOP_PROCESS_ID"), std::to_string(::getpid()));
    EXPECT_EQ(env.at("WHISPER_SERVER_PORT"), std::to_string(s.internalPort()));
    EXPECT_EQ(env.at("WHISPER_MODEL"), "large-v3");

    // A second app on the same port finds this backend, whose voice routes
    // answer: it adopts it, starts nothing on the port, and leaves it
    // running when it goes.
    {
        SonvaleServerService other(shortOptions());
        runTask(other.init());
        runTask(other.startServer());
        EXPECT_TRUE(other.lastError().isEmpty()) << other.lastError().toStdString();
        EXPECT_TRUE(other.isReady());
        EXPECT_EQ(other.processId(), 0);
        EXPECT_TRUE(other.logs().join('\n').contains(QStringLiteral("Bereits laufendes Sonvale-Backend wird verwendet.")));
        QCoro::waitFor(other.shutdown());
    }
    EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), 0) << "the adopted backend keeps running";
    EXPECT_EQ(s.processId(), pid);

    // Another model file: the backend keeps running.
    const fs::path otherModel = backendDir_ / "models" / "ggml-small.bin";
    std::ofstream(otherModel) << "x";
    EXPECT_FALSE(runTask(s.stopForWhisperModel(QString::fromStdString(otherModel.string()))));
    EXPECT_EQ(s.processId(), pid);

    // The model in use, named through a link: the backend stops and the
    // internal port is free afterwards.
    const fs::path link = home() / "model-link.bin";
    fs::create_symlink(modelFile_, link);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(runTask(s.stopForWhisperModel(QString::fromStdString(link.string()))));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
    EXPECT_FALSE(s.isRunning());
    EXPECT_EQ(s.processId(), 0);
    EXPECT_FALSE(s.lastError().startsWith(QStringLiteral("Server gestoppt"))) << s.lastError().toStdString();
    EXPECT_TRUE(s.logs().join('\n').contains(QStringLiteral("Sende Stopp-Signal...")));
    EXPECT_TRUE(QTest::qWaitFor([&] { return ::kill(static_cast<pid_t>(pid), 0) != 0; }, 5000));
}

TEST_F(RealBackend, ABackendKilledFromOutsideIsReported) {
    configurePorts();
    SonvaleServerService& s = service();
    runTask(s.startServer());
    const qint64 pid = s.processId();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return s.isReady(); }, 30000)) << s.logs().join('\n').toStdString();
    // An error record the backend wrote earlier stays the error text; without one
    // the exit itself is reported.
    const QString before = s.lastError();
    ::kill(-static_cast<pid_t>(pid), SIGKILL);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !s.isRunning(); }, 10000));
    EXPECT_EQ(s.lastError(), before.isEmpty() ? QStringLiteral("Server gestoppt (Code -9)") : before);
    EXPECT_TRUE(s.logs().join('\n').contains(QStringLiteral("=== SERVER BEENDET (Code -9) ===")));
    EXPECT_EQ(s.status(), ServerStatus::Error);
}

// The model service deletes the file the running backend serves only after
// the backend let go of it.
class ServiceModelHost final : public WhisperModelHost {
public:
    explicit ServiceModelHost(SonvaleServerService& service) : service_(service) {}
    void addLog(const QString& text) override { service_.addLog(text); }
    QCoro::Task<> stopForWhisperModel(QString modelFile) override {
        QCoro::Task<> stopping = service_.stopForWhisperModel(std::move(modelFile));
        co_await stopping;
    }

private:
    SonvaleServerService& service_;
};

TEST_F(RealBackend, DeletingTheServedModelStopsTheBackendFirst) {
    configurePorts();
    SonvaleServerService& s = service();
    EXPECT_FALSE(runTask(s.startServer()));
    const qint64 pid = s.processId();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return s.status() == ServerStatus::Online; }, 30000)) << s.lastError().toStdString();

    WhisperModelServiceOptions options;
    options.host = std::make_shared<ServiceModelHost>(s);
    WhisperModelService models(options);
    WhisperConfig config = SettingsManager::instance().whisper();
    ASSERT_EQ(config.modelFile().toStdString(), modelFile_.string());
    EXPECT_FALSE(runTask(models.deleteModel(config)));
    EXPECT_FALSE(s.isRunning());
    EXPECT_EQ(s.processId(), 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return ::kill(static_cast<pid_t>(pid), 0) != 0; }, 5000));
    EXPECT_FALSE(fs::exists(modelFile_));
}

}  // namespace
}  // namespace orvane::app::backend::test
