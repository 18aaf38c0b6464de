#include <gtest/gtest.h>

#include <QRegularExpression>

#include <stdexcept>
#include <vector>

#include "core/settings/pipeline_prompts.h"
#include "core/settings/settings_manager.h"
#include "core/test_support/runner_test_support.h"
#include "core/test_support/test_support.h"
#include "orvane/testing/isolated_home.h"

namespace orvane::app {
namespace {

using namespace test;

const std::vector<std::string> kKeysInOrder{
    "db_ordner", "global_system_prompt", "ollama_host", "ki_modell", "max_parallel_workers",
    "gdt_cooldown_sekunden", "gdt_dateiname_modus", "gdt_ziel_pfad", "gdt_zeichensatz", "gdt_empfaenger_id",
    "gdt_sender_id", "gdt_kennfeld", "gdt_kategorie", "loesche_nach_tagen", "whisper_model_id", "whisper_language",
    "whisper_bin_dir", "whisper_model_dir", "dexmora_network_base", "dexmora_gdt_export", "dexmora_doku_arzt",
    "dexmora_doku_personal", "dexmora_doku_pvs", "dexmora_callisk_in", "dexmora_callisk_out", "dexmora_email_in",
    "dexmora_email_archiv", "dexmora_papyra_templates", "dexmora_papyra_transfer", "dexmora_patient_db",
    "dexmora_user_db", "dexmora_email_db", "dexmora_log_db", "dexmora_appointment_db", "konfigurationen"};

const std::vector<std::pair<std::string, std::string>> kFolders{
    {"gdt_ziel_pfad", "GDT_Import"},           {"dexmora_gdt_export", "GDT_Export"},
    {"dexmora_doku_arzt", "Doku_Arzt"},        {"dexmora_doku_personal", "Doku_Personal"},
    {"dexmora_doku_pvs", "Doku_PVS"},          {"dexmora_callisk_in", "Callisk_Eingang"},
    {"dexmora_callisk_out", "Callisk_Ausgang"}, {"dexmora_email_in", "Email_Eingang"},
    {"dexmora_email_archiv", "Email_Archiv"},  {"dexmora_papyra_templates", "Papyra_Templates"},
    {"dexmora_papyra_transfer", "Papyra_Transfer"}};

const std::vector<std::pair<std::string, std::string>> kDatabases{
    {"db_ordner", "analysierte_dateien.db"}, {"dexmora_patient_db", "patienten.db"},
    {"dexmora_user_db", "benutzer.db"},      {"dexmora_email_db", "emails.db"},
    {"dexmora_log_db", "logs.db"},           {"dexmora_appointment_db", "termine.db"}};

std::vector<std::string> keysOf(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

Json pipelineNamed(const Json& map, const std::string& name) {
    for (const Json& p : map["konfigurationen"]) {
        if (p["name"] == name) return p;
    }
    return nullptr;
}

class SettingsStoreTest : public orvane::testing::IsolatedHomeTest {
protected:
    void SetUp() override {
        IsolatedHomeTest::SetUp();
        LogConsole::instance().clear();
    }
    fs::path appDir() const { return home() / "Documents" / "Orvane"; }
    fs::path settingsFile() const { return appDir() / "settings.json"; }
    std::string base() const { return (home() / "Orvane_Ordnerstruktur").string(); }
    static void init() { QCoro::waitFor(SettingsManager::instance().init()); }
    Json fileJson() const { return Json::parse(readText(settingsFile())); }
};

TEST_F(SettingsStoreTest, FirstStartWritesAllDefaultsInOrderAndCreatesTheDefaultFolders) {
    init();

    const std::string text = readText(settingsFile());
    const Json file = Json::parse(text);
    EXPECT_EQ(keysOf(file), kKeysInOrder);
    EXPECT_EQ(text.rfind("{\n  \"db_ordner\": \"", 0), 0u) << "two-space indentation";
    EXPECT_NE(text.find("\n    {\n      \"name\": \"Audio-Transkription\","), std::string::npos);
    EXPECT_NE(text.find("Geräte-Exporte (LZRR+EKG)"), std::string::npos) << "raw UTF-8, no escapes";
    EXPECT_EQ(file["dexmora_network_base"], "");
    EXPECT_EQ(file["whisper_bin_dir"], "");
    EXPECT_EQ(file["ki_modell"], "gemma4:31b-mlx");
    EXPECT_EQ(file["max_parallel_workers"], 2);
    EXPECT_EQ(file["global_system_prompt"], PipelinePrompts::defaultGlobalPrompt());
    for (const auto& [key, name] : kFolders) {
        EXPECT_EQ(file[key], base() + "/" + name) << key;
        EXPECT_TRUE(fs::is_directory(base() + "/" + name)) << name;
    }
    for (const auto& [key, name] : kDatabases) EXPECT_EQ(file[key], base() + "/Datenbanken/" + name) << key;
    EXPECT_FALSE(fs::exists(base() + "/Datenbanken"));

    const Json& pipelines = file["konfigurationen"];
    ASSERT_EQ(pipelines.size(), 4u);
    const std::vector<std::string> fields{"name", "pfad", "ziel_pfad", "gdt_ziel_pfad", "windows_ziel_pfad", "modus",
                                          "anweisung"};
    std::vector<std::string> withDetail = fields;
    withDetail.push_back("anweisung_detail");
    const std::vector<std::tuple<std::string, std::string, std::string, std::string>> expected{
        {"Audio-Transkription", "Callisk", base() + "/Callisk_Eingang", base() + "/Callisk_Ausgang"},
        {"Scans- und Faxe", "Dokuorganizer", base() + "/Doku_Personal", base() + "/Doku_PVS"},
        {"Patientenakten Splitting Pipeline", "ki_pdf_trennen", "", ""},
        {"Geräte-Exporte (LZRR+EKG)", "ki_dateiname", "", ""}};
    for (size_t i = 0; i < expected.size(); ++i) {
        const auto& [name, mode, in, out] = expected[i];
        EXPECT_EQ(pipelines[i]["name"], name);
        EXPECT_EQ(pipelines[i]["modus"], mode);
        EXPECT_EQ(pipelines[i]["pfad"], in);
        EXPECT_EQ(pipelines[i]["ziel_pfad"], out);
        EXPECT_EQ(keysOf(pipelines[i]), mode == "ki_pdf_trennen" ? withDetail : fields) << name;
    }
    EXPECT_EQ(SettingsManager::instance().settings(), file);
}

TEST_F(SettingsStoreTest, FirstStartTakesTheWhisperFoldersOfTheServerConfig) {
    writeText(appDir() / "server-config.json",
              R"({"whisperBinDir": " /srv/bin ", "modelCacheDir": "/srv/models", "language": "en"})");
    init();
    const Json file = fileJson();
    EXPECT_EQ(file["whisper_bin_dir"], "/srv/bin");
    EXPECT_EQ(file["whisper_model_dir"], "/srv/models");
    EXPECT_EQ(file["whisper_language"], "de") << "a language is already set by the defaults";
    EXPECT_EQ(keysOf(file), kKeysInOrder);
}

TEST_F(SettingsStoreTest, OldFileIsMigratedAndRewritten) {
    const std::string praxis = base();
    writeText(appDir() / "server-config.json", R"({"model": "large-v3-turbo", "language": "en"})");
    Json old = {
        {"whisper_model", "/x/models/ggml-small.bin"},
        {"whisper_binary", "/x/bin/whisper-cli"},
        {"gdt_dateiname_modus", "GDTIMP.GDT (Standard)"},
        {"gdt_ziel_pfad", "c:/orvane_ordnerstruktur\\GDT_Import\\"},
        {"konfigurationen",
         {{{"name", "Diktate"}, {"pfad", ""}, {"ziel_pfad", "/out"}, {"modus", "audio_transkription"}, {"anweisung", "a"}},
          {{"name", "Rechnungen"}, {"modus", "Dokuorganizer"}},
          {{"name", "Diagnosen"}, {"modus", "ki_diagnosen_extraktion"}},
          {{"name", "Briefe"}, {"modus", "ki_pdf_inhalt"}, {"pfad", "/in"}, {"ziel_pfad", " "}},
          {{"name", "Stapel"}, {"modus", "ki_pdf_trennen"}, {"anweisung", "x"}}}}};
    writeText(settingsFile(), old.dump(2));

    init();

    const Json file = fileJson();
    EXPECT_EQ(file, SettingsManager::instance().settings());
    EXPECT_FALSE(file.contains("whisper_model"));
    EXPECT_FALSE(file.contains("whisper_binary"));
    EXPECT_EQ(file["whisper_model_id"], "small");
    EXPECT_EQ(file["whisper_bin_dir"], "/x/bin");
    EXPECT_EQ(file["whisper_model_dir"], "/x/models");
    EXPECT_EQ(file["whisper_language"], "en");
    EXPECT_EQ(file["gdt_dateiname_modus"], "GDTIMP_<Zeitstempel>.GDT");
    EXPECT_EQ(file["gdt_ziel_pfad"], praxis + "/GDT_Import");
    EXPECT_EQ(file["dexmora_callisk_in"], praxis + "/Callisk_Eingang");
    EXPECT_EQ(file["dexmora_log_db"], praxis + "/Datenbanken/logs.db");
    for (const auto& key : kKeysInOrder) EXPECT_TRUE(file.contains(key)) << key;

    const Json& pipelines = file["konfigurationen"];
    ASSERT_EQ(pipelines.size(), 3u);
    const Json diktate = pipelineNamed(file, "Diktate");
    EXPECT_EQ(diktate["modus"], "Callisk");
    EXPECT_EQ(diktate["pfad"], praxis + "/Callisk_Eingang");
    EXPECT_EQ(diktate["ziel_pfad"], "/out");
    EXPECT_EQ(diktate["windows_ziel_pfad"], "");
    EXPECT_EQ(diktate["gdt_ziel_pfad"], "");
    const Json briefe = pipelineNamed(file, "Briefe");
    EXPECT_EQ(briefe["modus"], "Dokuorganizer");
    EXPECT_EQ(briefe["pfad"], "/in");
    EXPECT_EQ(briefe["ziel_pfad"], praxis + "/Doku_PVS");
    const Json stapel = pipelineNamed(file, "Stapel");
    EXPECT_EQ(stapel["anweisung"], "x");
    EXPECT_EQ(stapel["anweisung_detail"], PipelinePrompts::defaultSplittingDetailPrompt());
    EXPECT_FALSE(stapel.contains("pfad"));
}

TEST_F(SettingsStoreTest, CompleteFileIsNotRewrittenForInMemoryCompletionsAlone) {
    Json complete = SettingsManager::buildDefaultSettings();
    SettingsManager::applyDefaultFolderPaths(complete);
    complete.erase("gdt_kategorie");
    const std::string text = complete.dump(2);
    writeText(settingsFile(), text);

    init();

    EXPECT_EQ(readText(settingsFile()), text);
    EXPECT_EQ(SettingsManager::instance().settings()["gdt_kategorie"], "Befund Formulare");
}

class UnreadableSettingsTest : public SettingsStoreTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(UnreadableSettingsTest, FileIsKeptAsideBeforeTheDefaultsAreWritten) {
    const std::string broken = GetParam();
    writeText(settingsFile(), broken);

    init();

    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(appDir())) {
        if (entry.path().filename().string().rfind("settings.json.", 0) == 0) kept.push_back(entry.path());
    }
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^settings\\.json\\.unlesbar-\\d{8}-\\d{6}$"))
                    .match(q(kept[0].filename()))
                    .hasMatch())
        << kept[0];
    EXPECT_EQ(readText(kept[0]), broken);
    EXPECT_EQ(keysOf(fileJson()), kKeysInOrder);
    EXPECT_TRUE(logContains(QStringLiteral("[WARNUNG] Fehler beim Laden der Einstellungen: ")));
    EXPECT_TRUE(logContains(QStringLiteral("aufbewahrt als ") + q(kept[0])));
}

INSTANTIATE_TEST_SUITE_P(Cases, UnreadableSettingsTest,
                         ::testing::Values("{\"ollama_host\": \"http://x\", ", "[1, 2]", "\"text\"",
                                           "{\"konfigurationen\": {\"name\": \"a\"}}",
                                           "{\"konfigurationen\": [\"a\"]}", "{\"ki_modell\": \"\xff\"}", ""),
                         // Case names by position: the texts hold characters that test names cannot.
                         [](const ::testing::TestParamInfo<UnreadableSettingsTest::ParamType>& param) {
                             return "file" + std::to_string(param.index);
                         });

TEST_F(SettingsStoreTest, UnreadableFileThatCannotBeSetAsideIsNeverWrittenOver) {
    const std::string broken = "{\"ollama_host\": \"http://x\", ";
    writeText(settingsFile(), broken);
    SettingsManager::instance().setFileRenamer([](const QString&, const QString&) { return false; });

    init();
    SettingsManager::instance().settings()["ki_modell"] = "llama3";
    QCoro::waitFor(SettingsManager::instance().saveSettings());
    SettingsManager::instance().setFileRenamer({});

    EXPECT_EQ(readText(settingsFile()), broken);
    EXPECT_EQ(SettingsManager::instance().kiModel(), QStringLiteral("llama3"));  // in memory only
    EXPECT_TRUE(logContains(QStringLiteral("konnte nicht beiseitegelegt werden; sie bleibt unverändert")));
    EXPECT_TRUE(logContains(QStringLiteral("[WARNUNG] Einstellungen nicht gespeichert: Die unlesbare "
                                           "Einstellungsdatei ") +
                            q(settingsFile()) + QStringLiteral(" konnte nicht beiseitegelegt werden")));
}

TEST_F(SettingsStoreTest, WriteFailureIsLoggedAndTheSettingsStayInMemory) {
    init();
    fs::remove_all(appDir());
    SettingsManager::instance().settings()["ki_modell"] = "llama3";

    QCoro::waitFor(SettingsManager::instance().saveSettings());

    EXPECT_TRUE(logContains(QStringLiteral("[FEHLER] Fehler beim Speichern der Einstellungen: ")));
    EXPECT_EQ(SettingsManager::instance().kiModel(), QStringLiteral("llama3"));
}

// Holds the first save that reaches it between its snapshot and its write.
struct HeldSave {
    bool entered = false;
    bool released = false;
    int passes = 0;
    QCoro::Task<> pass() {
        if (passes++ > 0) co_return;
        entered = true;
        while (!released) {
            auto pause = QCoro::sleepFor(std::chrono::milliseconds(5));
            co_await pause;
        }
    }
};

QCoro::Task<> saveCounted(SettingsManager* manager, int* done) {
    auto saving = manager->saveSettings();
    co_await saving;
    ++*done;
}

TEST_F(SettingsStoreTest, QuickSavesLeaveTheLastContentInTheFile) {
    init();
    SettingsManager& manager = SettingsManager::instance();
    HeldSave hold;
    manager.setBeforeWriteHook([&hold] { return hold.pass(); });
    int done = 0;
    manager.settings()["ki_modell"] = "eins";
    // The third save is asked for the moment the first one ends, while the
    // second still waits for the lock.
    auto firstThenThird = [](SettingsManager* m, int* count) -> QCoro::Task<> {
        auto first = saveCounted(m, count);
        co_await first;
        m->settings()["ki_modell"] = "drei";
        auto third = saveCounted(m, count);
        co_await third;
    }(&manager, &done);
    ASSERT_TRUE(test::spinUntil([&] { return hold.entered; }));
    manager.settings()["ki_modell"] = "zwei";
    auto second = saveCounted(&manager, &done);
    hold.released = true;
    const bool allDone = test::spinUntil([&] { return done == 3; });
    manager.setBeforeWriteHook({});
    ASSERT_TRUE(allDone);
    EXPECT_EQ(fileJson()["ki_modell"], "drei");
}

TEST_F(SettingsStoreTest, CompletingLoadedFiles) {
    const Json defaults = SettingsManager::buildDefaultSettings();

    Json absent = SettingsManager::completeLoaded(Json::object(), defaults);
    EXPECT_EQ(keysOf(absent), kKeysInOrder);
    EXPECT_EQ(absent["konfigurationen"], SettingsManager::defaultPipelines()) << "no list: the defaults";

    EXPECT_EQ(SettingsManager::completeLoaded({{"konfigurationen", nullptr}}, defaults)["konfigurationen"],
              Json::array());

    const Json own = SettingsManager::completeLoaded(
        {{"konfigurationen",
          {{{"name", "S"}, {"modus", "ki_pdf_trennen"}, {"anweisung_detail", "eigen"}, {"windows_ziel_pfad", "W:\\"}}}}},
        defaults)["konfigurationen"][0];
    EXPECT_EQ(own["anweisung_detail"], "eigen");
    EXPECT_EQ(own["windows_ziel_pfad"], "W:\\");
    EXPECT_EQ(keysOf(own), (std::vector<std::string>{"name", "modus", "anweisung_detail", "windows_ziel_pfad",
                                                     "gdt_ziel_pfad"}));

    const Json kept = SettingsManager::completeLoaded({{"gdt_dateiname_modus", "GDTIMP.GDT"}, {"x", 1}}, defaults);
    EXPECT_EQ(kept["gdt_dateiname_modus"], "GDTIMP.GDT");
    EXPECT_EQ(keysOf(kept).front(), "gdt_dateiname_modus") << "loaded keys keep their place";
    EXPECT_EQ(kept["x"], 1);
}

TEST_F(SettingsStoreTest, FolderDefaultsFillBlanksAndRewriteLegacyPaths) {
    struct Case {
        const char* networkBase;
        const char* value;     // of dexmora_doku_arzt
        std::string expected;  // of dexmora_doku_arzt
    };
    const std::vector<Case> cases{
        {"  /srv/praxis  ", "", "/srv/praxis/Doku_Arzt"},
        {"/srv/praxis/", "   ", "/srv/praxis/Doku_Arzt"},
        {"/srv/praxis", "/daten/arzt", "/daten/arzt"},
        {"/srv/praxis", "C:\\Orvane_Ordnerstruktur\\Doku_Arzt", "/srv/praxis/Doku_Arzt"},
        {"/srv/praxis", "c:/ORVANE_ordnerstruktur//doku_arzt/", "/srv/praxis/Doku_Arzt"},
        {"/srv/praxis", "C:\\Orvane_Ordnerstruktur\\alt\\..\\Email_Eingang", "/srv/praxis/Email_Eingang"},
        {"/srv/praxis", "C:\\Orvane_Ordnerstruktur\\Unbekannt", "C:\\Orvane_Ordnerstruktur\\Unbekannt"},
        {"/srv/praxis", "D:\\Orvane_Ordnerstruktur\\Doku_Arzt", "D:\\Orvane_Ordnerstruktur\\Doku_Arzt"},
        {"", "", base() + "/Doku_Arzt"},
    };
    for (const Case& c : cases) {
        Json map = {{"dexmora_network_base", c.networkBase}, {"dexmora_doku_arzt", c.value},
                    {"dexmora_patient_db", "/eigene/patienten.db"}};
        EXPECT_TRUE(SettingsManager::applyDefaultFolderPaths(map));
        EXPECT_EQ(map["dexmora_doku_arzt"], c.expected) << c.value;
        EXPECT_EQ(map["dexmora_patient_db"], "/eigene/patienten.db");
        EXPECT_EQ(map["dexmora_network_base"], c.networkBase) << "the base itself is not written";
        EXPECT_FALSE(SettingsManager::applyDefaultFolderPaths(map)) << "second pass changes nothing: " << c.value;
    }

    Json map = {{"dexmora_network_base", "/srv/p"},
                {"konfigurationen",
                 {{{"modus", "audio_transkription"}, {"pfad", " "}, {"ziel_pfad", "/eigen"}},
                  {{"modus", "ki_pdf_inhalt"}},
                  {{"modus", "ki_dateiname"}, {"pfad", ""}, {"windows_ziel_pfad", "C:/Orvane_Ordnerstruktur/GDT_Export"}}}}};
    SettingsManager::applyDefaultFolderPaths(map);
    const Json& p = map["konfigurationen"];
    EXPECT_EQ(p[0]["pfad"], "/srv/p/Callisk_Eingang");
    EXPECT_EQ(p[0]["ziel_pfad"], "/eigen");
    EXPECT_EQ(p[1]["pfad"], "/srv/p/Doku_Personal");
    EXPECT_EQ(p[1]["ziel_pfad"], "/srv/p/Doku_PVS");
    EXPECT_EQ(p[2]["pfad"], "");
    EXPECT_EQ(p[2]["windows_ziel_pfad"], "/srv/p/GDT_Export");
}

TEST_F(SettingsStoreTest, UseFolderRootMovesTheWholeStructure) {
    Json map = SettingsManager::buildDefaultSettings();
    SettingsManager::applyDefaultFolderPaths(map);
    map["dexmora_doku_arzt"] = "/anders";
    map["konfigurationen"][2]["pfad"] = "/stapel";

    SettingsManager::useFolderRoot(map, QStringLiteral(" /Volumes/Praxis "));

    EXPECT_EQ(map["dexmora_network_base"], "/Volumes/Praxis");
    for (const auto& [key, name] : kFolders) EXPECT_EQ(map[key], "/Volumes/Praxis/" + name) << key;
    for (const auto& [key, name] : kDatabases) EXPECT_EQ(map[key], "/Volumes/Praxis/Datenbanken/" + name) << key;
    const Json& p = map["konfigurationen"];
    EXPECT_EQ(p[0]["pfad"], "/Volumes/Praxis/Callisk_Eingang");
    EXPECT_EQ(p[0]["ziel_pfad"], "/Volumes/Praxis/Callisk_Ausgang");
    EXPECT_EQ(p[1]["pfad"], "/Volumes/Praxis/Doku_Personal");
    EXPECT_EQ(p[1]["ziel_pfad"], "/Volumes/Praxis/Doku_PVS");
    EXPECT_EQ(p[2]["pfad"], "/stapel");
    EXPECT_EQ(p[3]["pfad"], "");

    for (const char* bad : {"Praxis", "  ", "", "./x"}) {
        const Json before = map;
        try {
            SettingsManager::useFolderRoot(map, QString::fromUtf8(bad));
            ADD_FAILURE() << "accepted " << bad;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Bitte einen absoluten lokalen oder Netzwerkpfad eingeben.");
        }
        EXPECT_EQ(map, before);
    }
}

TEST_F(SettingsStoreTest, Getters) {
    auto& store = SettingsManager::instance();
    const std::string registry = (appDir() / "analysierte_dateien.db").string();
    const std::vector<std::pair<const char*, std::string>> dbCases{
        {"/data/REG.SQLITE", "/data/REG.SQLITE"}, {" /data/reg.Db ", "/data/reg.Db"},
        {"/data/reg", "/data/reg/analysierte_dateien.db"}, {"/data/reg.db3", "/data/reg.db3/analysierte_dateien.db"},
        {"  ", registry}};
    for (const auto& [value, expected] : dbCases) {
        store.settings()["db_ordner"] = value;
        EXPECT_EQ(s(store.currentDbPath()), expected) << value;
    }
    store.settings().erase("db_ordner");
    EXPECT_EQ(s(store.currentDbPath()), registry);

    store.settings()["ollama_host"] = "   ";
    EXPECT_EQ(store.ollamaHost(), QStringLiteral("http://localhost:11434"));
    store.settings()["ollama_host"] = " http://10.0.0.5:11434 ";
    EXPECT_EQ(store.ollamaHost(), QStringLiteral("http://10.0.0.5:11434"));
    store.settings()["ki_modell"] = "";
    EXPECT_EQ(store.kiModel(), QString());
    store.settings()["whisper_model_id"] = "medium";
    EXPECT_EQ(store.whisper().modelId, QStringLiteral("large-v3"));
    EXPECT_EQ(store.settings()["whisper_model_id"], "medium");
}

}  // namespace
}  // namespace orvane::app
