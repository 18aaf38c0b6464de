// The voice-bot client against the route stand-in: start and poll, the
// backend check, previews and playback, synthesis and the calendar requests.
#include <gtest/gtest.h>

#include <QDir>

#include <orvane/testing/files.h>

#include <cstdlib>

#include "backend/tests/voice_bot_test_support.h"
#include "backend/voice_bot_config_manager.h"
#include "backend/voice_bot_service.h"

namespace orvane::app::backend::test {
namespace {

class VoiceBotClient : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        savedPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    }
    void TearDown() override {
        if (bot_) {
            QCoro::waitFor(bot_->shutdown());
            bot_.reset();
        }
        ::setenv("PATH", savedPath_.c_str(), 1);
        fake_.reset();
        ServiceTest::TearDown();
    }
    FakeVoicebot& fake(std::vector<std::string> extra = {}) {
        if (!fake_) fake_ = std::make_unique<FakeVoicebot>(home() / "fake-voicebot.log", std::move(extra));
        return *fake_;
    }
    // The client over an initialised backend service that points at the stand-in.
    VoiceBotService& bot(bool initialised = true) {
        if (!bot_) {
            if (initialised) {
                configurePorts(fake().port());
                backend_ = &service();
            } else {
                raw_ = std::make_unique<SonvaleServerService>(shortOptions());
                runTask(raw_->saveConfig({{"port", fake().port()}}));
                backend_ = raw_.get();
            }
            configs_ = std::make_shared<VoiceBotConfigManager>(std::make_shared<FakeSecretStore>());
            QCoro::waitFor(configs_->init());
            VoiceBotServiceOptions o;
            o.pollInterval = 100ms;
            o.connectAttempts = 5;
            o.attemptPause = 100ms;
            bot_ = std::make_unique<VoiceBotService>(backend_, configs_, o);
        }
        return *bot_;
    }
    // A player named paplay on PATH: records what it was given, sleeps, exits with `code`.
    fs::path installPlayer(int code, double seconds = 0) {
        const fs::path dir = home() / "players";
        const fs::path record = home() / "played.wav";
        writeScript(dir / "paplay", "cp \"$1\" '" + record.string() + "'\nsleep " + std::to_string(seconds) +
                                        "\necho 'Verbindung abgelehnt' >&2\nexit " + std::to_string(code));
        ::setenv("PATH", (dir.string() + ":" + savedPath_).c_str(), 1);
        return record;
    }
    QStringList tempLeftovers() const {
        return QDir(QDir::tempPath()).entryList({QStringLiteral("halvo_*")}, QDir::Dirs | QDir::NoDotAndDotDot);
    }

    std::string savedPath_;
    std::unique_ptr<FakeVoicebot> fake_;
    std::unique_ptr<SonvaleServerService> raw_;
    SonvaleServerService* backend_ = nullptr;
    std::shared_ptr<VoiceBotConfigManager> configs_;
    std::unique_ptr<VoiceBotService> bot_;
};

TEST_F(VoiceBotClient, StartIsPolledToRunningAndStopEndsThePoll) {
    SettingsManager::instance().settings()["dexmora_appointment_db"] = "  /praxis/termine.db ";
    VoiceBotService& b = bot();
    fake().control("POST", QStringLiteral("/_fake/logs"), Json{{"logs", {"[Bot] SIP registriert"}}});
    EXPECT_EQ(b.baseAddress(), QStringLiteral("http://127.0.0.1:%1/api/voicebot").arg(fake().port()));
    EXPECT_EQ(b.audioDebug().phase, "idle");
    EXPECT_FALSE(runTask(b.startBot()));
    EXPECT_EQ(b.status(), VoiceBotStatus::Starting);
    EXPECT_TRUE(b.pollingActive());
    ASSERT_TRUE(QTest::qWaitFor([&] { return b.status() == VoiceBotStatus::Running; }, 5000)) << b.errorMessage().toStdString();
    EXPECT_TRUE(b.liveAudioConnected());
    EXPECT_EQ(b.audioDebug().phase, "listening");
    EXPECT_EQ(b.audioDebug().rms, 120);
    ASSERT_TRUE(QTest::qWaitFor([&] { return b.logs() == QStringList{"[Bot] SIP registriert"}; }, 3000));

    // A second start while running sends nothing.
    EXPECT_FALSE(runTask(b.startBot()));
    const Json requests = fake().requests();
    int starts = 0;
    for (const Json& r : requests) {
        EXPECT_FALSE(r["headers"].contains("Origin")) << r.dump();
        if (r["path"] != "/api/voicebot/start") continue;
        ++starts;
        const Json body = Json::parse(r["body"].get<std::string>());
        EXPECT_EQ(body["appointmentDbPath"], "/praxis/termine.db");
        EXPECT_EQ(body.size(), 43u);
        EXPECT_EQ(r["headers"]["Content-Type"], "application/json");
    }
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(configs_->config.appointmentDbPath, "/praxis/termine.db");

    EXPECT_FALSE(runTask(b.stopBot()));
    EXPECT_EQ(b.status(), VoiceBotStatus::Stopped);
    EXPECT_FALSE(b.pollingActive());
    EXPECT_FALSE(b.liveAudioConnected());
}

TEST_F(VoiceBotClient, ATickAnsweredAfterTheStopDoesNotBringTheBotBack) {
    VoiceBotService& b = bot();
    EXPECT_FALSE(runTask(b.startBot()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return b.status() == VoiceBotStatus::Running; }, 5000));
    // From now on every status request is answered late.
    fake().rule({{"method", "GET"}, {"path", "/api/voicebot/status"}, {"delay_ms", 1000}, {"times", -1},
                 {"json", {{"status", "running"}}}});
    const int before = fake().count("GET", "/api/voicebot/status");
    ASSERT_TRUE(QTest::qWaitFor([&] { return fake().count("GET", "/api/voicebot/status") > before; }, 3000));
    EXPECT_FALSE(runTask(b.stopBot()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !b.pollInProgress(); }, 5000));
    EXPECT_EQ(b.status(), VoiceBotStatus::Stopped);
    EXPECT_FALSE(b.liveAudioConnected());
}

TEST_F(VoiceBotClient, StatusTextsMapToStates) {
    VoiceBotService& b = bot();
    struct Case {
        Json overlay;
        VoiceBotStatus status;
        QString message;
    };
    const Case cases[] = {
        {{{"status", "error"}, {"error_message", nullptr}}, VoiceBotStatus::Error, "Fehler im Modul."},
        {{{"status", "error"}, {"error_message", "SIP abgelehnt"}}, VoiceBotStatus::Error, "SIP abgelehnt"},
        {{{"status", "paused"}}, VoiceBotStatus::Stopped, ""},
        {{{"status", "running"}, {"audio_debug", nullptr}}, VoiceBotStatus::Running, ""},
    };
    EXPECT_FALSE(runTask(b.startBot()));
    for (const Case& c : cases) {
        fake().control("POST", QStringLiteral("/_fake/status"), c.overlay);
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return b.status() == c.status && (c.status != VoiceBotStatus::Error || b.errorMessage() == c.message); },
            3000))
            << c.overlay.dump() << " " << b.errorMessage().toStdString();
    }
    EXPECT_EQ(b.audioDebug().phase, "idle");
}

TEST_F(VoiceBotClient, AStartRefusedWith404ChecksTheBackendOnceAndRetriesOnce) {
    VoiceBotService& b = bot();
    fake().rule({{"method", "POST"}, {"path", "/api/voicebot/start"}, {"status", 404}, {"body", "fehlt"}});
    EXPECT_FALSE(runTask(b.startBot()));
    EXPECT_EQ(b.status(), VoiceBotStatus::Starting) << b.errorMessage().toStdString();
    EXPECT_EQ(fake().count("POST", "/api/voicebot/start"), 2);
    EXPECT_EQ(fake().count("GET", "/api/voicebot/tts/models"), 1);
}

TEST_F(VoiceBotClient, WithoutAnInitialisedBackendA404FailsTheStart) {
    VoiceBotService& b = bot(false);
    fake().rule({{"method", "POST"}, {"path", "/api/voicebot/start"}, {"status", 404}, {"body", "fehlt"}});
    EXPECT_FALSE(runTask(b.startBot()));
    EXPECT_EQ(b.status(), VoiceBotStatus::Error);
    // The fixed opening words, the German sentence, the backend's own words in parentheses.
    EXPECT_EQ(b.errorMessage(), "Verbindung zum Server fehlgeschlagen: Server meldete HTTP 404: Der Server kennt die "
                                "angefragte Adresse nicht. Bitte Serveradresse und Namen prüfen. (fehlt)");
    EXPECT_EQ(fake().count("POST", "/api/voicebot/start"), 1);
    EXPECT_EQ(fake().count("GET", "/api/voicebot/tts/models"), 0);
}

TEST_F(VoiceBotClient, AProbeAnswering500GoesOnToStartAndWait) {
    VoiceBotService& b = bot();
    fake().rule({{"method", "GET"}, {"path", "/api/voicebot/tts/models"}, {"status", 500}});
    EXPECT_FALSE(runTask(b.ensureTtsBackend()));
    // The backend service adopted the stand-in on its port; the first waiting probe answered.
    EXPECT_TRUE(backend_->isRunning()) << backend_->lastError().toStdString();
    EXPECT_GE(fake().count("GET", "/api/voicebot/tts/models"), 2);
    EXPECT_FALSE(b.backendConnectionRunning());
}

TEST_F(VoiceBotClient, ConcurrentBackendChecksShareOneConnection) {
    VoiceBotService& b = bot();
    fake().rule({{"method", "GET"}, {"path", "/api/voicebot/tts/models"}, {"delay_ms", 300}});
    QCoro::Task<> first = b.ensureTtsBackend();
    EXPECT_TRUE(b.backendConnectionRunning());
    QCoro::Task<> second = b.ensureTtsBackend();
    EXPECT_FALSE(runTask(std::move(first)));
    EXPECT_FALSE(runTask(std::move(second)));
    EXPECT_EQ(fake().count("GET", "/api/voicebot/tts/models"), 1);
    EXPECT_FALSE(b.backendConnectionRunning());
}

TEST_F(VoiceBotClient, BackendCheckFailures) {
    struct Case {
        bool initialised;
        Json health;
        std::string error;
    };
    const std::string module =
        ". Backend-Installation/Python-Abhängigkeiten prüfen; ein Neustart allein behebt fehlende Dateien nicht.";
    const Case cases[] = {
        {true, {{"voicebot_available", false}, {"voicebot_error", "ImportError: parlon"}},
         "Voice-Bot-Erweiterung konnte nicht geladen werden: ImportError: parlon" + module},
        {true, {{"voicebot_available", false}, {"voicebot_error", nullptr}},
         "Voice-Bot-Erweiterung konnte nicht geladen werden: Backend-Module fehlen" + module},
        {false, {{"voicebot_available", true}}, "veraltet"},
    };
    for (const Case& c : cases) {
        fake_.reset();
        if (bot_) QCoro::waitFor(bot_->shutdown());
        bot_.reset();
        VoiceBotService& b = bot(c.initialised);
        fake().rule({{"method", "GET"}, {"path", "/api/voicebot/tts/models"}, {"status", 404}, {"times", -1}});
        fake().control("POST", QStringLiteral("/_fake/health"), c.health);
        const std::optional<QString> error = runTask(b.ensureTtsBackend());
        ASSERT_TRUE(error) << c.health.dump();
        if (c.error == "veraltet") {
            EXPECT_EQ(*error, QStringLiteral("Sonvale-Backend unter %1 ist veraltet (TTS-Stimmenroute fehlt). Bitte das "
                                             "laufende Backend im Tab Sonvale stoppen und neu starten.")
                                  .arg(b.baseAddress()));
        } else {
            EXPECT_EQ(error->toStdString(), c.error);
        }
    }
}

TEST_F(VoiceBotClient, SilenceWhileStartingEndsInAnError) {
    VoiceBotService& b = bot();
    fake().rule({{"method", "GET"}, {"path", "/api/voicebot/status"}, {"never", true}, {"times", -1}});
    EXPECT_FALSE(runTask(b.startBot()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return b.status() == VoiceBotStatus::Error; }, 6000));
    EXPECT_EQ(b.errorMessage(), "Server antwortet nicht mehr.");
    EXPECT_FALSE(b.pollingActive());
    // Ticks never overlap: one request was in flight for the whole limit.
    EXPECT_EQ(fake().count("GET", "/api/voicebot/status"), 1);
}

TEST_F(VoiceBotClient, TheLibraryIsPolledUntilAllPreviewsAreReady) {
    VoiceBotService& b = bot();
    EXPECT_FALSE(runTask(b.configureTtsLibrary(configs_->config)));
    EXPECT_TRUE(b.pollingActive());
    ASSERT_TRUE(QTest::qWaitFor([&] { return b.previewCount() == 9 && b.readyPreviewCount() == 9; }, 5000))
        << b.readyPreviewCount() << "/" << b.previewCount();
    EXPECT_TRUE(b.libraryErrors().isEmpty());

    fake().rule({{"method", "POST"}, {"path", "/api/voicebot/tts/library"}, {"status", 404}});
    EXPECT_EQ(runTask(b.configureTtsLibrary(configs_->config)),
              QStringLiteral("Backend aktualisieren und neu starten: TTS-Bibliothek fehlt."));
}

TEST_F(VoiceBotClient, AnOlderSelectionAnsweringLastChangesNothing) {
    VoiceBotService& b = bot();
    EXPECT_FALSE(b.previewsMatch(configs_->config));
    VoiceBotConfig older = configs_->config;
    older.ttsModel = VoiceBotConfig::kOrpheusModel;
    fake().rule({{"method", "POST"},
                 {"path", "/api/voicebot/tts/previews/status"},
                 {"delay_ms", 1500},
                 {"json", {{"previews", {{{"speaker", "jana"}, {"state", "ready"}, {"error", nullptr}}}}}}});
    std::optional<QStringList> olderResult;
    auto first = [](VoiceBotService& s, VoiceBotConfig c, std::optional<QStringList>& out) -> QCoro::Task<> {
        QCoro::Task<QStringList> t = s.selectTtsPreviews(std::move(c));
        out = co_await t;
    }(b, older, olderResult);
    // The older request has reached the stand-in (and holds its delayed reply) before the newer one goes.
    ASSERT_TRUE(QTest::qWaitFor([&] { return fake().count("POST", "/api/voicebot/tts/previews/status") == 1; }, 3000));
    std::optional<QStringList> newerResult;
    EXPECT_FALSE(runTask([](VoiceBotService& s, VoiceBotConfig c, std::optional<QStringList>& out) -> QCoro::Task<> {
        QCoro::Task<QStringList> t = s.selectTtsPreviews(std::move(c));
        out = co_await t;
    }(b, configs_->config, newerResult)));
    EXPECT_FALSE(runTask(std::move(first)));
    ASSERT_TRUE(olderResult && newerResult);
    EXPECT_TRUE(olderResult->isEmpty());
    EXPECT_EQ(newerResult->size(), 9);
    EXPECT_EQ(b.previews().size(), 9u);

    VoiceBotConfig edited = configs_->config;
    edited.ttsSpeaker = QStringLiteral("vivian");
    EXPECT_TRUE(b.previewsMatch(edited));
    edited.ttsModel = VoiceBotConfig::kOrpheusModel;
    EXPECT_FALSE(b.previewsMatch(edited));

    // For every caller: the running poll asks the same route.
    fake().rule({{"method", "POST"}, {"path", "/api/voicebot/tts/previews/status"}, {"status", 503}, {"times", -1}});
    EXPECT_EQ(runTask([](VoiceBotService& s, VoiceBotConfig c) -> QCoro::Task<> {
                  QCoro::Task<QStringList> t = s.selectTtsPreviews(std::move(c));
                  co_await t;
              }(b, configs_->config)),
              QStringLiteral("Hörprobenstatus: HTTP 503. Backend ggf. neu starten."));
}

TEST_F(VoiceBotClient, APreviewIsPlayedOnceAndTheFolderRemoved) {
    SettingsManager::instance().settings()["whisper_language"] = "en";
    VoiceBotService& b = bot();
    const fs::path record = installPlayer(0, 1.0);
    std::optional<QString> firstError = std::optional<QString>(QStringLiteral("not finished"));
    auto first = [](VoiceBotService& s, VoiceBotConfig c, std::optional<QString>& out) -> QCoro::Task<> {
        out.reset();
        try {
            QCoro::Task<> t = s.previewVoice(QStringLiteral("m"), QStringLiteral("serena"), std::move(c));
            co_await t;
        } catch (const std::exception& e) {
            out = QString::fromUtf8(e.what());
        }
    }(b, configs_->config, firstError);
    ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(record); }, 5000));
    EXPECT_TRUE(b.previewBusy());
    EXPECT_EQ(runTask(b.previewVoice(QStringLiteral("m"), QStringLiteral("ryan"), configs_->config)),
              QStringLiteral("Eine Stimmvorschau läuft bereits."));
    EXPECT_FALSE(runTask(std::move(first)));
    EXPECT_FALSE(firstError) << firstError->toStdString();
    EXPECT_FALSE(b.previewBusy());
    const std::string played = orvane::testing::read_whole_file(record);
    EXPECT_EQ(played.size(), 44u);
    EXPECT_EQ(played.substr(0, 4), "RIFF");
    EXPECT_TRUE(tempLeftovers().isEmpty()) << tempLeftovers().join(',').toStdString();
    int previews = 0;
    for (const Json& r : fake().requests()) {
        if (r["path"] != "/api/voicebot/tts/preview") continue;
        ++previews;
        const Json body = Json::parse(r["body"].get<std::string>());
        EXPECT_EQ(body["language"], "en");
        EXPECT_EQ(body["modelId"], "m");
        EXPECT_EQ(body["speaker"], "serena");
        EXPECT_TRUE(body["config"].is_object());
    }
    EXPECT_EQ(previews, 1);
}

TEST_F(VoiceBotClient, PreviewAndSynthesisFailures) {
    VoiceBotService& b = bot();
    installPlayer(3);
    const auto preview = [&] { return runTask(b.previewVoice(QStringLiteral("m"), QStringLiteral("ryan"), configs_->config)); };
    const auto synth = [&](QString text) { return runTask(b.synthesizeAndPlay(text, configs_->config)); };
    const std::string preparing =
        "Diese Vorschau wird noch vorbereitet. Bitte Modellprofil speichern und Bibliotheksstatus prüfen.";
    struct Case {
        std::string path;
        Json reply;
        bool isPreview;
        std::string error;
    };
    const Case cases[] = {
        {"/api/voicebot/tts/preview", {{"status", 202}, {"json", {{"status", "pending"}}}}, true, preparing},
        {"/api/voicebot/tts/preview", {{"body", std::string("RIFF") + std::string(39, 'x')}}, true,
         "Das Backend lieferte keine WAV-Stimmvorschau."},
        {"/api/voicebot/tts/preview", {{"json", {{"error", "kaputt"}}}}, true, "Das Backend lieferte keine WAV-Stimmvorschau."},
        {"/api/voicebot/tts/preview", {{"status", 500}, {"body", "intern"}}, true,
         "Stimmvorschau: HTTP 500: Auf dem Server ist ein Fehler aufgetreten. Bitte es später erneut versuchen oder "
         "den Server neu starten. (intern)"},
        {"", Json(), true, "Stimmvorschau: Verbindung abgelehnt"},
        {"/api/voicebot/tts/synthesize", {{"body", std::string("RIFF") + std::string(39, 'x')}}, false,
         "Das Backend lieferte keine gültige WAV-Datei."},
        // A validation reply's English detail stays in parentheses behind the German sentence.
        {"/api/voicebot/tts/synthesize",
         {{"status", 422}, {"json", {{"detail", Json::array({{{"loc", {"body", "text"}}, {"msg", "field required"}}})}}}},
         false,
         "HTTP 422: Der Server hat die Anfrage abgelehnt. Bitte Serveradresse und Einstellungen prüfen. (field "
         "required)"},
        {"", Json(), false, "paplay: Verbindung abgelehnt"},
    };
    for (const Case& c : cases) {
        if (!c.path.empty()) {
            Json rule = c.reply;
            rule["method"] = "POST";
            rule["path"] = c.path;
            fake().rule(rule);
        }
        const std::optional<QString> error = c.isPreview ? preview() : synth(QStringLiteral("Guten Tag"));
        ASSERT_TRUE(error) << c.error;
        EXPECT_EQ(error->toStdString(), c.error);
        EXPECT_FALSE(b.previewBusy());
    }
    EXPECT_TRUE(b.logs().join('\n').contains(QStringLiteral("Stimmvorschau fehlgeschlagen: ") + QString::fromStdString(preparing)));
    EXPECT_TRUE(tempLeftovers().isEmpty());

    // Blank text sends nothing.
    const int before = fake().count("POST", "/api/voicebot/tts/synthesize");
    EXPECT_FALSE(synth(QStringLiteral("  \n ")));
    EXPECT_EQ(fake().count("POST", "/api/voicebot/tts/synthesize"), before);
}

TEST_F(VoiceBotClient, CalendarRequestsAnswerWithObjects) {
    VoiceBotService& b = bot();
    const auto sync = [&] {
        Json out;
        EXPECT_FALSE(runTask([](VoiceBotService& s, VoiceBotConfig c, Json& o) -> QCoro::Task<> {
            QCoro::Task<Json> t = s.triggerCaldavSync(std::move(c));
            o = co_await t;
        }(b, configs_->config, out)));
        return out;
    };
    const auto test = [&](QString url) {
        Json out;
        EXPECT_FALSE(runTask([](VoiceBotService& s, QString u, Json& o) -> QCoro::Task<> {
            VoiceBotConfig shown;
            shown.caldavUrl = u;
            shown.caldavUser = QStringLiteral("praxis");
            shown.caldavPassword = QStringLiteral("pw");
            shown.caldavCalendarName = QStringLiteral("Termine");
            QCoro::Task<Json> t = s.testCaldavConnection(std::move(shown));
            o = co_await t;
        }(b, url, out), 40000));
        return out;
    };
    EXPECT_EQ(sync(), (Json{{"message", "3 Termine synchronisiert"}, {"success", true}}));
    fake().rule({{"method", "POST"}, {"path", "/api/voicebot/caldav/sync"}, {"status", 500}, {"body", "Fehler X"}});
    EXPECT_EQ(sync(), (Json{{"success", false},
                            {"message", "HTTP 500: Auf dem Server ist ein Fehler aufgetreten. Bitte es später erneut "
                                        "versuchen oder den Server neu starten. (Fehler X)"}}));
    fake().rule({{"method", "POST"}, {"path", "/api/voicebot/caldav/sync"}, {"body", "kein json"}});
    EXPECT_EQ(sync()["success"], false);

    EXPECT_EQ(test(QStringLiteral("https://anna:geheim@dav.praxis/cal/"))["success"], true);
    const QString log = b.logs().join('\n');
    EXPECT_TRUE(log.contains(QStringLiteral("Prüfe CalDAV-Verbindung zu https://***@dav.praxis/cal/..."))) << log.toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("geheim")));
    for (const Json& r : fake().requests()) {
        if (r["path"] != "/api/voicebot/caldav/test") continue;
        EXPECT_EQ(Json::parse(r["body"].get<std::string>()),
                  (Json{{"calendarProvider", "caldav"},
                        {"caldavUrl", "https://anna:geheim@dav.praxis/cal/"},
                        {"caldavUser", "praxis"},
                        {"caldavPassword", "pw"},
                        {"caldavCalendarName", "Termine"},
                        {"outlookClientId", ""},
                        {"outlookTenantId", "common"},
                        {"outlookClientSecret", ""}}));
    }

    // No backend at all: still an object.
    fake_.reset();
    const Json gone = test(QStringLiteral("https://dav.praxis"));
    EXPECT_EQ(gone["success"], false);
    EXPECT_TRUE(QString::fromStdString(gone["message"].get<std::string>()).startsWith(QStringLiteral("Fehler: ")));
}

TEST_F(VoiceBotClient, ModelsDownloadsAndTheLanguageModelList) {
    VoiceBotService& b = bot();
    TtsModelInventory models;
    EXPECT_FALSE(runTask([](VoiceBotService& s, VoiceBotConfig c, TtsModelInventory& o) -> QCoro::Task<> {
        QCoro::Task<TtsModelInventory> t = s.fetchTtsModels(std::move(c));
        o = co_await t;
    }(b, configs_->config, models)));
    EXPECT_EQ(models, (TtsModelInventory{{VoiceBotConfig::kDefaultTtsModel, true}}));
    fake().rule({{"method", "POST"},
                 {"path", "/api/voicebot/tts/models"},
                 {"json",
                  {{"models",
                    {{{"id", "other"}, {"installed", true}, {"error", nullptr}},
                     {{"id", VoiceBotConfig::kDefaultTtsModel.toStdString()}, {"installed", false}, {"error", "Datei fehlt"}}}}}}});
    EXPECT_EQ(runTask([](VoiceBotService& s, VoiceBotConfig c) -> QCoro::Task<> {
                  QCoro::Task<TtsModelInventory> t = s.fetchTtsModels(std::move(c));
                  co_await t;
              }(b, configs_->config)),
              VoiceBotConfig::kDefaultTtsModel + QStringLiteral(": Datei fehlt"));

    EXPECT_FALSE(runTask(b.triggerTtsDownload(QStringLiteral("m"), configs_->config)));
    EXPECT_TRUE(b.isDownloadingTts());
    EXPECT_TRUE(b.pollingActive());
    ASSERT_TRUE(QTest::qWaitFor([&] { return b.downloadProgress() == "50%"; }, 3000));
    fake().rule({{"method", "POST"}, {"path", "/api/voicebot/download_tts"}, {"status", 409}, {"body", "läuft"}});
    EXPECT_EQ(runTask(b.triggerTtsDownload(QStringLiteral("m"), configs_->config)),
              QStringLiteral("Server meldete HTTP 409: Der Server hat die Anfrage abgelehnt. Bitte Serveradresse und "
                             "Einstellungen prüfen. (läuft)"));

    fake().rule({{"method", "GET"}, {"path", "/api/tags"}, {"json", {{"models", {{{"name", "qwen2.5:7b"}}, {{"name", "llama3"}}}}}}});
    QStringList names;
    EXPECT_FALSE(runTask([](VoiceBotService& s, QString h, QStringList& o) -> QCoro::Task<> {
        QCoro::Task<QStringList> t = s.fetchOllamaModels(h);
        o = co_await t;
    }(b, QStringLiteral("127.0.0.1:%1").arg(fake().port()), names)));
    EXPECT_EQ(names, (QStringList{"qwen2.5:7b", "llama3"}));
    fake().rule({{"method", "GET"}, {"path", "/api/tags"}, {"status", 503}});
    EXPECT_EQ(runTask([](VoiceBotService& s, QString h) -> QCoro::Task<> {
                  QCoro::Task<QStringList> t = s.fetchOllamaModels(h);
                  co_await t;
              }(b, QStringLiteral("http://127.0.0.1:%1").arg(fake().port()))),
              QStringLiteral("Ollama unter http://127.0.0.1:%1 meldet HTTP 503: Der Server ist gerade nicht bereit. "
                             "Bitte prüfen, ob er läuft, und es später erneut versuchen.")
                  .arg(fake().port()));
}

}  // namespace
}  // namespace orvane::app::backend::test
