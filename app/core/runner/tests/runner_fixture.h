/*
 * Wires a PipelineRunner to a registry, a dispatcher and a handler that notes its calls, so a test
 * can write a file into `in` and check what arrived. SetUp prepares everything but the runner;
 * startRunner builds and starts one, while makeRunner leaves the start to the test. The runner
 * gets raw pointers to the fixture's registry and dispatcher and has to go before them, which
 * dropRunner sees to.
 */
#pragma once
// The runner's test fixture: a practice folder tree in a fresh HOME, a
// registry file of its own, and a recording handler for the document mode.
#include <gtest/gtest.h>

#include "core/runner/pipeline_runner.h"
#include "core/shell/log_console.h"
#include "core/test_support/registry_test_support.h"
#include "core/test_support/runner_test_support.h"
#include "core/test_support/test_support.h"
#include "orvane/testing/isolated_home.h"

namespace orvane::app::test {

using namespace std::chrono_literals;
using orvane::app::testsupport::runTask;
using Outcome = RecordingHandler::Outcome;

inline const QString kMode = QStringLiteral("Dokuorganizer");

class PipelineRunnerTest : public orvane::testing::IsolatedHomeTest {
protected:
    void SetUp() override {
        IsolatedHomeTest::SetUp();
        LogConsole::instance().clear();
        in = home() / "Praxis" / "Eingang";
        out = home() / "Praxis" / "Ziel";
        fs::create_directories(in);
        fs::create_directories(out);
        const QString dbFile = q(home() / "registry.db");
        registry = std::make_unique<DatabaseManager>([dbFile] { return dbFile; });
        handler = std::make_shared<RecordingHandler>(registry.get());
        dispatcher.registerHandler(kMode, handler);
    }

    void TearDown() override {
        // The order matters: the runner still uses the registry while it stops, and the registry's
        // file lies in the home that the base class tears down last.
        dropRunner();
        registry.reset();
        IsolatedHomeTest::TearDown();
    }

    static RunnerTiming fastTiming() {
        RunnerTiming t;
        t.monitorPeriod = 100ms;
        t.keepAliveInterval = 300ms;
        t.workerPause = 0ms;
        t.retryFirstPause = 400ms;
        // Doubling the first pause of 400 ms reaches this cap at once, so from the second retry on
        // the pause stays at 800 ms.
        t.retryMaxPause = 800ms;
        t.completion.pollInterval = 30ms;
        t.completion.limit = 10s;
        return t;
    }

    Json settings(const QString& mode = kMode, Json extra = Json::object()) const {
        Json s = {{"konfigurationen",
                   Json::array({{{"name", "Befunde"}, {"modus", mode.toStdString()}, {"pfad", in.string()},
                                 {"ziel_pfad", out.string()}}})}};
        // Extra keys land at the top level beside konfigurationen; one of that name would replace
        // the pipeline list.
        for (auto& [k, v] : extra.items()) s[k] = v;
        return s;
    }

    void makeRunner(RunnerTiming timing = fastTiming()) {
        RunnerDependencies deps;
        deps.registry = registry.get();
        deps.dispatcher = &dispatcher;
        deps.dbPath = [] { return QStringLiteral("registry.db"); };
        // Copied at this point, so a test has to set listFolder before it builds the runner.
        deps.listFolder = listFolder;
        deps.timing = std::move(timing);
        runner = std::make_unique<PipelineRunner>(std::move(deps));
    }

    void startRunner(Json s, RunnerTiming timing = fastTiming()) {
        makeRunner(std::move(timing));
        runTask(runner->start(std::move(s)));
        // A failure here returns from this helper only; the calling test runs on.
        ASSERT_TRUE(runner->isRunning());
    }

    // Stops the runner, waits for its tasks and lets it go.
    void dropRunner() {
        if (!runner) return;
        runTask(runner->stop());
        runner.reset();
    }

    int calls() const { return static_cast<int>(handler->calls.size()); }
    bool claimed(const fs::path& p) const { return activeProcessingPaths().contains(ProcessingPaths::keyFor(q(p))); }

    fs::path in, out;
    std::unique_ptr<DatabaseManager> registry;
    PipelineDispatcher dispatcher;
    std::shared_ptr<RecordingHandler> handler;
    // Stands in for the folder listing of the scan when set.
    std::function<std::vector<QString>(const QString&, bool)> listFolder;
    // Declared last and so destroyed first, ahead of the registry and dispatcher it points to.
    std::unique_ptr<PipelineRunner> runner;
};

}  // namespace orvane::app::test
