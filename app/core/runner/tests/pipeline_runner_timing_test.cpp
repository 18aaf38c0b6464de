// Runner behaviour that depends on periods and pauses: run with short
// injected periods and generous tolerances.
#include <thread>

#include "runner_fixture.h"

using namespace orvane::app;
using namespace orvane::app::test;

namespace {

TEST_F(PipelineRunnerTest, SlowlyCopiedFileIsDispatchedOnceWhenComplete) {
    RunnerTiming timing = fastTiming();
    timing.completion.pollInterval = 80ms;  // the size must stand still far longer than the writer pauses
    startRunner(settings(), timing);
    const fs::path file = in / "Befund.pdf";
    const std::string chunk(4096, 'p');
    constexpr int kChunks = 20;
    // Twenty chunks with 40 ms after each keep the file growing for about 800 ms, and every flush
    // leaves a shorter file on disk that could pass for a finished one.
    std::thread writer([&] {
        std::ofstream f(file, std::ios::binary);
        for (int i = 0; i < kChunks; ++i) {
            f << chunk << std::flush;
            std::this_thread::sleep_for(40ms);
        }
    });
    // The result isn't asserted here: a failed ASSERT would return while the thread is still
    // joinable, and its destructor would then end the whole process. The count is checked after
    // the join.
    spinUntil([&] { return calls() == 1; });
    writer.join();
    ASSERT_EQ(calls(), 1);
    EXPECT_EQ(handler->calls[0].size, kChunks * 4096) << "dispatched before the copy was complete";
    EXPECT_TRUE(logContains(QStringLiteral("[*] [Main] Neue Datei erkannt, reihe in Warteschlange ein: ") + q(file)));
    // Later events and scans find it registered.
    spinFor(600);
    EXPECT_EQ(calls(), 1);
    EXPECT_EQ(logCount(QStringLiteral("Neue Datei erkannt")), 1);
    EXPECT_TRUE(spinUntil([&] { return !claimed(file); }));
}


TEST_F(PipelineRunnerTest, FailedFilesAreRetriedWithAGrowingPause) {
    const struct {
        const char* what;
        Outcome outcome;
        const char* line;
    } cases[] = {
        {"pipeline throws", Outcome::Throw, "[FEHLER] Fehler bei verzögerter Verarbeitung: Testfehler"},
        {"file left behind", Outcome::Leave, "[INFO] Datei bleibt im Eingangsordner"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogConsole::instance().clear();
        handler->calls.clear();
        handler->outcome = c.outcome;
        writeText(in / "kaputt.pdf", "kaputt");
        startRunner(settings());
        ASSERT_TRUE(spinUntil([&] { return calls() == 3; }, 6000));
        const auto gap1 = handler->calls[1].at - handler->calls[0].at;
        const auto gap2 = handler->calls[2].at - handler->calls[1].at;
        // The pauses are 400 ms and then 800 ms, as set in fastTiming. The gaps run from call to
        // call and so also contain the wait for a scan and the completion check, hence strict
        // lower bounds and a loose upper one.
        EXPECT_GE(gap1, 400ms);
        EXPECT_GE(gap2, 800ms);  // doubled
        EXPECT_LT(gap1, 1500ms);
        EXPECT_TRUE(logContains(QString::fromUtf8(c.line)));
        // Changed content is tried again at once.
        ASSERT_TRUE(spinUntil([&] { return !runner->hasActiveTasks(); }));
        const auto before = calls();
        writeText(in / "kaputt.pdf", "neuer Inhalt");
        // After the third failure the pause stands at its 800 ms cap. The limit of 600 ms is
        // shorter, so the call is credited to the new content and not to a retry falling due.
        ASSERT_TRUE(spinUntil([&] { return calls() == before + 1; }, 600));
        dropRunner();
    }
}


TEST_F(PipelineRunnerTest, KeepAliveAndCleanUpRunOnTheirPeriods) {
    const fs::path gdt = home() / "GDT";
    fs::create_directories(gdt);
    writeText(out / "alt.json", "{}");
    // 200 days old, against the limit of 100 that loesche_nach_tagen sets below.
    fs::last_write_time(out / "alt.json", fs::file_time_type::clock::now() - std::chrono::hours(24 * 200));
    RunnerTiming timing = fastTiming();
    timing.cleanupInterval = 600ms;
    startRunner(settings(kMode, {{"gdt_ziel_pfad", gdt.string()}, {"loesche_nach_tagen", 100}}), timing);

    for (const fs::path& folder : {in, out, gdt}) {
        // Created, then written: read once the runner's write has landed.
        ASSERT_TRUE(spinUntil([&] { return fs::exists(folder / ".kesto_keepalive") && fs::file_size(folder / ".kesto_keepalive") > 0; }))
            << folder;
        EXPECT_EQ(readText(folder / ".kesto_keepalive"), "keepalive");
    }
    ASSERT_TRUE(spinUntil([&] { return !fs::exists(out / "alt.json"); }));

    const auto stale = fs::file_time_type::clock::now() - std::chrono::hours(1);
    // Set back a full hour, so that a touch shows as a later time even where file timestamps are
    // coarse.
    fs::last_write_time(in / ".kesto_keepalive", stale);
    EXPECT_TRUE(spinUntil([&] { return fs::last_write_time(in / ".kesto_keepalive") > stale; }, 3000));

    writeText(out / "spaeter.mp3", "a");
    // One day past the limit of 100, and written only after alt.json has gone, so the clean-up has
    // to repeat on its 600 ms interval to remove it.
    fs::last_write_time(out / "spaeter.mp3", fs::file_time_type::clock::now() - std::chrono::hours(24 * 101));
    EXPECT_TRUE(spinUntil([&] { return !fs::exists(out / "spaeter.mp3"); }, 3000));
    EXPECT_TRUE(fs::exists(in / ".kesto_keepalive"));
    // The keep-alive file lies in the watched input folder all this time and must not reach the
    // handler as a document.
    EXPECT_EQ(calls(), 0);

    removeFolderTree(gdt);
    EXPECT_TRUE(spinUntil([] {
        return logContains(QStringLiteral("[Main] [WARNUNG] KeepAlive: Ordner nicht gefunden oder kein Zugriff. Pfad: "));
    }));
}


}  // namespace
