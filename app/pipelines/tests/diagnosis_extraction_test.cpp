// Diagnoses of a named document: the answer forms the model may give, the
// codes checked against a catalogue, the side file and the one POST to a
// loopback sink, the failure paths, and a named PDF through the pipeline.
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QTcpServer>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/files/processed_file_registry.h"
#include "core/icd/icd_service.h"
#include "core/settings/settings_manager.h"
#include "core/shell/log_console.h"
#include "core/test_support/registry_test_support.h"
#include "core/test_support/test_support.h"
#include "http_sink.h"
#include "orvane/testing/fake_llm.h"
#include "orvane/testing/isolated_home.h"
#include "pdf_fixtures.h"
#include "pipelines/diagnosis_extraction.h"
#include "pipelines/pdf_pipeline.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace orvane::app;
using orvane::app::test::FixturePage;
using orvane::app::test::HttpSink;
using orvane::app::test::Json;
using orvane::app::test::logContains;
using orvane::app::test::q;
using orvane::app::test::readText;
using orvane::app::testsupport::runTask;
using orvane::testing::FakeLlm;

namespace {

Json answer(const std::string& content) {
    return Json{{"json", {{"model", "m"}, {"message", {{"role", "assistant"}, {"content", content}}}, {"done", true}}}};
}

// The entries of a side file or a request body as (text, code) pairs; checks the fixed fields on the way.
std::vector<std::pair<std::string, std::string>> entriesOf(const Json& document) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const Json& d : document.at("diagnoses")) {
        std::vector<std::string> keys;
        for (const auto& [k, v] : d.items()) keys.push_back(k);
        EXPECT_EQ(keys, (std::vector<std::string>{"text", "icd10", "sicherheit", "lokalisation"}));
        EXPECT_EQ(d.at("sicherheit"), "G");
        EXPECT_EQ(d.at("lokalisation"), "ohne");
        out.emplace_back(d.at("text").get<std::string>(), d.at("icd10").get<std::string>());
    }
    return out;
}

quint16 unusedPort() {
    QTcpServer probe;
    probe.listen(QHostAddress(QHostAddress::LocalHost), 0);
    return probe.serverPort();
}

class DiagnosisTest : public orvane::testing::IsolatedHomeTest {
protected:
    void SetUp() override {
        IsolatedHomeTest::SetUp();
        LogConsole::instance().clear();
        out = home() / "Ziel";
        fs::create_directories(out);
        target = out / "Arztbrief-Huber.pdf";
        icd = std::make_unique<IcdService>(q(home() / "support" / "icd_catalog.db"), IcdService::bundledAssetPath());
    }
    void serve(Json replies) {
        llm.reset();
        llm = std::make_unique<FakeLlm>(home() / ("fake-llm-" + std::to_string(++served)), Json{{"routes", {{"POST /api/chat", std::move(replies)}}}});
        SettingsManager::instance().settings()["ollama_host"] = llm->url();
    }
    void extract(DiagnosisExtraction& step, const QString& text = QStringLiteral("Arztbrief: Hypertonie, Appendizitis")) {
        runTask(step.extractAndSendDiagnoses(text, q(target), QString(), Json{{"ki_modell", "testmodell"}},
                                             QStringLiteral("[Worker-0 | brief.pdf]")));
    }
    fs::path sideFile() const { return fs::path(target.string() + ".json"); }

    fs::path out, target;
    std::unique_ptr<IcdService> icd;
    std::unique_ptr<FakeLlm> llm;
    int served = 0;
};

TEST_F(DiagnosisTest, AnswerFormsAreReadAndCodesChecked) {
    const std::string list =
        R"([{"text": "Arterielle Hypertonie", "icd10": "i10.90 ", "stichwort": "Hypertonie"},
            {"text": "Verdacht auf Appendizitis", "icd10": "n/a", "stichwort": "Appendizitis"},
            {"text": "Kopfschmerz", "icd10": "", "stichwort": ""},
            {"text": "Seltene Erkrankung", "icd10": "X99.9", "stichwort": "Selten"},
            "  Gonarthrose rechts ", {"text": "  ", "icd10": "I10.00"}, 42])";
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Arterielle Hypertonie", "I10.90"},
        {"Verdacht auf Appendizitis", "K35.8"},
        {"Kopfschmerz", "R51"},
        {"Seltene Erkrankung", "X99.9"},  // not confirmed, but written: goes out as written
        {"Gonarthrose rechts", "M17.9"},
    };
    const std::string forms[] = {
        "```json\n{\"diagnosen\": " + list + "}\n```",
        "<think>{nachdenken}</think>Hier: {\"Diagnosen\": " + list + "} Ende",
        "{\"diagnoses\": " + list + "}",
    };
    for (const std::string& form : forms) {
        SCOPED_TRACE(form.substr(0, 30));
        LogConsole::instance().clear();
        fs::remove(sideFile());
        serve(Json::array({answer(form)}));
        HttpSink sink;
        DiagnosisExtraction step(icd.get(), DiagnosisApi{QUrl(sink.url(QStringLiteral("/api/diagnoses"))), 5000ms});
        extract(step);

        ASSERT_TRUE(fs::exists(sideFile())) << LogConsole::instance().lines().join(u'\n').toStdString();
        const std::string text = readText(sideFile());
        EXPECT_TRUE(text.starts_with("{\n  \"filename\": \"Arztbrief-Huber.pdf\",\n  \"patientId\": \"unbekannt\",\n"));
        const Json side = Json::parse(text);
        EXPECT_EQ(entriesOf(side), expected);

        ASSERT_EQ(sink.requests().size(), 1u);
        const HttpSink::Request& posted = sink.requests()[0];
        EXPECT_EQ(posted.method, "POST");
        EXPECT_EQ(posted.path, "/api/diagnoses");
        EXPECT_EQ(posted.headers.at("content-type"), "application/json");
        EXPECT_EQ(Json::parse(posted.body.toStdString()), side);
        EXPECT_FALSE(posted.body.contains('\n'));

        EXPECT_TRUE(logContains(QStringLiteral("[Worker-0 | brief.pdf] [DIAGNOSEN] Extrahiere Diagnosen aus dem Dokumententext...")));
        EXPECT_TRUE(logContains(QStringLiteral("[Worker-0 | brief.pdf] [KI DIAGNOSEN] 5 Diagnosen extrahiert. Speichere Diagnosen...")));
        EXPECT_TRUE(logContains(QStringLiteral("[Worker-0 | brief.pdf] [KI DIAGNOSEN] Begleitdatei gespeichert: Arztbrief-Huber.pdf.json")));
        EXPECT_TRUE(logContains(QStringLiteral("[Worker-0 | brief.pdf] [KI DIAGNOSEN] Erfolgreich an Dexmora gesendet.")));

        const auto chats = llm->requests_to("/api/chat");
        ASSERT_EQ(chats.size(), 1u);
        const Json body = Json::parse(chats[0]["body"].get<std::string>());
        EXPECT_EQ(body["model"], "testmodell");
        EXPECT_EQ(QString::fromStdString(body["messages"][0]["content"].get<std::string>()), DiagnosisExtraction::systemPrompt());
        EXPECT_EQ(body["messages"][1]["content"],
                  "Dokumententext zur Diagnosenextraktion:\nArztbrief: Hypertonie, Appendizitis");
    }
}

TEST_F(DiagnosisTest, SystemPromptFixesTheAnswerFormat) {
    const QString& prompt = DiagnosisExtraction::systemPrompt();
    EXPECT_TRUE(prompt.startsWith(QStringLiteral("Du bist ein medizinischer Daten-Analyst für das deutsche Gesundheitssystem.\n"
                                                 "Lies den folgenden Befund-/Arztbrieftext und extrahiere alle relevanten "
                                                 "medizinischen Diagnosen.\n\nREGELN:\n")));
    EXPECT_TRUE(prompt.contains(QStringLiteral("ohne Markdown-Codeblöcke (kein ```json):\n\n{\n  \"diagnosen\": [\n    {\n")));
    EXPECT_TRUE(prompt.endsWith(QStringLiteral("      \"stichwort\": \"Appendizitis\"\n    }\n  ]\n}")));
    EXPECT_EQ(prompt.count(u'\n'), 22);
}

TEST_F(DiagnosisTest, AnswersWithoutUsableDiagnosesWriteNothing) {
    struct Case {
        const char* answer;
        std::vector<const char*> logs;  // after the first line
    };
    const Case cases[] = {
        {"{\"diagnosen\": [\"Hypertonie\",}", {"[KI DIAGNOSEN] JSON konnte nicht geparst werden: ",
                                                "[KI DIAGNOSEN] LLM Antwort war: {\"diagnosen\": [\"Hypertonie\",}"}},
        {"Keine Diagnosen im Text.", {}},
        {"{\"diagnosen\": []}", {"[KI DIAGNOSEN] Keine relevanten Diagnosen gefunden."}},
        {"{\"befunde\": [\"Hypertonie\"]}", {"[KI DIAGNOSEN] Keine relevanten Diagnosen gefunden."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        LogConsole::instance().clear();
        serve(Json::array({answer(c.answer)}));
        HttpSink sink;
        DiagnosisExtraction step(icd.get(), DiagnosisApi{QUrl(sink.url(QStringLiteral("/api/diagnoses"))), 5000ms});
        extract(step);
        EXPECT_FALSE(fs::exists(sideFile()));
        EXPECT_TRUE(sink.requests().empty());
        // The catalogue's own lines left out.
        const QStringList lines = LogConsole::instance().lines().filter(QStringLiteral("DIAGNOSEN]"));
        ASSERT_EQ(static_cast<std::size_t>(lines.size()), 1 + c.logs.size()) << lines.join(u'\n').toStdString();
        for (std::size_t i = 0; i < c.logs.size(); ++i) {
            EXPECT_TRUE(lines[static_cast<qsizetype>(i) + 1].contains(QString::fromUtf8(c.logs[i]))) << lines[static_cast<qsizetype>(i) + 1].toStdString();
        }
    }
    // An empty document asks nothing.
    LogConsole::instance().clear();
    DiagnosisExtraction step(icd.get());
    extract(step, QStringLiteral(" \n "));
    EXPECT_TRUE(LogConsole::instance().lines().isEmpty());
    EXPECT_EQ(llm->requests_to("/api/chat").size(), 1u);
}

TEST_F(DiagnosisTest, PracticeSoftwareDownOrRefusingCostsOnlyThePost) {
    const std::string reply = R"({"diagnosen": [{"text": "Hypertonie", "icd10": "I10.90"}]})";
    {
        serve(Json::array({answer(reply)}));
        HttpSink refusing(500);
        DiagnosisExtraction step(icd.get(), DiagnosisApi{QUrl(refusing.url(QStringLiteral("/api/diagnoses"))), 5000ms});
        extract(step);
        EXPECT_EQ(refusing.requests().size(), 1u);
        EXPECT_TRUE(logContains(QStringLiteral("[KI DIAGNOSEN] Dexmora API meldet Status: 500")));
        EXPECT_TRUE(fs::exists(sideFile()));
    }
    LogConsole::instance().clear();
    fs::remove(sideFile());
    serve(Json::array({answer(reply)}));
    DiagnosisExtraction step(icd.get(),
                             DiagnosisApi{QUrl(QStringLiteral("http://127.0.0.1:%1/api/diagnoses").arg(unusedPort())), 5000ms});
    extract(step);
    EXPECT_TRUE(fs::exists(sideFile()));
    const QStringList lines = LogConsole::instance().lines();
    EXPECT_TRUE(lines.last().contains(QStringLiteral("Begleitdatei gespeichert"))) << lines.join(u'\n').toStdString();
}

TEST_F(DiagnosisTest, WithoutCatalogueWrittenCodesGoOutAsWrittenAndSearchedOnesAreDropped) {
    icd = std::make_unique<IcdService>(q(home() / "support" / "icd_catalog.db"), QStringLiteral("/nonexistent/asset.db"));
    serve(Json::array({answer(R"({"diagnosen": [{"text": "Hypertonie", "icd10": "i10.90"},
                                                {"text": "Appendizitis", "icd10": "", "stichwort": "Appendizitis"}]})")}));
    HttpSink sink;
    DiagnosisExtraction step(icd.get(), DiagnosisApi{QUrl(sink.url(QStringLiteral("/api/diagnoses"))), 5000ms});
    extract(step);
    ASSERT_TRUE(fs::exists(sideFile()));
    EXPECT_EQ(entriesOf(Json::parse(readText(sideFile()))),
              (std::vector<std::pair<std::string, std::string>>{{"Hypertonie", "i10.90"}, {"Appendizitis", ""}}));
    EXPECT_TRUE(logContains(QStringLiteral("[ICD WARNUNG] icd_catalog.db konnte nicht aus den Assets kopiert werden: ")));
}

TEST_F(DiagnosisTest, SideFileThatCannotBeWrittenIsLoggedAndThePostStillGoes) {
    target = home() / "fehlt" / "brief.pdf";  // its folder does not exist
    serve(Json::array({answer(R"({"diagnosen": ["Hypertonie"]})")}));
    HttpSink sink;
    DiagnosisExtraction step(icd.get(), DiagnosisApi{QUrl(sink.url(QStringLiteral("/api/diagnoses"))), 5000ms});
    extract(step);
    EXPECT_TRUE(logContains(QStringLiteral("[KI DIAGNOSEN FEHLER] Konnte Begleitdatei nicht schreiben: ")));
    ASSERT_EQ(sink.requests().size(), 1u);
    EXPECT_EQ(Json::parse(sink.requests()[0].body.toStdString())["filename"], "brief.pdf");
}

TEST_F(DiagnosisTest, NamedPdfGetsItsSideFileAndOnePost) {
    const char* path = std::getenv("PATH");
    const std::string savedPath = path ? path : "";
    const fs::path bin = home() / "fake-bin";
    fs::create_directories(bin);
    fs::create_symlink(orvane::testing::built_program("fake-ocrmypdf"), bin / "ocrmypdf");
    ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);

    const fs::path in = home() / "Eingang";
    fs::create_directories(in);
    const fs::path file = in / "scan.pdf";
    orvane::app::test::writeFixturePdf(file, {FixturePage::text({"Arztbrief", "Diagnose: Arterielle Hypertonie I10.90"})});
    serve(Json::array({answer("Arztbrief Huber"), answer(R"({"diagnosen": [{"text": "Arterielle Hypertonie", "icd10": "I10.90"}]})")}));
    HttpSink sink;
    auto registry = std::make_unique<DatabaseManager>([db = q(home() / "registry.db")] { return db; });
    auto step = std::make_shared<DiagnosisExtraction>(icd.get(), DiagnosisApi{QUrl(sink.url(QStringLiteral("/api/diagnoses"))), 5000ms});
    PdfPipeline pipeline(registry.get(), step, PdfPipelineTiming{0ms, 0ms});
    const Json entry = {{"name", "Briefe"}, {"modus", "Dokuorganizer"}, {"pfad", in.string()}, {"ziel_pfad", out.string()}};
    const Json settings = {{"konfigurationen", Json::array({entry})}, {"ki_modell", "testmodell"}};
    runTask(pipeline.analyzeAndRename(q(file), entry, settings, [] { return false; }, 1));
    ::setenv("PATH", savedPath.c_str(), 1);

    const std::string name = (formatFilename(QStringLiteral("Arztbrief Huber")) + QStringLiteral(".pdf")).toStdString();
    ASSERT_TRUE(fs::exists(out / name)) << LogConsole::instance().lines().join(u'\n').toStdString();
    ASSERT_TRUE(fs::exists(out / (name + ".json")));
    const Json side = Json::parse(readText(out / (name + ".json")));
    EXPECT_EQ(side["filename"], name);
    EXPECT_EQ(entriesOf(side), (std::vector<std::pair<std::string, std::string>>{{"Arterielle Hypertonie", "I10.90"}}));
    ASSERT_EQ(sink.requests().size(), 1u);
    EXPECT_EQ(Json::parse(sink.requests()[0].body.toStdString()), side);
    EXPECT_TRUE(logContains(QStringLiteral("[Worker-0 | scan.pdf] [KI DIAGNOSEN] Begleitdatei gespeichert: ")));
    const auto chats = llm->requests_to("/api/chat");
    ASSERT_EQ(chats.size(), 2u);
    EXPECT_TRUE(QString::fromStdString(Json::parse(chats[1]["body"].get<std::string>())["messages"][1]["content"].get<std::string>())
                    .contains(QStringLiteral("Arterielle Hypertonie I10.90")));
}

}  // namespace
