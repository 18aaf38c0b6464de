// One poll tick of the voice-bot client (GET /status, POST
// /tts/previews/status, GET /logs) against a backend holding a voice library
// of 27 previews and a log of 500 lines:
//  - PollTick: the tick's wall time and the CPU time it costs the UI thread
//    (the thread that runs the client; Qt's HTTP work runs on its own thread);
//  - CurlThreeRequests: the same three requests by one curl run, for
//    comparison in the same run.
// The backend is fake-voicebot (the backend's own voice-bot handlers are not
// built yet): ORVANE_BIN_DIR=<build>/bin <build>/bin/bench/bench_voicebot_poll
// Goals: ui_ms under 4, wall within 1.5 times curl's.
#include <benchmark/benchmark.h>

#include <QApplication>

#include <QCoro/QCoroTask>

#include <orvane/testing/child_process.h>
#include <orvane/testing/isolated_home.h>
#include <orvane/testing/loopback_server.h>

#include <chrono>
#include <ctime>
#include <filesystem>

#include <unistd.h>
#include <memory>

#include "backend/secret_store.h"
#include "backend/sonvale_server_service.h"
#include "backend/voice_bot_config_manager.h"
#include "backend/voice_bot_http.h"
#include "backend/voice_bot_service.h"

using namespace orvane::app::backend;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

namespace {

class NoKeychain final : public SecretStore {
public:
    QCoro::Task<std::optional<QString>> read(QString) override { co_return std::nullopt; }
    QCoro::Task<> write(QString, QString) override { co_return; }
};

double threadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

struct Rig {
    orvane::testing::TempDir dir{"voicebot-poll-"};
    int port = orvane::testing::free_loopback_port();
    orvane::testing::LoopbackServer fake{
        {orvane::testing::built_program("fake-voicebot").string(), "--port", std::to_string(port), "--library-ms", "0"},
        static_cast<std::uint16_t>(port), dir / "fake.log"};
    SonvaleServerService backend;
    std::shared_ptr<VoiceBotConfigManager> configs = std::make_shared<VoiceBotConfigManager>(std::make_shared<NoKeychain>());
    std::unique_ptr<VoiceBotService> bot;
    std::string previewBody;

    Rig() {
        QCoro::waitFor(backend.saveConfig({{"port", port}}));
        // Three models of nine voices each: 27 previews; 500 log lines.
        for (const char* model : {"bench/a", "bench/b", "bench/c"}) {
            send("POST", "/api/voicebot/tts/library", Json{{"ttsModel", model}});
        }
        Json lines = Json::array();
        for (int i = 0; i < 500; ++i) {
            lines.push_back("[2026-12-31 08:00:00] [Bot] Zeile " + std::to_string(i) + ": Anruf angenommen, höre zu …");
        }
        send("POST", "/_fake/logs", Json{{"logs", lines}});
        bot = std::make_unique<VoiceBotService>(&backend, configs);
        QCoro::waitFor([](VoiceBotService& b, VoiceBotConfig c) -> QCoro::Task<> {
            QCoro::Task<QStringList> t = b.selectTtsPreviews(std::move(c));
            co_await t;
        }(*bot, configs->config));
        // The selection started the 500-ms timer; its ticks would make the
        // measured ones skip. Stopping ends the timer; pollOnce() still runs.
        QCoro::waitFor(bot->stopBot());
        previewBody = configs->config.toJson().dump();
    }
    ~Rig() { QCoro::waitFor(bot->shutdown()); }
    void send(const QByteArray& method, const QString& path, Json body) {
        QCoro::waitFor([](QByteArray m, QUrl u, Json b) -> QCoro::Task<> {
            QCoro::Task<HttpAnswer> t = httpExchange(m, u, std::move(b), std::chrono::seconds(5));
            co_await t;
        }(method, QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path)), std::move(body)));
    }
};

std::unique_ptr<Rig> g_rig;

Rig& rig() {
    if (!g_rig) g_rig = std::make_unique<Rig>();
    return *g_rig;
}

void PollTick(benchmark::State& state) {
    Rig& r = rig();
    double ui = 0;
    double wall = 0;
    for (auto _ : state) {
        const double cpu0 = threadCpuMs();
        const auto t0 = Clock::now();
        if (r.bot->pollInProgress()) state.SkipWithError("a timer tick is running");
        QCoro::waitFor(r.bot->pollOnce());
        wall += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        ui += threadCpuMs() - cpu0;
    }
    if (r.bot->previewCount() != 27 || r.bot->logs().size() != 500 || r.bot->previews().size() != 9) {
        state.SkipWithError("the tick did not read the library, the previews and the log");
    }
    state.counters["ui_ms"] = ui / static_cast<double>(state.iterations());
    state.counters["wall_ms"] = wall / static_cast<double>(state.iterations());
}

void CurlThreeRequests(benchmark::State& state) {
    Rig& r = rig();
    const std::string base = "http://127.0.0.1:" + std::to_string(r.port) + "/api/voicebot";
    const std::vector<std::string> argv{"curl", "-s", "--noproxy", "*", "-o", "/dev/null", base + "/status", "--next",
                                        "-s", "--noproxy", "*", "-o", "/dev/null", "-H",
                                        "Content-Type: application/json", "--data-binary", r.previewBody,
                                        base + "/tts/previews/status", "--next", "-s", "--noproxy", "*", "-o",
                                        "/dev/null", base + "/logs"};
    double wall = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const auto result = orvane::testing::run_program(argv, std::chrono::seconds(10));
        wall += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (result.status != 0) state.SkipWithError("curl failed");
    }
    state.counters["wall_ms"] = wall / static_cast<double>(state.iterations());
}

}  // namespace

BENCHMARK(PollTick)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(CurlThreeRequests)->Unit(benchmark::kMillisecond)->MinTime(2.0);

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("voicebot-poll-home-" + std::to_string(::getpid()));
    orvane::testing::isolate_home_under(root);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_rig.reset();
    std::filesystem::remove_all(root);
    return 0;
}
