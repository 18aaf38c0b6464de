// The PDF pipeline: answer cleaning and page ranges, the driver's outcomes
// per mode (with fake-ocrmypdf copying the input where OCR is not what is
// tested), the mended failure paths, and end to end with the real ocrmypdf
// through a watched folder for each of the four modes.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/files/processed_file_registry.h"
#include "core/files/temporary_copies.h"
#include "core/runner/pipeline_runner.h"
#include "core/settings/settings_manager.h"
#include "core/shell/log_console.h"
#include "core/test_support/registry_test_support.h"
#include "core/test_support/runner_test_support.h"
#include "core/test_support/test_support.h"
#include "orvane/testing/fake_llm.h"
#include "orvane/testing/isolated_home.h"
#include "pdf_fixtures.h"
#include "pipelines/pdf_pipeline.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace orvane::app;
using orvane::app::test::FixturePage;
using orvane::app::test::Json;
using orvane::app::test::logContains;
using orvane::app::test::logCount;
using orvane::app::test::spinFor;
using orvane::app::test::q;
using orvane::app::test::readPageTexts;
using orvane::app::test::spinUntil;
using orvane::app::test::writeFixturePdf;
using orvane::app::testsupport::runTask;
using orvane::testing::FakeLlm;

namespace {

// The rows fix the rule: text after the last closing tag wins, so "vorher … mitte … ende" yields
// "ende". Only when nothing follows the last block does text in front of it count, as in the final
// row. An answer made of nothing but thinking becomes empty, which callers treat as no answer.
TEST(KiAnswer, CleaningDropsThinkBlocks) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"  Befund_Herz  \n", "Befund_Herz"},
        {"<think>erst denken</think>\n Befund_Herz ", "Befund_Herz"},
        {"a</think>b</think>  Ergebnis ", "Ergebnis"},
        {"<think>\nnur\ndenken\n</think>", ""},
        {"vorher <think>x</think> mitte <think>y</think> ende", "ende"},
        {"Befund_Herz <think>x</think>", "Befund_Herz"},
    };
    for (const auto& [answer, cleaned] : cases) {
        EXPECT_EQ(cleanKiAnswer(QString::fromUtf8(answer)), QString::fromUtf8(cleaned)) << answer;
    }
}

TEST(PageRanges, ReadFromTheStructureAnswer) {
    using R = std::vector<PageRange>;
    struct Case {
        const char* answer;
        int pages;
        R ranges;
    };
    // Ranges are 1-based and include both ends. With 6 pages, 4-7 is clipped to 4-6 and 8-8 is
    // dropped. Without written ranges, single numbers count as start pages: (3) and (6) of 8 pages
    // give 1-2, 3-5 and 6-8, while one number alone, or none, gives the whole document. Numbers
    // inside a think block must not count, and zero pages give no range at all.
    const Case cases[] = {
        {"1-3; 4-7; 8-8", 8, R{{1, 3}, {4, 7}, {8, 8}}},
        {"1-3; 4-7; 8-8", 6, R{{1, 3}, {4, 6}}},
        {"keine Zahlen hier", 5, R{{1, 5}}},
        {"Berichte (3) und (6)", 8, R{{1, 2}, {3, 5}, {6, 8}}},
        {"nur (3)", 8, R{{1, 8}}},
        {"<think>1-2; 3-4</think>Seiten 1..5, 6..8", 8, R{{1, 5}, {6, 8}}},
        {"1-3", 0, R{}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(extractCleanPageRanges(QString::fromUtf8(c.answer), c.pages), c.ranges) << c.answer;
    }
}

TEST(PatientId, FromTheFileName) {
    // A scan name gives the part behind its number groups, a name that starts with digits gives
    // those digits, and everything else falls back to "unbekannt" instead of an empty id.
    const std::pair<const char*, const char*> cases[] = {
        {"Scan#24_05_13_Huber_Anna.pdf", "Huber_Anna"},
        {"12345_befund.pdf", "12345"},
        {"befund.pdf", "unbekannt"},
    };
    for (const auto& [name, id] : cases) EXPECT_EQ(patientIdFromFileName(QString::fromUtf8(name)), QString::fromUtf8(id));
}

TEST(PdfPipelineRegistration, ServesTheFourModesInTheAppsDispatcher) {
    for (const QString& mode : pdfPipelineModes()) {
        // The cast gives null both for a mode without a handler and for a handler of another type.
        // The test registers nothing itself, so the app's own registration has to be in place
        // already.
        EXPECT_TRUE(std::dynamic_pointer_cast<PdfPipeline>(PipelineDispatcher::instance().handlerFor(mode))) << mode.toStdString();
    }
}

// Remembers what the diagnosis step was handed.
class RecordingDiagnosis : public DiagnosisStep {
public:
    // Text and target are pushed together, so the same index in both lists belongs to one call.
    // The coroutine finishes without waiting on anything, so the step adds no delay to a run.
    QCoro::Task<> extractAndSendDiagnoses(QString documentText, QString targetPath, QString, Json, QString) override {
        texts.push_back(documentText);
        targets.push_back(targetPath);
        co_return;
    }
    std::vector<QString> texts, targets;
};

Json answer(const std::string& content) {
    // The shape of one finished, non-streamed chat reply. The outer "json" key tells the fake
    // server to send the inner object as the body; a failing reply uses "status" and "body"
    // instead.
    return Json{{"json", {{"model", "m"}, {"message", {{"role", "assistant"}, {"content", content}}}, {"done", true}}}};
}

// Tests either call analyze() for one direct run or startRunner() for the whole path through the
// watched folder. Both share the same registry, recording diagnosis step and pipeline, so results
// can be checked in the same way.
class PdfPipelineTest : public orvane::testing::IsolatedHomeTest {
protected:
    void SetUp() override {
        // The base class goes first because home(), which all the paths below are built from,
        // belongs to it.
        IsolatedHomeTest::SetUp();
        LogConsole::instance().clear();
        const char* path = std::getenv("PATH");
        // getenv may return null, and a std::string must not be built from a null pointer. The
        // value is kept because useCopyingOcr() replaces PATH for the whole process.
        savedPath_ = path ? path : "";
        in = home() / "Praxis" / "Eingang";
        out = home() / "Praxis" / "Ziel";
        gdt = home() / "Praxis" / "GDT";
        // Only the input folder is created. The target and GDT folders are left for the pipeline
        // to make, and names() reads a folder that does not exist as empty.
        fs::create_directories(in);
        const QString dbFile = q(home() / "registry.db");
        // The path is captured by value, since the registry keeps the function longer than this
        // local variable lives.
        registry = std::make_unique<DatabaseManager>([dbFile] { return dbFile; });
        diagnosis = std::make_shared<RecordingDiagnosis>();
        pipeline = std::make_shared<PdfPipeline>(registry.get(), diagnosis, PdfPipelineTiming{0ms, 0ms});
    }
    void TearDown() override {
        // Stopping must finish before the registry goes away, because the runner and its workers
        // use it through a plain pointer. Tests without a runner skip this step.
        if (runner) runTask(runner->stop());
        runner.reset();
        registry.reset();
        ::setenv("PATH", savedPath_.c_str(), 1);
        IsolatedHomeTest::TearDown();
    }
    // fake-ocrmypdf copies the input: the work file is a temporary copy, as after a real OCR run.
    void useCopyingOcr() {
        const fs::path bin = home() / "fake-bin";
        fs::create_directories(bin);
        // The link carries the name ocrmypdf and its folder comes first in PATH, so the pipeline
        // finds the fake by its normal lookup. Creating a link that exists already throws, so call
        // this once per test.
        fs::create_symlink(orvane::testing::built_program("fake-ocrmypdf"), bin / "ocrmypdf");
        ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
    }
    FakeLlm& serve(Json replies) {
        // The new server is built before the old one is released, and both would use the same
        // folder. A test that serves twice therefore resets llm in between. References returned
        // earlier end with the old server.
        llm = std::make_unique<FakeLlm>(home() / "fake-llm", Json{{"routes", {{"POST /api/chat", std::move(replies)}}}});
        SettingsManager::instance().settings()["ollama_host"] = llm->url();
        return *llm;
    }
    Json settings(const std::string& mode, const std::string& name, Json extra = Json::object()) const {
        Json entry = {{"name", name}, {"modus", mode}, {"pfad", in.string()}, {"ziel_pfad", out.string()}};
        // Extra keys are applied last and go into the pipeline's own entry, so they can replace a
        // default, for example an empty "ziel_pfad" in place of the usual target folder.
        for (auto& [k, v] : extra.items()) entry[k] = v;
        return Json{{"konfigurationen", Json::array({entry})},
                    {"gdt_ziel_pfad", gdt.string()},
                    {"gdt_cooldown_sekunden", 0},
                    {"gdt_dateiname_modus", "GDTIMP.GDT (Standard)"},
                    {"ki_modell", "testmodell"}};
    }
    void analyze(const fs::path& file, const Json& s) {
        // The first entry of the list is the one used, matching the single entry that settings()
        // builds. The task has finished when this returns, so files and log can be checked without
        // waiting.
        runTask(pipeline->analyzeAndRename(q(file), s["konfigurationen"][0], s, [] { return false; }));
    }
    // The lookup goes by path, so an output has to be asked for where it lies now and not under
    // its input name.
    bool registered(const fs::path& file) const { return runTask(registry->istInDatenbank(q(file))); }
    static std::vector<std::string> names(const fs::path& folder) {
        std::vector<std::string> found;
        if (!fs::exists(folder)) return found;
        for (const auto& e : fs::directory_iterator(folder)) found.push_back(e.path().filename().string());
        // Directory iteration has no defined order, so sorting is what makes the list comparable
        // with an expected one. Expected lists need the same order.
        std::sort(found.begin(), found.end());
        return found;
    }
    // The GDT records in place (the hidden temporary file of a write in progress left out).
    static std::vector<std::string> records(const fs::path& folder) {
        std::vector<std::string> found = names(folder);
        std::erase_if(found, [](const std::string& n) { return n.starts_with('.'); });
        return found;
    }
    static std::string expectedName(const char* answer) {
        // The expected name goes through the app's own formatFilename(). These tests thus check
        // which answer names which file, and do not pin the formatting rule itself.
        return (formatFilename(QString::fromUtf8(answer)) + QStringLiteral(".pdf")).toStdString();
    }
    static QByteArray bytesOf(const fs::path& path) {
        QFile file(q(path));
        // A file that is missing or can't be opened reads as empty, so a later contains() check
        // fails as a normal expectation.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // Takes the files of `in` through a runner that watches it, as the app does.
    void startRunner(const Json& s, Json extra = Json::object()) {
        // The fixture's own dispatcher is used, not the app-wide instance, so the runner reaches
        // this pipeline with its test registry and recording diagnosis step.
        registerPdfPipeline(dispatcher, pipeline);
        RunnerDependencies deps;
        deps.registry = registry.get();
        // The runner keeps a pointer to the dispatcher. The member is declared before the runner,
        // so it is destroyed after it.
        deps.dispatcher = &dispatcher;
        deps.dbPath = [] { return QStringLiteral("registry.db"); };
        RunnerTiming t;
        // Tests that prove something does not happen depend on this period: 800 ms of waiting
        // covers about four scans. Raising it means raising those waits as well.
        t.monitorPeriod = 200ms;
        t.workerPause = 0ms;
        t.completion.pollInterval = 30ms;
        t.completion.limit = 10s;
        deps.timing = t;
        runner = std::make_unique<PipelineRunner>(std::move(deps));
        Json withExtra = s;
        // These extras land at the top level of the settings, unlike those of settings(), which go
        // into the pipeline entry. The worker count is such a top-level value.
        for (auto& [k, v] : extra.items()) withExtra[k] = v;
        runTask(runner->start(withExtra));
    }
    // Every pipeline line names the file it is about; in a worker it names the worker too.
    static void expectNoMainFileTag() {
        // A line tagged with a file but with "Main" in place of a worker means the worker's
        // identity was lost on the way to the code that logged it.
        for (const QString& line : LogConsole::instance().lines()) {
            EXPECT_FALSE(line.contains(QStringLiteral("[Main | "))) << line.toStdString();
        }
    }

    fs::path in, out, gdt;
    std::unique_ptr<DatabaseManager> registry;
    std::shared_ptr<RecordingDiagnosis> diagnosis;
    std::shared_ptr<PdfPipeline> pipeline;
    std::unique_ptr<FakeLlm> llm;
    PipelineDispatcher dispatcher;
    std::unique_ptr<PipelineRunner> runner;
    std::string savedPath_;
};

// The second line matters beyond being text: the mode test looks for a word from it in what the
// diagnosis step received.
const std::vector<std::string> kReport = {"Kardiologischer Befund", "Patient Max Mustermann",
                                          "Belastungs EKG ohne Befund"};

TEST_F(PdfPipelineTest, EightPageBatchSplitsIntoItsPartsWithOneGdtEach) {
    useCopyingOcr();
    // The replies are used in call order: the first describes the structure, the next three name
    // one part each. The second also shows that the text in front of "Name:" is dropped. The
    // fourth repeats that name on purpose, to force a collision.
    FakeLlm& server = serve(Json::array({answer("<think>drei Berichte</think>1-3; 4-7; 8-8"),
                                         answer("Befund; Name: Kardiologie Bericht"),
                                         answer("Labor Werte Januar"), answer("Kardiologie Bericht")}));
    std::vector<FixturePage> pages;
    for (int i = 1; i <= 8; ++i) pages.push_back(FixturePage::text({"Bericht Seite " + std::to_string(i) + " mit Text"}));
    const fs::path batch = in / "12345.pdf";
    writeFixturePdf(batch, pages);
    analyze(batch, settings("ki_pdf_trennen", "Trennen"));

    const std::string first = expectedName("Kardiologie Bericht");
    const std::string second = expectedName("Labor Werte Januar");
    // Cutting 4 characters removes ".pdf", so the counter lands in front of the extension: the
    // third part has the same name as the first and gets "_1".
    const std::string third = first.substr(0, first.size() - 4) + "_1.pdf";
    std::vector<std::string> expected{first, second, third};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names(out), expected);
    // The page counts follow from the ranges: 1-3 has three pages, 4-7 has four and 8-8 has one.
    EXPECT_EQ(readPageTexts(out / first).size(), 3u);
    EXPECT_EQ(readPageTexts(out / second).size(), 4u);
    EXPECT_EQ(readPageTexts(out / third).size(), 1u);
    for (const auto& part : expected) {
        EXPECT_TRUE(registered(out / part)) << part;
        // Claimed for as long as the process runs: a runner never takes a part as a batch.
        EXPECT_TRUE(activeProcessingPaths().contains(ProcessingPaths::keyFor(q(out / part))));
    }
    // Nothing collects the records during the test, so the standard name is taken after the first
    // part and the later ones get a counter.
    EXPECT_EQ(names(gdt), (std::vector<std::string>{"GDTIMP.GDT", "GDTIMP_1.GDT", "GDTIMP_2.GDT"}));
    // In a GDT line the content follows the field number directly, so field 3000 with patient
    // 12345 reads "300012345". The id comes from the batch's file name.
    EXPECT_TRUE(bytesOf(gdt / "GDTIMP_1.GDT").contains("300012345"));
    EXPECT_TRUE(bytesOf(gdt / "GDTIMP_1.GDT").contains(QByteArray::fromStdString(second.substr(0, second.size() - 4))));
    EXPECT_FALSE(fs::exists(batch));
    EXPECT_TRUE(logContains(QStringLiteral("[PATIENTEN-ID] Gültige ID '12345' erkannt.")));
    EXPECT_TRUE(logContains(QStringLiteral("(3 Teilbefunde): [1-3, 4-7, 8-8]")));
    const auto chats = server.requests_to("/api/chat");
    // One structure call plus three naming calls. This has to be an ASSERT because the first entry
    // is read right after it.
    ASSERT_EQ(chats.size(), 4u);
    const Json firstBody = Json::parse(chats[0]["body"].get<std::string>());
    EXPECT_EQ(firstBody["options"]["num_ctx"], 32768);
    // Each page is sent under its own marker line, which gives the model page numbers to answer
    // with. Finding the last page shows that the text was not cut short.
    EXPECT_NE(firstBody["messages"][1]["content"].get<std::string>().find("\n--- SEITE 8 ---\nBericht Seite 8 mit Text\n"),
              std::string::npos);
}

TEST_F(PdfPipelineTest, FailedFirstStageLeavesTheBatchInPlaceUnregistered) {
    useCopyingOcr();
    // An empty answer and a server error must end alike: without a structure there is nothing to
    // split, so the batch has to stay available.
    const Json failures[] = {answer(""), Json{{"status", 500}, {"body", "kaputt"}}};
    for (const Json& failure : failures) {
        SCOPED_TRACE(failure.dump());
        // Both rounds expect the same log line, so a line left over from the first would let the
        // second pass.
        LogConsole::instance().clear();
        serve(Json::array({failure}));
        const fs::path batch = in / "12345.pdf";
        writeFixturePdf(batch, {FixturePage::text({"Bericht eins mit Text"}), FixturePage::text({"Bericht zwei mit Text"})});
        analyze(batch, settings("ki_pdf_trennen", "Trennen"));
        EXPECT_TRUE(fs::exists(batch));
        EXPECT_FALSE(registered(batch));
        EXPECT_TRUE(names(out).empty());
        EXPECT_TRUE(names(gdt).empty());
        EXPECT_TRUE(logContains(QStringLiteral("[KI FEHLER STUFE 1] Gesamtanalyse fehlgeschlagen: ")));
        // The server has to be gone before the next round starts another one in the same folder.
        llm.reset();
    }
}

TEST_F(PdfPipelineTest, RefusedGdtRecordOfAPartStillClearsTheBatch) {
    useCopyingOcr();
    serve(Json::array({answer("1-1; 2-2"), answer("Roentgen Thorax"), answer("Sonografie Abdomen")}));
    const fs::path batch = in / "4711.pdf";
    writeFixturePdf(batch, {FixturePage::text({"Bericht eins mit Text"}), FixturePage::text({"Bericht zwei mit Text"})});
    Json s = settings("ki_pdf_trennen", "Trennen");
    // A GDT line states its length in three digits, so 1200 characters cannot fit. The record is
    // refused while the PDF parts themselves are fine.
    s["gdt_kategorie"] = std::string(1200, 'k');  // too long for a GDT line
    analyze(batch, s);
    EXPECT_EQ(names(out).size(), 2u);
    EXPECT_TRUE(records(gdt).empty());
    // The batch is cleared because both parts have reached the target folder. Keeping it would
    // split the same pages again on the next scan.
    EXPECT_FALSE(fs::exists(batch));
    // One refusal per part: the first failing record must not keep the second from being tried.
    EXPECT_EQ(orvane::app::test::logCount(QStringLiteral("[GDT FEHLER] Konnte GDT-Datei nicht schreiben: GDT-Feld 6303")), 2);
}

TEST_F(PdfPipelineTest, FailedMoveLeavesTheInputInPlaceUnregistered) {
    useCopyingOcr();
    serve(Json::array({answer("Befund Kardiologie")}));
    // A plain file where the target folder should be makes the move fail reliably, whatever rights
    // the test runs with.
    const fs::path notAFolder = home() / "Praxis" / "Ziel-ist-eine-Datei";
    orvane::app::test::writeText(notAFolder, "x");
    const fs::path file = in / "befund.pdf";
    writeFixturePdf(file, {FixturePage::text(kReport)});
    analyze(file, settings("Dokuorganizer", "EKG", {{"ziel_pfad", notAFolder.string()}}));
    EXPECT_TRUE(fs::exists(file));
    EXPECT_FALSE(registered(file));
    EXPECT_TRUE(logContains(QStringLiteral("[FEHLER] Datei konnte nicht verschoben werden: ")));
    EXPECT_TRUE(names(gdt).empty());
    // The claim on the file must be released after the failure, or the file could not be taken
    // again later.
    EXPECT_EQ(activeProcessingPaths().size(), 0u);
}

TEST_F(PdfPipelineTest, InputsThatAreLeftUntouched) {
    useCopyingOcr();
    // This answer cleans to an empty text, which is the case of a model that gives no name. One
    // reply is enough, since the other two files never reach the model.
    FakeLlm& server = serve(Json::array({answer("<think>kein Name</think>")}));
    struct Case {
        const char* name;
        FixturePage page;
        const char* log;  // empty: no log line expected
    };
    const Case cases[] = {
        {"Befund_OCR_Temp.pdf", FixturePage::text(kReport), ""},
        {"leer.pdf", FixturePage::blank(),
         "[ABBRUCH] PDF enthaelt nach dem OCR-Versuch keinen lesbaren Text. Keine KI-Analyse oder Umbenennung. "
         "Quelldatei bleibt unveraendert: \""},
        {"ohne_namen.pdf", FixturePage::text(kReport), "[ABBRUCH] Die KI hat keinen Dateinamen geliefert."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = in / c.name;
        writeFixturePdf(file, {c.page});
        const QByteArray before = bytesOf(file);
        analyze(file, settings("Dokuorganizer", "EKG"));
        // Comparing bytes catches a rewritten file as well as a deleted one, which would read as
        // empty.
        EXPECT_EQ(bytesOf(file), before);
        EXPECT_FALSE(registered(file));
        if (*c.log) {
            EXPECT_TRUE(logContains(QString::fromUtf8(c.log)));
        }
    }
    EXPECT_EQ(server.requests_to("/api/chat").size(), 1u);  // only the file without a name got as far as the model
    EXPECT_TRUE(names(out).empty());
    EXPECT_TRUE(names(gdt).empty());
}

TEST_F(PdfPipelineTest, TakenNamesGetACounterAndTheFileNameGivesThePatient) {
    useCopyingOcr();
    serve(Json::array({answer("NAME: Laborbefund Huber")}));
    fs::create_directories(out);
    const std::string name = expectedName("Laborbefund Huber");
    orvane::app::test::writeText(out / name, "alt");
    const fs::path file = in / "Scan#24_05_13_Huber_Anna.pdf";
    writeFixturePdf(file, {FixturePage::text(kReport)});
    analyze(file, settings("ki_dateiname", "Dateinamen"));
    const std::string numbered = name.substr(0, name.size() - 4) + "_1.pdf";
    // The literal order matches names(): '.' sorts before '_', so the file without a counter comes
    // first.
    EXPECT_EQ(names(out), (std::vector<std::string>{name, numbered}));
    EXPECT_TRUE(registered(out / numbered));
    EXPECT_FALSE(fs::exists(file));
    // The answer has no ID line, so the patient comes from the end of the scan's file name.
    EXPECT_TRUE(bytesOf(gdt / "GDTIMP.GDT").contains("3000Huber_Anna"));
    EXPECT_TRUE(diagnosis->targets.empty());  // no diagnoses for names taken from the file name
}

TEST_F(PdfPipelineTest, SplitPartsInTheInputFolderAreNeverTakenAsBatchesAgain) {
    useCopyingOcr();
    FakeLlm& server = serve(Json::array({answer("1-1; 2-2"), answer("Roentgen Thorax"), answer("Sonografie Abdomen")}));
    // Without a target folder the parts go to the input folder the runner watches.
    const Json s = settings("ki_pdf_trennen", "Trennen", {{"ziel_pfad", ""}});
    // Built outside the watched folder and renamed into it later, so the runner never sees a
    // half-written PDF.
    const fs::path staged = home() / "stapel.pdf";
    // The blank page in the middle is removed before the model is asked. The answer "1-1; 2-2"
    // therefore counts the two pages that are left, not the original three.
    writeFixturePdf(staged, {FixturePage::text({"Roentgen Thorax in zwei Ebenen"}), FixturePage::blank(),
                             FixturePage::text({"Sonografie Abdomen ohne Befund"})});
    std::vector<std::string> parts{expectedName("Roentgen Thorax"), expectedName("Sonografie Abdomen")};
    std::sort(parts.begin(), parts.end());
    // The totals cover the whole test, since neither the log nor the server is reset: one
    // structure call and two naming calls make 3. A part taken as a batch would raise them, so the
    // same check holds after the restart too.
    const auto splitOnce = [&] {
        EXPECT_EQ(records(in), parts);
        EXPECT_EQ(server.requests_to("/api/chat").size(), 3u);
        EXPECT_EQ(logCount(QStringLiteral("[3/4 STUFE 1] Sende alle")), 1);
    };

    startRunner(s);
    fs::rename(staged, in / "stapel.pdf");
    ASSERT_TRUE(spinUntil([&] { return records(in) == parts; }, 60000))
        << LogConsole::instance().lines().join(QLatin1Char('\n')).toStdString();
    spinFor(800);  // several scan intervals
    splitOnce();
    // The tag names the worker on the lines of the driver, the OCR, the blank pages and the split.
    for (const char* step : {"[1/4 OCR START]", "[2/4 CLEANUP] Entferne 1", "[3/4 STUFE 1]", "[ERFOLG SPLIT]"}) {
        EXPECT_TRUE(logContains(QStringLiteral("[Worker-0 | stapel.pdf] ") + QString::fromUtf8(step))) << step;
    }
    expectNoMainFileTag();

    // A restart of the app: the claims are gone, the parts and their rows are still there.
    runTask(runner->stop());
    runner.reset();
    // Claims live only in memory, so removing them by hand stands for a fresh process. From here
    // on, only the registry rows can keep the parts from being taken.
    for (const auto& part : parts) activeProcessingPaths().remove(ProcessingPaths::keyFor(q(in / part)));
    startRunner(s);
    spinFor(800);
    splitOnce();
    // Counted over both runs: the batch was announced once, and the parts were never announced as
    // new files.
    EXPECT_EQ(logCount(QStringLiteral("Neue Datei erkannt")), 1);
}

TEST_F(PdfPipelineTest, TwoFilesAtOnceCarryTheirWorkersInTheTag) {
    // Each answer takes a moment, so the second file starts while the first still waits.
    Json slow = answer("ID: 4711\nNAME: Laborbefund Huber");
    slow["delay_ms"] = 700;
    // A single delayed reply is served for both files.
    serve(Json::array({slow}));
    const Json s = settings("ki_dateiname", "Dateinamen");
    for (const char* name : {"scan_1.pdf", "scan_2.pdf"}) {
        const fs::path staged = home() / name;
        writeFixturePdf(staged, {FixturePage::text({std::string("Laborwerte aus ") + name})});
        // Both files are in place before the runner starts, so both can be picked up at once.
        fs::rename(staged, in / name);
    }
    startRunner(s, {{"max_parallel_workers", 2}});
    // The GDT line comes late in a file's run, so two of them mean that both files got through.
    ASSERT_TRUE(spinUntil([&] { return logCount(QStringLiteral("[GDT ERFOLG]")) == 2; }, 60000))
        << LogConsole::instance().lines().join(QLatin1Char('\n')).toStdString();
    for (const char* worker : {"[Worker-0 | ", "[Worker-1 | "}) {
        const QString tag = QString::fromUtf8(worker);
        bool driver = false, gdtLine = false;
        for (const QString& line : LogConsole::instance().lines()) {
            // The two flags are collected over the whole log, since the lines of two workers may
            // mix in any order. Had one worker taken both files, the other one's flags would stay
            // false.
            driver = driver || (line.contains(tag) && line.contains(QStringLiteral("[KI START]")));
            gdtLine = gdtLine || (line.contains(tag) && line.contains(QStringLiteral("[GDT ERFOLG]")));
        }
        EXPECT_TRUE(driver) << worker;
        EXPECT_TRUE(gdtLine) << worker;
    }
    expectNoMainFileTag();
}

// One scanned PDF per mode through the watched folder with the real ocrmypdf.
struct ModeCase {
    std::string mode;
    std::string pipelineName;
    std::string input;
    int pages;
    // Given in the order of the model calls. When splitting, the first answer holds the ranges, so
    // there is one more answer than there are outputs.
    std::vector<std::string> answers;
    std::vector<std::string> outputs;  // model answers that name the outputs
    std::string gdtPatient;            // empty: no GDT record
};

class PdfPipelineModes : public PdfPipelineTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(PdfPipelineModes, ScannedPdfArrivesNamedRegisteredAndAnnounced) {
    const ModeCase& c = GetParam();
    // Tesseract's own threads only compete with the parallel suite's; one
    // thread per OCR run keeps a loaded machine from stretching it for minutes.
    ::setenv("OMP_THREAD_LIMIT", "1", 1);
    Json replies = Json::array();
    for (const auto& a : c.answers) replies.push_back(answer(a));
    serve(replies);
    std::vector<FixturePage> pages;
    // The scan pages have to be read by the real ocrmypdf, since useCopyingOcr() is not called
    // here and PATH stays as it was.
    for (int i = 0; i < c.pages; ++i) pages.push_back(FixturePage::scan(kReport));
    const fs::path staged = home() / c.input;
    writeFixturePdf(staged, pages);
    // Readable by the practice's other users; the outputs stay so, whatever
    // owner-only temporary copy they passed through.
    const fs::perms shared = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
    // Set before the move into the watched folder, because a rename keeps the permissions.
    fs::permissions(staged, shared);
    startRunner(settings(c.mode, c.pipelineName));
    fs::rename(staged, in / c.input);

    std::vector<std::string> expected;
    for (const auto& o : c.outputs) expected.push_back(expectedName(o.c_str()));
    std::sort(expected.begin(), expected.end());
    // One record per output, so two for the split case, and none for a mode whose patient is
    // empty.
    const std::size_t gdtCount = c.gdtPatient.empty() ? 0 : expected.size();
    const auto allRegistered = [&] {
        return std::all_of(expected.begin(), expected.end(), [&](const std::string& o) { return registered(out / o); });
    };
    ASSERT_TRUE(spinUntil(
        [&] {
            // The results arrive one after another, so all of them are waited for together. The
            // registry is asked last and only once the folders match, which saves queries on each
            // round.
            return names(out) == expected && records(gdt).size() == gdtCount && !fs::exists(in / c.input) &&
                   allRegistered();
        },
        240000))
        << LogConsole::instance().lines().join(QLatin1Char('\n')).toStdString();
    if (!c.gdtPatient.empty()) {
        EXPECT_TRUE(bytesOf(gdt / "GDTIMP.GDT").contains(QByteArray::fromStdString("3000" + c.gdtPatient)));
    }
    for (const auto& o : expected) {
        EXPECT_EQ(fs::status(out / o).permissions() & fs::perms::others_read, fs::perms::others_read) << o;
    }
    if (c.mode != "ki_pdf_trennen") {
        // The whole mode is compared only where a single output stands for the input. Split parts
        // are held to the weaker check above, that others can read them.
        EXPECT_EQ(fs::status(out / expected[0]).permissions() & fs::perms::all, shared);
    }
    EXPECT_TRUE(QDir(temporaryCopiesFolder()).isEmpty());
    if (c.mode == "Dokuorganizer" || c.mode == "ki_pdf_inhalt") {
        // Exactly one call is expected, and the ASSERT guards the index below. The recorded target
        // must already carry the final name, not that of the scan or a temporary copy.
        ASSERT_EQ(diagnosis->targets.size(), 1u);
        EXPECT_EQ(QFileInfo(diagnosis->targets[0]).fileName().toStdString(), expected[0]);
        EXPECT_TRUE(diagnosis->texts[0].contains(QStringLiteral("Mustermann")));
    }
}

INSTANTIATE_TEST_SUITE_P(
    FourModes, PdfPipelineModes,
    ::testing::Values(
        ModeCase{"Dokuorganizer", "EKG Befunde", "12345_scan.pdf", 1, {"Befund Kardiologie"}, {"Befund Kardiologie"}, "12345"},
        ModeCase{"ki_pdf_inhalt", "Arztbriefe", "brief.pdf", 1, {"Arztbrief Huber"}, {"Arztbrief Huber"}, ""},
        ModeCase{"ki_dateiname", "Dateinamen", "scan_0815.pdf", 1, {"ID: 4711\nNAME: Laborbefund Huber"},
                 {"Laborbefund Huber"}, "4711"},
        ModeCase{"ki_pdf_trennen", "Trennen", "12345.pdf", 2, {"1-1; 2-2", "Roentgen Thorax", "Sonografie Abdomen"},
                 {"Roentgen Thorax", "Sonografie Abdomen"}, "12345"}),
    [](const ::testing::TestParamInfo<ModeCase>& param) {
        std::string n = param.param.mode;
        // GoogleTest allows only letters and digits in these names here, so ki_pdf_inhalt becomes
        // kiXpdfXinhalt.
        std::replace(n.begin(), n.end(), '_', 'X');
        return n;
    });

}  // namespace
