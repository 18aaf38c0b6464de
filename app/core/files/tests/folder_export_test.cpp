// The folder-structure document, its export to a file and the folder API.
#include <gtest/gtest.h>

#include <QCoro/QCoroTask>
#include <QFileDialog>
#include <QLineEdit>
#include <QTimer>
#include <QLabel>
#include <QTcpSocket>
#include <QTest>
#include <QWidget>

#include "core/files/folder_api.h"
#include "core/files/folder_structure.h"
#include "core/settings/settings_manager.h"
#include "core/shell/app_services.h"
#include "core/test_support/registry_test_support.h"
#include "core/test_support/test_support.h"
#include "orvane/common/json_text.h"
#include "orvane/testing/isolated_home.h"

namespace orvane::app {
namespace {

using namespace test;
using testsupport::runTask;

// Two audio pipelines (the first without an input folder), a document
// pipeline with its own GDT folder and one without.
Json practiceSettings() {
    return Json{{"gdt_ziel_pfad", "/p/GDT_Import"},
                {"dexmora_gdt_export", "/p/GDT_Export"},
                {"gdt_empfaenger_id", "PVS01"},
                {"gdt_sender_id", "ORV01"},
                {"gdt_zeichensatz", "ISO8859-1"},
                {"gdt_kennfeld", "DOKU"},
                {"gdt_kategorie", "Befund"},
                {"dexmora_doku_arzt", "/p/Doku_Arzt"},
                {"dexmora_callisk_in", ""},
                {"dexmora_email_in", "/p/Email_Eingang"},
                {"dexmora_papyra_templates", "/p/Papyra_Templates"},
                {"dexmora_patient_db", "/p/Datenbanken/patienten.db"},
                {"db_ordner", "/p/Datenbanken/analysierte_dateien.db"},
                {"konfigurationen",
                 Json::array({Json{{"name", "Diktat 1"}, {"modus", "Callisk"}, {"pfad", ""}, {"ziel_pfad", "/p/aus1"}},
                              Json{{"name", "Diktat 2"}, {"modus", "audio_transkription"}, {"pfad", "/p/ein2"},
                                   {"ziel_pfad", "/p/aus2"}},
                              Json{{"name", "Scan"}, {"modus", "Dokuorganizer"}, {"pfad", "/p/scan"},
                                   {"ziel_pfad", "/p/pvs"}, {"gdt_ziel_pfad", "/p/eigen"},
                                   {"windows_ziel_pfad", "\\\\srv\\pvs"}},
                              Json{{"name", "Umbenennen"}, {"modus", "ki_dateiname"}, {"pfad", "/p/x"},
                                   {"gdt_ziel_pfad", "  "}}})}};
}

TEST(FolderConfig, DocumentHasItsKeysInOrderAndDerivesFoldersFromThePipelines) {
    const Json doc = DexmoraExportService::generateFolderConfig(practiceSettings());
    const Json expected = Json::parse(R"({
      "pipelines": [
        {"name": "Diktat 1", "modus": "Callisk", "pfad": "", "ziel_pfad": "/p/aus1", "gdt_ziel_pfad": "",
         "effective_gdt_ziel_pfad": "/p/GDT_Import", "windows_ziel_pfad": ""},
        {"name": "Diktat 2", "modus": "audio_transkription", "pfad": "/p/ein2", "ziel_pfad": "/p/aus2", "gdt_ziel_pfad": "",
         "effective_gdt_ziel_pfad": "/p/GDT_Import", "windows_ziel_pfad": ""},
        {"name": "Scan", "modus": "Dokuorganizer", "pfad": "/p/scan", "ziel_pfad": "/p/pvs", "gdt_ziel_pfad": "/p/eigen",
         "effective_gdt_ziel_pfad": "/p/eigen", "windows_ziel_pfad": "\\\\srv\\pvs"},
        {"name": "Umbenennen", "modus": "ki_dateiname", "pfad": "/p/x", "ziel_pfad": "", "gdt_ziel_pfad": "  ",
         "effective_gdt_ziel_pfad": "/p/GDT_Import", "windows_ziel_pfad": ""}
      ],
      "core": {"gdtImportDir": "/p/GDT_Import", "gdtExportDir": "/p/GDT_Export", "gdtReceiver": "PVS01",
               "gdtSender": "ORV01", "gdtEncoding": "ISO8859-1", "gdtKennfeld": "DOKU", "gdtKategorie": "Befund"},
      "callisk": {"input": "/p/ein2", "output": "/p/aus1"},
      "doku": {"arzt": "/p/Doku_Arzt", "personal": "/p/scan", "pvs": "/p/pvs"},
      "email": {"inbox": "/p/Email_Eingang", "archiv": ""},
      "papyra": {"templates": "/p/Papyra_Templates", "transfer": ""},
      "databases": {"patients": "/p/Datenbanken/patienten.db", "users": "", "logs": "", "emails": "",
                    "pipeline": "/p/Datenbanken/analysierte_dateien.db"}
    })");
    // Key order is part of the document: compare the texts.
    EXPECT_EQ(doc.dump(2), expected.dump(2));
}

TEST(FolderConfig, SettingsWinOverPipelinesAndOddSettingsStillGiveTexts) {
    Json settings = practiceSettings();
    settings["dexmora_callisk_in"] = "/p/Callisk_Eingang";
    settings["dexmora_doku_pvs"] = "/p/Doku_PVS";
    settings["gdt_kennfeld"] = 7;
    const Json doc = DexmoraExportService::generateFolderConfig(settings);
    EXPECT_EQ(doc["callisk"]["input"], "/p/Callisk_Eingang");
    EXPECT_EQ(doc["doku"]["pvs"], "/p/Doku_PVS");
    EXPECT_EQ(doc["core"]["gdtKennfeld"], "7");

    const Json empty = DexmoraExportService::generateFolderConfig(Json::object());
    EXPECT_EQ(empty["pipelines"], Json::array());
    EXPECT_EQ(empty["callisk"]["input"], "");
}

TEST(SyncPayload, AddsThePlatformAndTheSharesAsThePracticeSoftwareReadsThem) {
    const Json doc = DexmoraExportService::generateSyncPayload(
        practiceSettings(), SmbShareMap{{QStringLiteral("/mnt/praxis"), QStringLiteral("\\\\nas\\praxis")}});
    std::vector<std::string> keys;
    for (const auto& item : doc.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"pipelines", "core", "callisk", "doku", "email", "papyra", "databases",
                                              "sourcePlatform", "shares"}));
    EXPECT_EQ(doc["sourcePlatform"], "macos");
    EXPECT_EQ(doc["shares"], Json::parse(R"([{"mac": "/mnt/praxis", "unc": "\\\\nas\\praxis"}])"));
}

class FolderExportTest : public orvane::testing::IsolatedHomeTest {
protected:
    void SetUp() override {
        IsolatedHomeTest::SetUp();
        LogConsole::instance().clear();
        writeText(home() / "mounts", "//nas/praxis /mnt/praxis cifs rw 0 0\n/dev/sda1 / ext4 rw 0 0\n");
        setMountTableFileForTesting(q(home() / "mounts"));
        runTask(SettingsManager::instance().init());
        Json& live = SettingsManager::instance().settings();
        const Json practice = practiceSettings();
        for (const auto& item : practice.items()) live[item.key()] = item.value();
    }
    void TearDown() override {
        DexmoraExportService::setSaveFileChooser({});
        setMountTableFileForTesting({});
        IsolatedHomeTest::TearDown();
    }
    // The dialog answers `path`; records what it was asked.
    void chooseFile(QString path) {
        DexmoraExportService::setSaveFileChooser(
            [this, path](QWidget*, QString title, QString name, QString extension, QString start) -> QCoro::Task<QString> {
                asked_ = QStringList{title, name, extension, start};
                co_return path;
            });
    }
    QStringList asked_;
};

TEST_F(FolderExportTest, ChosenNameWithoutExtensionGetsJsonAndTheNoticeShows) {
    QWidget screen;
    screen.resize(600, 400);
    screen.show();
    chooseFile(q(home() / "export" / "ordner"));
    fs::create_directories(home() / "export");

    runTask(DexmoraExportService::exportFoldersJson(&screen));

    // No base folder is set: the dialog opens in the default one, which the settings store made.
    EXPECT_EQ(asked_, (QStringList{QStringLiteral("Ordnerstruktur für Dexmora exportieren"),
                                   QStringLiteral("dexmora_ordner_sync.json"), QStringLiteral("json"),
                                   q(home() / "Orvane_Ordnerstruktur")}));
    const std::string written = readText(home() / "export" / "ordner.json");
    const Json expected = DexmoraExportService::generateSyncPayload(
        SettingsManager::instance().settings(), SmbShareMap{{QStringLiteral("/mnt/praxis"), QStringLiteral("\\\\nas\\praxis")}});
    EXPECT_EQ(written, common::app_json_text(expected));
    EXPECT_NE(written.find("\n  \"pipelines\": ["), std::string::npos) << "two-space indentation";
    auto* notice = screen.findChild<QLabel*>(QStringLiteral("transientNotice"));
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(notice->text(), QStringLiteral("Pipeline-Ordner als .json erfolgreich exportiert!"));
}

TEST_F(FolderExportTest, ThePlatformDialogOpensInTheBaseFolderAndItsChoiceIsWritten) {
    const fs::path base = home() / "Praxis";
    fs::create_directories(base);
    SettingsManager::instance().settings()["dexmora_network_base"] = base.string();
    QWidget screen;
    screen.resize(600, 400);
    screen.show();
    // The dialog as the user meets it: answered once it is up, then gone.
    QString openedIn;
    QString proposed;
    auto* answering = new QTimer(&screen);
    QObject::connect(answering, &QTimer::timeout, &screen, [&, answering] {
        auto* dialog = screen.findChild<QFileDialog*>();
        if (dialog == nullptr || !dialog->isVisible()) return;
        answering->stop();
        openedIn = dialog->directory().absolutePath();
        proposed = dialog->selectedFiles().value(0);
        // A name typed over the proposed one, as staff do, then "Speichern".
        auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        if (name) name->setText(QStringLiteral("sync"));
        static_cast<QDialog*>(dialog)->accept();
    });
    answering->start(20);
    runTask(DexmoraExportService::exportFoldersJson(&screen));
    EXPECT_EQ(openedIn, q(base));
    EXPECT_EQ(proposed, q(base / "dexmora_ordner_sync.json"));
    ASSERT_TRUE(fs::exists(base / "sync.json"));
    EXPECT_EQ(Json::parse(readText(base / "sync.json"))["doku"]["arzt"], "/p/Doku_Arzt");
    auto* notice = screen.findChild<QLabel*>(QStringLiteral("transientNotice"));
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(notice->text(), QStringLiteral("Pipeline-Ordner als .json erfolgreich exportiert!"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return screen.findChild<QFileDialog*>() == nullptr; }, 2000));
}

TEST_F(FolderExportTest, CancelWritesNothingAndAFailedWriteReachesTheCaller) {
    chooseFile({});
    runTask(DexmoraExportService::exportFoldersJson(nullptr));
    EXPECT_TRUE(fs::is_empty(home() / "Documents") || !fs::exists(home() / "Documents" / "dexmora_ordner_sync.json"));

    chooseFile(q(home() / "fehlt" / "ordner.JSON"));
    bool failed = false;
    try {
        runTask(DexmoraExportService::exportFoldersJson(nullptr));
    } catch (const std::runtime_error& e) {
        failed = true;
        EXPECT_NE(std::string(e.what()).find("ordner.JSON"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(failed);
    EXPECT_FALSE(fs::exists(home() / "fehlt"));
}

// One whole exchange with the folder API over a raw socket.
struct RawAnswer {
    int status = 0;
    QByteArray head;
    QByteArray body;
};

RawAnswer exchange(std::uint16_t port, const QByteArray& request) {
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    EXPECT_TRUE(socket.waitForConnected(3000));
    socket.write(request);
    QByteArray all;
    while (socket.state() == QAbstractSocket::ConnectedState) {
        if (!QTest::qWaitFor([&] { return socket.bytesAvailable() > 0 || socket.state() != QAbstractSocket::ConnectedState; },
                             5000)) {
            break;
        }
        all += socket.readAll();
    }
    all += socket.readAll();
    RawAnswer answer;
    const qsizetype end = all.indexOf("\r\n\r\n");
    answer.head = all.left(end);
    answer.body = end < 0 ? QByteArray() : all.mid(end + 4);
    answer.status = answer.head.mid(9, 3).toInt();
    return answer;
}

class FolderApiTest : public FolderExportTest {
protected:
    void SetUp() override {
        FolderExportTest::SetUp();
        api_.setLoopbackOnlyForTesting(true);
        runTask(api_.start());
        ASSERT_TRUE(api_.isRunning());
    }
    DexmoraApiService api_{0};
};

TEST_F(FolderApiTest, GetAnswersTheCurrentDocumentAndEverythingElseIsNotFound) {
    EXPECT_TRUE(logContains(QStringLiteral("[API] Dexmora REST-API Server läuft auf Port ") + QString::number(api_.port())));
    RawAnswer ok = exchange(api_.port(), "GET /api/folders HTTP/1.1\r\nHost: praxis\r\n\r\n");
    EXPECT_EQ(ok.status, 200);
    EXPECT_TRUE(ok.head.contains("\r\nAccess-Control-Allow-Origin: *"));
    EXPECT_TRUE(ok.head.contains("\r\nContent-Type: application/json"));
    const Json doc = Json::parse(ok.body.toStdString());
    EXPECT_EQ(ok.body.toStdString(), doc.dump()) << "compact JSON";
    EXPECT_EQ(doc["shares"], Json::parse(R"([{"mac": "/mnt/praxis", "unc": "\\\\nas\\praxis"}])"));
    EXPECT_EQ(doc["callisk"]["input"], "/p/ein2");

    // Built anew for every request.
    SettingsManager::instance().settings()["dexmora_callisk_in"] = "/p/neu";
    RawAnswer again = exchange(api_.port(), "GET /api/folders?x=1 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(Json::parse(again.body.toStdString())["callisk"]["input"], "/p/neu");

    for (const QByteArray& request : {QByteArray("POST /api/folders HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}"),
                                      QByteArray("GET /api/folders/ HTTP/1.1\r\n\r\n"),
                                      QByteArray("GET / HTTP/1.1\r\n\r\n"), QByteArray("HEAD /api/folders HTTP/1.1\r\n\r\n"),
                                      QByteArray("kein http\r\n\r\n")}) {
        const RawAnswer refused = exchange(api_.port(), request);
        EXPECT_EQ(refused.status, 404) << request.toStdString();
        EXPECT_EQ(refused.body, "Not Found") << request.toStdString();
        EXPECT_TRUE(refused.head.contains("\r\nAccess-Control-Allow-Origin: *")) << request.toStdString();
    }
}

TEST_F(FolderApiTest, StopDropsOpenConnectionsAndABusyPortLeavesTheServiceStopped) {
    QTcpSocket idle;
    idle.connectToHost(QStringLiteral("127.0.0.1"), api_.port());
    ASSERT_TRUE(idle.waitForConnected(3000));
    idle.write("GET /api/fol");  // an unfinished head
    QTest::qWait(50);
    const std::uint16_t port = api_.port();
    runTask(api_.start());  // a second start does nothing
    EXPECT_EQ(api_.port(), port);

    api_.stop();
    EXPECT_FALSE(api_.isRunning());
    EXPECT_TRUE(QTest::qWaitFor([&] { return idle.state() == QAbstractSocket::UnconnectedState; }, 3000));
    api_.stop();  // stopping twice is harmless

    // Another service cannot bind a port in use.
    DexmoraApiService first(0);
    first.setLoopbackOnlyForTesting(true);
    runTask(first.start());
    DexmoraApiService second(first.port());
    second.setLoopbackOnlyForTesting(true);
    runTask(second.start());
    EXPECT_FALSE(second.isRunning());
    EXPECT_TRUE(logContains(QStringLiteral("[API] Fehler beim Starten des REST-API-Servers: ")));
}

TEST_F(FolderApiTest, MainScreenEntryStartsAndStopsTheAppsService) {
    api_.stop();
    DexmoraApiService::instance().setPort(0);
    DexmoraApiService::instance().setLoopbackOnlyForTesting(true);
    const AppServices services = defaultAppServices();
    runTask(services.folderApi->start());
    ASSERT_TRUE(DexmoraApiService::instance().isRunning());
    EXPECT_EQ(exchange(DexmoraApiService::instance().port(), "GET /api/folders HTTP/1.1\r\n\r\n").status, 200);
    services.folderApi->stop();
    EXPECT_FALSE(DexmoraApiService::instance().isRunning());
}

}  // namespace
}  // namespace orvane::app
