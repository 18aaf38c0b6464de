// How fast the pipeline runner hands files to their pipeline:
//  - CompletionToDispatch: from the moment a file is closed complete in a
//    watched folder until the pipeline receives it, with the real
//    stability wait (seven equal size readings 500 ms apart) and with a short
//    one that leaves mostly the watcher's and the queue's own latency;
//  - DispatchRate: 10,000 small files lying in the input folder at start (the
//    scan) or arriving while running (the watcher), with the worker rest
//    after each task set to zero so that the runner's own cost is measured.
// Everything runs in a temporary folder with its own registry file. The
// runner echoes its log on standard output, so read the figures from
// --benchmark_out=<file> --benchmark_out_format=console.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <fstream>
#include <memory>

#include "core/files/processed_file_registry.h"
#include "core/runner/pipeline_dispatcher.h"
#include "core/runner/pipeline_runner.h"
#include "core/shell/log_console.h"

using namespace orvane::app;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

namespace {

const QString kMode = QStringLiteral("Dokuorganizer");

// Takes each file out of the input folder, as a finished pipeline does.
class RemovingHandler : public PipelineHandler {
public:
    QCoro::Task<> process(QString file, Json, Json, StopQuery, std::optional<int>) override {
        lastDispatch = Clock::now();
        ++count;
        QFile::remove(file);
        co_return;
    }
    Clock::time_point lastDispatch;
    long count = 0;
};

bool spinUntil(const std::function<bool()>& done, int ms) {
    QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

void writeFile(const QString& path, const std::string& content) {
    std::ofstream(path.toStdString(), std::ios::binary) << content;
}

struct Setup {
    QTemporaryDir dir;
    QString input;
    std::unique_ptr<DatabaseManager> registry;
    PipelineDispatcher dispatcher;
    std::shared_ptr<RemovingHandler> handler = std::make_shared<RemovingHandler>();
    std::unique_ptr<PipelineRunner> runner;

    Setup() {
        input = dir.filePath(QStringLiteral("Eingang"));
        QDir().mkpath(input);
        const QString db = dir.filePath(QStringLiteral("registry.db"));
        registry = std::make_unique<DatabaseManager>([db] { return db; });
        dispatcher.registerHandler(kMode, handler);
    }

    void start(RunnerTiming timing, int workers) {
        RunnerDependencies deps;
        deps.registry = registry.get();
        deps.dispatcher = &dispatcher;
        deps.dbPath = [] { return QStringLiteral("registry.db"); };
        deps.timing = std::move(timing);
        runner = std::make_unique<PipelineRunner>(std::move(deps));
        const Json settings = {{"max_parallel_workers", workers},
                               {"konfigurationen", Json::array({{{"name", "Bench"},
                                                                 {"modus", kMode.toStdString()},
                                                                 {"pfad", input.toStdString()}}})}};
        bool started = false;
        auto task = startTask(settings, &started);
        spinUntil([&] { return started; }, 10000);
    }

    QCoro::Task<> startTask(Json settings, bool* started) {
        auto starting = runner->start(std::move(settings));
        co_await starting;
        *started = true;
    }

    // The runner's tasks refer to it: they end before it goes.
    ~Setup() { stopRunner(); }

    void stopRunner() {
        if (!runner) return;
        bool stopped = false;
        auto task = stopTask(&stopped);
        spinUntil([&] { return stopped; }, 60000);
        runner.reset();
    }

    QCoro::Task<> stopTask(bool* stopped) {
        auto stopping = runner->stop();
        co_await stopping;
        *stopped = true;
    }
};

// range(0): 1 = the real stability wait, 0 = a 10 ms poll.
void CompletionToDispatch(benchmark::State& state) {
    Setup setup;
    RunnerTiming timing;  // 5 s monitor: only the watcher can be this fast
    timing.workerPause = 0ms;
    if (state.range(0) == 0) timing.completion.pollInterval = 10ms;
    setup.start(timing, 2);
    int n = 0;
    for (auto _ : state) {
        const QString file = setup.input + QStringLiteral("/befund-%1.pdf").arg(n++);
        const long before = setup.handler->count;
        writeFile(file, "%PDF-1.4 kleiner Befund");
        const auto completed = Clock::now();
        if (!spinUntil([&] { return setup.handler->count > before; }, 20000)) {
            state.SkipWithError("file was not dispatched");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(setup.handler->lastDispatch - completed).count());
    }
}
BENCHMARK(CompletionToDispatch)->Arg(1)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(CompletionToDispatch)->Arg(0)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

// range(0): files; range(1): 1 = lying there at start (scan), 0 = arriving while running (watcher).
void DispatchRate(benchmark::State& state) {
    const int files = static_cast<int>(state.range(0));
    const bool byScan = state.range(1) == 1;
    for (auto _ : state) {
        state.PauseTiming();
        Setup setup;
        RunnerTiming timing;
        timing.workerPause = 0ms;
        timing.completion.pollInterval = 1ms;
        if (byScan) {
            for (int i = 0; i < files; ++i) writeFile(setup.input + QStringLiteral("/d%1.pdf").arg(i), "x");
        }
        state.ResumeTiming();
        const auto begin = Clock::now();
        setup.start(timing, 8);
        if (!byScan) {
            for (int i = 0; i < files; ++i) writeFile(setup.input + QStringLiteral("/d%1.pdf").arg(i), "x");
        }
        if (!spinUntil([&] { return setup.handler->count >= files; }, 600000)) {
            state.SkipWithError("not every file was dispatched");
            break;
        }
        const double seconds = std::chrono::duration<double>(setup.handler->lastDispatch - begin).count();
        state.counters["files_per_s"] = files / seconds;
        state.PauseTiming();
        setup.stopRunner();
        state.ResumeTiming();
    }
}
BENCHMARK(DispatchRate)->Args({10000, 1})->Args({10000, 0})->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
