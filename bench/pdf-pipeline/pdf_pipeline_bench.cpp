// The PDF pipeline's own share of a document's time. Per iteration, on the
// same one-page scan in the same run:
//  - bare_ocr: ocrmypdf itself with the pipeline's arguments;
//  - model: one naming chat against fake-llm, which answers at once;
//  - pipeline: the whole run of the document mode (OCR, blank pages, naming,
//    move, registry) from the input folder to the registered target.
// own_ms = pipeline - bare_ocr - model (goal: under 5 % of bare_ocr), shown
// with and without the fixed settle pause after registering (500 ms).
// Run: build/release/bin/bench/bench_pdf_pipeline --benchmark_out=<file>
//      --benchmark_out_format=console (the pipeline's log goes to standard output).
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include "core/files/processed_file_registry.h"
#include "core/settings/settings_manager.h"
#include "core/test_support/registry_test_support.h"
#include "orvane/testing/fake_llm.h"
#include "pdf_fixtures.h"
#include "pipelines/ollama_service.h"
#include "pipelines/pdf_pipeline.h"

using namespace orvane::app;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

double bareOcrSeconds(const QString& input, const QString& output) {
    QElapsedTimer clock;
    clock.start();
    QProcess ocr;
    ocr.start(QStringLiteral("ocrmypdf"), {QStringLiteral("--redo-ocr"), QStringLiteral("--rotate-pages"),
                                           QStringLiteral("-l"), QStringLiteral("deu"), input, output});
    ocr.waitForFinished(-1);
    return static_cast<double>(clock.nsecsElapsed()) / 1e9;
}

void runPipeline(benchmark::State& state, std::chrono::milliseconds settle) {
    QTemporaryDir dir;
    const fs::path root = dir.path().toStdString();
    const fs::path in = root / "Eingang", out = root / "Ziel";
    fs::create_directories(in);
    const fs::path scan = root / "vorlage.pdf";
    test::writeFixturePdf(scan, {test::FixturePage::scan({"Kardiologischer Befund", "Patient Max Mustermann",
                                                          "Belastungs EKG ohne Befund"})});
    auto answer = Json{{"json", {{"model", "m"}, {"message", {{"role", "assistant"}, {"content", "Befund Kardiologie"}}},
                                 {"done", true}}}};
    orvane::testing::FakeLlm llm(root / "fake-llm", Json{{"routes", {{"POST /api/chat", answer}}}});
    SettingsManager::instance().settings()["ollama_host"] = llm.url();
    const QString dbFile = QString::fromStdString((root / "registry.db").string());
    DatabaseManager registry([dbFile] { return dbFile; });
    PdfPipeline pipeline(&registry, nullptr, PdfPipelineTiming{settle, 0ms});
    const Json entry = {{"name", "Befunde"}, {"modus", "Dokuorganizer"}, {"pfad", in.string()}, {"ziel_pfad", out.string()}};
    const Json settings = {{"konfigurationen", Json::array({entry})}, {"ki_modell", "m"}};

    std::vector<double> bare, model, total;
    int round = 0;
    for (auto _ : state) {
        ++round;
        bare.push_back(bareOcrSeconds(QString::fromStdString(scan.string()),
                                      QString::fromStdString((root / "bare.pdf").string())));
        QElapsedTimer chatClock;
        chatClock.start();
        const auto named = testsupport::runTask(OllamaService::instance().chat(QStringLiteral("m"), QStringLiteral("s"),
                                                                                 QStringLiteral("u")));
        benchmark::DoNotOptimize(named);
        model.push_back(static_cast<double>(chatClock.nsecsElapsed()) / 1e9);

        // Each round's document differs by a page of its own, so the registry never knows it yet.
        const fs::path input = in / ("befund-" + std::to_string(round) + ".pdf");
        test::writeFixturePdf(input, {test::FixturePage::scan({"Kardiologischer Befund", "Patient Max Mustermann",
                                                               "Runde " + std::to_string(round)})});
        QElapsedTimer clock;
        clock.start();
        testsupport::runTask(pipeline.analyzeAndRename(QString::fromStdString(input.string()), entry, settings,
                                                       [] { return false; }));
        const double seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
        total.push_back(seconds);
        state.SetIterationTime(seconds);
        fs::remove_all(out);
    }
    const double own = median(total) - median(bare) - median(model);
    state.counters["bare_ocr_ms"] = median(bare) * 1000;
    state.counters["model_ms"] = median(model) * 1000;
    state.counters["pipeline_ms"] = median(total) * 1000;
    state.counters["own_ms"] = own * 1000;
    state.counters["own_pct_of_ocr"] = 100.0 * own / median(bare);
    state.counters["own_wo_pause_ms"] = (own - static_cast<double>(settle.count()) / 1000.0) * 1000;
    state.counters["own_wo_pause_pct"] = 100.0 * (own - static_cast<double>(settle.count()) / 1000.0) / median(bare);
}

void BM_DocumentThroughThePipeline(benchmark::State& state) { runPipeline(state, 500ms); }
BENCHMARK(BM_DocumentThroughThePipeline)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/config")).toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/data")).toUtf8());
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
