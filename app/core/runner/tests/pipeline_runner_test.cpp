#include "core/runner/pipeline_runner.h"

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <QCoro/QCoroTask>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <set>
#include <cstring>

#include "core/runtime/executors.h"
#include "orvane/common/sqlite.h"
#include "runner_fixture.h"

using namespace orvane::app;
using namespace orvane::app::test;

namespace {

// ----- intake -----------------------------------------------------------------

TEST_F(PipelineRunnerTest, FilesInSubFoldersArriveThroughTheWatcher) {
    startRunner(settings());
    writeText(in / "2024" / "Maerz" / "Brief.pdf", "brief");
    ASSERT_TRUE(spinUntil([&] { return calls() == 1; }));
    EXPECT_EQ(handler->calls[0].path, q(in / "2024" / "Maerz" / "Brief.pdf"));
}

TEST_F(PipelineRunnerTest, KnownSideAndForeignFilesAreNotProcessed) {
    writeText(in / "alt.pdf", "schon verarbeitet");
    runTask(registry->initDatabase());
    runTask(registry->registriereInDatenbank(q(in / "alt.pdf")));
    for (const char* name : {".versteckt.pdf", "~lock.pdf", "Thumbs.db", "desktop.ini", "a.pdf.json", "a.meta",
                             "notiz.txt"}) {
        writeText(in / name, "x");
    }
    startRunner(settings());
    // Same content under a new name: the registry knows it by its hash.
    writeText(in / "kopie.pdf", "schon verarbeitet");
    writeText(in / "brief.docx", "docx");
    ASSERT_TRUE(spinUntil([] { return logContains(QStringLiteral("[Worker-0 | brief.docx] [INFO] Dateiformat passt nicht zum Modus 'Dokuorganizer', überspringe.")); }));
    spinFor(400);
    EXPECT_EQ(calls(), 0);
    EXPECT_EQ(logCount(QStringLiteral("Neue Datei erkannt")), 1);  // brief.docx only, through its watcher event
    EXPECT_EQ(readText(in / "brief.docx"), "docx");
}

TEST_F(PipelineRunnerTest, IdenticalContentInTwoWorkersIsProcessedOnce) {
    handler->holdCalls = true;
    writeText(in / "scan1.pdf", "gleicher Inhalt");
    writeText(in / "scan2.pdf", "gleicher Inhalt");
    startRunner(settings());
    ASSERT_TRUE(spinUntil([] {
        return logContains(QStringLiteral("[INFO] Datei mit identischem Inhalt wird bereits von einem anderen Worker bearbeitet. Dopplung blockiert!"));
    }));
    // The first worker may still be between its hash claim and the handler.
    ASSERT_TRUE(spinUntil([&] { return calls() == 1; }));
    handler->finishAllowed = 1;
    // Once the first copy is registered, the second is known by its content.
    ASSERT_TRUE(spinUntil([&] { return !runner->hasActiveTasks(); }));
    spinFor(300);
    EXPECT_EQ(calls(), 1);
}

TEST_F(PipelineRunnerTest, SplitModeTakesKnownContentButNotARegisteredFileAtItsPath) {
    dispatcher.registerHandler(QStringLiteral("ki_pdf_trennen"), handler);
    handler->outcome = Outcome::Leave;
    runTask(registry->initDatabase());
    // The same batch registered under another name: a user drops it again.
    writeText(in / "frueher.pdf", "stapel");
    runTask(registry->registriereInDatenbank(q(in / "frueher.pdf")));
    fs::remove(in / "frueher.pdf");
    writeText(in / "stapel.pdf", "stapel");
    // A file lying where it was registered with this very content: an output of the split.
    writeText(in / "teil.pdf", "teil");
    runTask(registry->registriereInDatenbank(q(in / "teil.pdf")));
    startRunner(settings(QStringLiteral("ki_pdf_trennen")));
    ASSERT_TRUE(spinUntil([&] { return calls() >= 1; }));
    EXPECT_EQ(handler->calls[0].mode, QStringLiteral("ki_pdf_trennen"));
    EXPECT_EQ(handler->calls[0].path, q(in / "stapel.pdf"));
    spinFor(400);
    for (const auto& call : handler->calls) EXPECT_NE(call.path, q(in / "teil.pdf"));
}

// ----- worker pool --------------------------------------------------------------

TEST_F(PipelineRunnerTest, WithTwoWorkersTheThirdTaskWaits) {
    handler->holdCalls = true;
    for (const char* name : {"a.pdf", "b.pdf", "c.pdf"}) writeText(in / name, name);
    startRunner(settings(kMode, {{"max_parallel_workers", "2"}}));
    ASSERT_TRUE(spinUntil([&] { return handler->running == 2; }));
    spinFor(300);
    EXPECT_EQ(calls(), 2);
    EXPECT_TRUE(runner->hasActiveTasks());
    // Which worker takes which of the first two files is the workers' race;
    // what counts is one file each and the third waiting.
    const auto started = [](const char* file) {
        return logContains(QStringLiteral("| %1] [WORKER START]").arg(QLatin1String(file)));
    };
    EXPECT_TRUE(logContains(QStringLiteral("[Worker-0 | ")) && logContains(QStringLiteral("[Worker-1 | ")));
    EXPECT_EQ(int(started("a.pdf")) + int(started("b.pdf")) + int(started("c.pdf")), 2);

    handler->finishAllowed = 1;  // one task ends: its worker takes the waiting one
    ASSERT_TRUE(spinUntil([&] { return calls() == 3; }));
    EXPECT_TRUE(started("a.pdf") && started("b.pdf") && started("c.pdf"));
    handler->finishAllowed = 3;
    ASSERT_TRUE(spinUntil([&] { return !runner->hasActiveTasks(); }));
}

TEST_F(PipelineRunnerTest, WorkerCountFromTheSettings) {
    const struct {
        Json value;
        int workers;
    } cases[] = {
        {nullptr, 2}, {"abc", 2}, {"3", 3}, {4, 4}, {" 5 ", 5}, {"0", 1}, {"-2", 1}, {1.5, 2}, {"1_0", 10},
        {"99999999999", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        Json extra = Json::object();
        if (!c.value.is_null()) extra["max_parallel_workers"] = c.value;
        startRunner(settings(kMode, extra));
        EXPECT_EQ(runner->workerCount(), c.workers);
        EXPECT_TRUE(logContains(QStringLiteral("[Main] [DEBUG] Starte parallele Task-Queue mit %1 Workern...").arg(c.workers)));
        dropRunner();
    }
}

TEST_F(PipelineRunnerTest, StopReleasesTheClaimsOfWaitingTasksAndAwaitsTheRunningOne) {
    handler->holdCalls = true;
    handler->honourStop = false;  // the running file takes its time to wind down
    handler->outcome = Outcome::Leave;
    for (const char* name : {"a.pdf", "b.pdf", "c.pdf"}) writeText(in / name, name);
    startRunner(settings(kMode, {{"max_parallel_workers", 1}}));
    ASSERT_TRUE(spinUntil([&] { return handler->running == 1 && logCount(QStringLiteral("Neue Datei erkannt")) == 3; }));
    // A waiting file in a sub-folder: the scan never lists it, so only the
    // runner's own memory brings it back after the restart.
    const fs::path deep = in / "2024" / "d.pdf";
    writeText(deep, "d");
    ASSERT_TRUE(spinUntil([&] { return logCount(QStringLiteral("Neue Datei erkannt")) == 4; }));
    bool stopped = false;
    auto stopping = [](PipelineRunner* r, bool* done) -> QCoro::Task<> {
        QCoro::Task<> task = r->stop();
        co_await task;
        *done = true;
    }(runner.get(), &stopped);
    EXPECT_FALSE(runner->isRunning());
    EXPECT_FALSE(runner->hasActiveTasks());
    EXPECT_FALSE(claimed(in / "b.pdf"));
    EXPECT_FALSE(claimed(in / "c.pdf"));
    EXPECT_FALSE(claimed(deep));
    // The stop waits for the task in flight ...
    spinFor(300);
    EXPECT_FALSE(stopped);
    EXPECT_TRUE(claimed(in / "a.pdf"));
    EXPECT_GT(runner->activeTasks(), 0);
    // ... and ends with it; its claim goes too.
    handler->finishAllowed = 1;
    ASSERT_TRUE(spinUntil([&] { return stopped; }));
    EXPECT_EQ(runner->activeTasks(), 0);
    EXPECT_FALSE(claimed(in / "a.pdf"));
    EXPECT_EQ(calls(), 1);
    EXPECT_TRUE(logContains(QStringLiteral("--- Pipeline gestoppt ---")));

    // A restart finds all four again (a.pdf was left unprocessed by the stop,
    // so it is not deferred), the sub-folder's file without a watcher event.
    handler->holdCalls = false;
    runTask(runner->start(settings(kMode, {{"max_parallel_workers", 1}})));
    ASSERT_TRUE(spinUntil([&] { return calls() == 5; }));
    std::set<QString> after;
    for (int i = 1; i < calls(); ++i) after.insert(handler->calls[static_cast<std::size_t>(i)].path);
    EXPECT_EQ(after, (std::set<QString>{q(in / "a.pdf"), q(in / "b.pdf"), q(in / "c.pdf"), q(deep)}));
}

// ----- failures -----------------------------------------------------------------

TEST_F(PipelineRunnerTest, FilesOfAModeWithoutPipelineAreLeftAloneSilently) {
    const struct {
        const char* mode;
        const char* name;
    } cases[] = {{"Archiv", "brief.pdf"}, {"Callisk", "Aufnahme.mp3"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        LogConsole::instance().clear();
        const fs::path lying = in / c.name;
        const fs::path dropped = in / (std::string("neu_") + c.name);
        writeText(lying, "inhalt");
        startRunner(settings(QString::fromUtf8(c.mode)));
        writeText(dropped, "neu");
        spinFor(600);  // several scans, and the watcher's events for the new file
        for (const QString& line : LogConsole::instance().lines()) {
            EXPECT_FALSE(line.contains(QString::fromUtf8(c.name))) << line.toStdString();
        }
        EXPECT_EQ(runner->pendingRetries(), 0u);
        EXPECT_FALSE(claimed(lying) || claimed(dropped));
        EXPECT_EQ(readText(lying), "inhalt");
        EXPECT_FALSE(runTask(registry->istInDatenbank(q(lying))));
        dropRunner();
        fs::remove(lying);
        fs::remove(dropped);
    }
    EXPECT_EQ(calls(), 0);
}

// ----- inventory scan -------------------------------------------------------------

TEST_F(PipelineRunnerTest, ScanTakesTheInputFolderOwnFilesOnly) {
    writeText(in / "2024" / "alt.pdf", "alt");
    writeText(in / "#recycle" / "geloescht.pdf", "weg");
    writeText(in / ".snapshot" / "stand.pdf", "stand");
    writeText(in / "oben.pdf", "oben");
    startRunner(settings());
    ASSERT_TRUE(spinUntil([&] { return calls() == 1; }));
    spinFor(500);  // several scans
    EXPECT_EQ(calls(), 1);
    EXPECT_EQ(handler->calls[0].path, q(in / "oben.pdf"));
    EXPECT_EQ(logCount(QStringLiteral("Neue Datei erkannt")), 1);
}

TEST_F(PipelineRunnerTest, StalledListingIsReportedOnceAndNotStartedAgainWhileItHangs) {
    const auto previousLimit = practiceFolders().callLimit();
    practiceFolders().setCallLimit(300ms);
    struct Gate {
        std::mutex mutex;
        std::condition_variable cv;
        bool open = false;
        std::atomic<int> listings{0};
    } gate;
    const QString file = q(in / "oben.pdf");
    writeText(in / "oben.pdf", "oben");
    listFolder = [&gate, file](const QString&, bool) {
        ++gate.listings;
        std::unique_lock lock(gate.mutex);
        gate.cv.wait(lock, [&gate] { return gate.open; });
        return std::vector<QString>{file};
    };
    startRunner(settings());
    const QString line = QStringLiteral("[Main] [WARNUNG] Bestandsprüfung für ") + q(in) +
                         QStringLiteral(" abgebrochen: Der Ordner hat nicht innerhalb von 0.3 s geantwortet.");
    ASSERT_TRUE(spinUntil([&] { return logContains(line); }));
    spinFor(800);  // several monitor ticks while the listing still hangs
    EXPECT_EQ(gate.listings.load(), 1);
    EXPECT_EQ(logCount(line), 1);
    EXPECT_EQ(calls(), 0);
    {
        std::lock_guard lock(gate.mutex);
        gate.open = true;
    }
    gate.cv.notify_all();
    // Once the hung listing came back the next scan lists again (it is gone by then: the gate outlives it).
    ASSERT_TRUE(spinUntil([&] { return calls() == 1 && gate.listings.load() >= 2; }));
    dropRunner();
    practiceFolders().setCallLimit(previousLimit);
}

TEST_F(PipelineRunnerTest, FilesInSubFoldersAreRetriedAfterTheirPauseAlsoAfterARestart) {
    handler->outcome = Outcome::Leave;
    startRunner(settings());
    const fs::path file = in / "sub" / "tief.pdf";
    writeText(file, "befund");  // comes in by its watcher event
    ASSERT_TRUE(spinUntil([&] { return calls() == 1; }));
    ASSERT_TRUE(spinUntil([&] { return runner->pendingRetries() == 1; }));
    // Due again after the pause: taken from the runner's own list of retries.
    ASSERT_TRUE(spinUntil([&] { return calls() == 2; }, 5000));
    EXPECT_EQ(handler->calls[1].path, q(file));

    // After a stop and a start the runner still knows the file (no watcher event for a file that already exists).
    runTask(runner->stop());
    runTask(runner->start(settings()));
    ASSERT_TRUE(spinUntil([&] { return calls() == 3; }, 5000));
    ASSERT_TRUE(spinUntil([&] { return !claimed(file); }));

    // A file that leaves takes its retry with it.
    fs::remove(file);
    ASSERT_TRUE(spinUntil([&] { return runner->pendingRetries() == 0; }));
}

TEST_F(PipelineRunnerTest, AFileOfAnInnerPipelineIsTakenAndRetriedByItsOwnPipeline) {
    const QString innerMode = QStringLiteral("ki_dateiname");
    dispatcher.registerHandler(innerMode, handler);
    handler->outcome = Outcome::Leave;
    // The outer pipeline comes first: its watcher sees the inner folder's
    // files and its scan looks for due retries below it.
    const fs::path inner = in / "Fax";
    fs::create_directories(inner);
    Json both = settings();
    both["konfigurationen"].push_back(
        {{"name", "Fax"}, {"modus", innerMode.toStdString()}, {"pfad", inner.string()}, {"ziel_pfad", out.string()}});
    startRunner(both);
    const fs::path file = inner / "2024" / "fax.pdf";
    writeText(file, "fax");
    ASSERT_TRUE(spinUntil([&] { return calls() == 3; }, 10000));
    // After a stop and a start the remembered retry still goes to the inner pipeline.
    runTask(runner->stop());
    runTask(runner->start(both));
    ASSERT_TRUE(spinUntil([&] { return calls() == 4; }, 10000));
    for (const auto& call : handler->calls) {
        EXPECT_EQ(call.path, q(file));
        EXPECT_EQ(call.mode, innerMode);
    }
}

TEST_F(PipelineRunnerTest, RetryOfAFileThatLeftUnseenIsDroppedByTheScan) {
    handler->outcome = Outcome::Leave;
    startRunner(settings());
    const fs::path file = in / "a" / "b" / "weg.pdf";
    writeText(file, "befund");
    ASSERT_TRUE(spinUntil([&] { return runner->pendingRetries() == 1 && !claimed(file); }));
    runTask(runner->stop());  // no watcher sees it go
    fs::remove(file);
    runTask(runner->start(settings()));
    ASSERT_TRUE(spinUntil([&] { return runner->pendingRetries() == 0; }));
    EXPECT_EQ(calls(), 1);
}

TEST_F(PipelineRunnerTest, RetriesOfAFolderNoLongerConfiguredAreDropped) {
    handler->outcome = Outcome::Leave;
    startRunner(settings());
    writeText(in / "sub" / "bleibt.pdf", "befund");
    ASSERT_TRUE(spinUntil([&] { return runner->pendingRetries() == 1; }));
    const fs::path other = home() / "Praxis" / "Anderer";
    fs::create_directories(other);
    Json moved = settings();
    moved["konfigurationen"][0]["pfad"] = other.string();
    runner->reloadSettings(moved);
    ASSERT_TRUE(spinUntil([&] { return runner->pendingRetries() == 0; }));
    EXPECT_TRUE(fs::exists(in / "sub" / "bleibt.pdf"));
}

TEST_F(PipelineRunnerTest, KeepAliveTouchesItsOwnFileAndNeverFollowsALink) {
    const fs::path outside = home() / "draussen";
    fs::create_directories(outside);
    fs::create_symlink(outside / "ziel.txt", in / ".kesto_keepalive");  // dangling
    writeText(out / ".kesto_keepalive", "alt");
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(48);
    fs::last_write_time(out / ".kesto_keepalive", old);
    const fs::path gdt = home() / "GDT";
    fs::create_directories(gdt);

    startRunner(settings(kMode, {{"gdt_ziel_pfad", gdt.string()}}));
    const QString refused = QStringLiteral("[Main] [WARNUNG] KeepAlive fehlgeschlagen. Pfad: \"") + q(in) +
                            QStringLiteral("\". ");
    ASSERT_TRUE(spinUntil([&] { return logContains(refused); }));
    ASSERT_TRUE(spinUntil([&] { return fs::exists(gdt / ".kesto_keepalive"); }));

    EXPECT_FALSE(fs::exists(outside / "ziel.txt"));  // nothing written outside the share
    EXPECT_TRUE(fs::is_symlink(in / ".kesto_keepalive"));
    EXPECT_GT(fs::last_write_time(out / ".kesto_keepalive"), old);  // touched in place
    EXPECT_EQ(readText(out / ".kesto_keepalive"), "alt");
    ASSERT_TRUE(spinUntil([&] { return readText(gdt / ".kesto_keepalive") == "keepalive"; }));  // created
}

// ----- monitor ------------------------------------------------------------------

TEST_F(PipelineRunnerTest, RemovedFolderIsReportedAndWatchedAgainWhenBack) {
    startRunner(settings());
    const QString networkLine =
        QStringLiteral("[Main] [NETZWERK-STATUS] Änderung an Netzlaufwerken erkannt. Automatische Wiederherstellung...");
    removeFolderTree(in);
    ASSERT_TRUE(spinUntil([&] { return logCount(networkLine) == 1; }));
    // The pipeline's own line (the keep-alive reports the same words): the
    // rebuild has ended, so the folder made next needs a second recovery.
    ASSERT_TRUE(spinUntil([] { return logContains(QStringLiteral("\": Ordner nicht gefunden oder kein Zugriff. Pfad: ")); }));
    EXPECT_TRUE(runner->watchedPaths().empty());

    fs::create_directories(in);
    ASSERT_TRUE(spinUntil([&] { return logCount(networkLine) == 2; }));
    ASSERT_TRUE(spinUntil([&] { return runner->watchedPaths().count(q(in)) == 1; }));
    writeText(in / "neu" / "zurueck.pdf", "da");  // in a sub-folder: only the new watch can see it
    ASSERT_TRUE(spinUntil([&] { return calls() == 1; }));
    spinFor(300);
    EXPECT_EQ(logCount(networkLine), 2);
}

TEST_F(PipelineRunnerTest, UnmountedShareIsReportedAndWatchedAgainWhenRemounted) {
    const QByteArray mountPoint = QFile::encodeName(q(in));
    if (::mount("tmpfs", mountPoint.constData(), "tmpfs", 0, "size=1m") != 0) {
        GTEST_SKIP() << "tmpfs cannot be mounted here: " << std::strerror(errno);
    }
    startRunner(settings());
    const QString networkLine = QStringLiteral("[NETZWERK-STATUS]");
    ASSERT_EQ(::umount2(mountPoint.constData(), MNT_DETACH), 0);
    ASSERT_TRUE(spinUntil([&] { return logCount(networkLine) == 1; }));
    // The empty mount point is watched now.
    ASSERT_TRUE(spinUntil([&] { return logCount(QStringLiteral("Überwache Ordner")) == 2; }));

    ASSERT_EQ(::mount("tmpfs", mountPoint.constData(), "tmpfs", 0, "size=1m"), 0);
    ASSERT_TRUE(spinUntil([&] { return logCount(networkLine) == 2; }));
    // A file in a sub-folder comes in by the watcher's event only (the scan
    // lists the folder's own entries): it is written once the new watch is on.
    ASSERT_TRUE(spinUntil([&] { return logCount(QStringLiteral("Überwache Ordner")) == 3; }));
    writeText(in / "sub" / "wieder.pdf", "da");
    const bool dispatched = spinUntil([&] { return calls() == 1; });
    dropRunner();
    ::umount2(mountPoint.constData(), MNT_DETACH);
    EXPECT_TRUE(dispatched);
}

TEST_F(PipelineRunnerTest, StartFailsWhenTheRegistryCannotBeOpened) {
    const fs::path blocker = home() / "datei";
    writeText(blocker, "kein Ordner");
    const QString dbFile = q(blocker / "registry.db");
    registry = std::make_unique<DatabaseManager>([dbFile] { return dbFile; });
    RunnerDependencies deps;
    deps.registry = registry.get();
    deps.dispatcher = &dispatcher;
    deps.dbPath = [dbFile] { return dbFile; };
    runner = std::make_unique<PipelineRunner>(std::move(deps));
    EXPECT_ANY_THROW(runTask(runner->start(settings())));
    EXPECT_FALSE(runner->isRunning());
    EXPECT_TRUE(logContains(QStringLiteral("[Main] [DEBUG] Initialisiere Datenbank (") + dbFile + QStringLiteral(")...")));
    EXPECT_FALSE(logContains(QStringLiteral("--- Pipeline gestartet ---")));
}

}  // namespace

TEST_F(PipelineRunnerTest, StopWhileTheRegistryIsStillOpeningCallsTheStartOff) {
    // Another program holds the registry file, so opening it waits.
    {
        orvane::common::sqlite::Database create(home() / "registry.db");
        create.exec("CREATE TABLE IF NOT EXISTS placeholder (x)");
    }
    orvane::common::sqlite::Database holder(home() / "registry.db");
    holder.exec("BEGIN EXCLUSIVE");

    makeRunner();
    bool finished = false;
    auto starting = [](PipelineRunner* r, Json settings, bool* done) -> QCoro::Task<> {
        QCoro::Task<> task = r->start(std::move(settings));
        co_await task;
        *done = true;
    }(runner.get(), settings(), &finished);

    spinFor(100);
    bool stopped = false;
    auto stopping = [](PipelineRunner* r, bool* done) -> QCoro::Task<> {
        QCoro::Task<> task = r->stop();
        co_await task;
        *done = true;
    }(runner.get(), &stopped);
    spinFor(100);
    EXPECT_FALSE(stopped);  // the stop waits for the start it called off
    holder.exec("COMMIT");
    ASSERT_TRUE(spinUntil([&] { return finished && stopped; }));
    EXPECT_FALSE(runner->isRunning());
    EXPECT_FALSE(logContains(QStringLiteral("--- Pipeline gestartet ---")));
    writeText(in / "spaet.pdf", "x");
    spinFor(300);
    EXPECT_EQ(calls(), 0);
}
