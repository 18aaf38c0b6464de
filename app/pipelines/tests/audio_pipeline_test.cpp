// The audio pipeline: German dictations made with espeak-ng and ffmpeg (MP3
// and M4A) through the real ffmpeg, fake-whisper-cli for the transcription
// and fake-llm for the patient data; the transcript's fields and key order,
// the e-mail metadata, the failure paths, a stop during the conversion, and a
// recording dropped into a watched folder that is its own target.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>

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
#include "pipelines/audio_pipeline.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace orvane::app;
using orvane::app::test::Json;
using orvane::app::test::logContains;
using orvane::app::test::q;
using orvane::app::test::readText;
using orvane::app::test::spinFor;
using orvane::app::test::spinUntil;
using orvane::app::test::writeText;
using orvane::app::testsupport::runTask;
using orvane::testing::FakeLlm;

namespace {

TEST(AudioTranscription, TextAndDurationFromWhisperOutput) {
    struct Case {
        const char* output;
        double duration;
        const char* text;
    };
    const Case cases[] = {
        {R"({"transcription": [{"offsets": {"from": 0, "to": 5000}, "text": " Guten Tag, "},
                               {"offsets": {"from": 5000, "to": 12345}, "text": " hier spricht Anna. "}]})",
         12.35, "Guten Tag, hier spricht Anna."},
        {R"({"segments": [{"end": 7.456, "text": "eins"}, {"end": "8.5", "text": "  "}, {"end": "x", "text": "zwei"}]})",
         8.5, "eins zwei"},
        {R"({"transcription": [{"offsets": {"to": 999}, "text": "kurz"}]})", 999, "kurz"},
        {R"({"transcription": "kein Array", "segments": [{"end": 2, "text": "b"}]})", 2, "b"},
        {R"({})", 0, ""},
    };
    for (const Case& c : cases) {
        const AudioPipeline::Transcription t = AudioPipeline::extractTextAndDuration(Json::parse(c.output));
        EXPECT_DOUBLE_EQ(t.durationSeconds, c.duration) << c.output;
        EXPECT_EQ(t.text, QString::fromUtf8(c.text)) << c.output;
    }
}

TEST(AudioTranscription, NamesAreCapitalisedAndDatesRecognised) {
    const std::pair<const char*, const char*> names[] = {
        {"anna", "Anna"}, {"HUBER", "Huber"}, {"  mÜller ", "Müller"}, {"", ""}, {"von der heide", "Von der heide"}};
    for (const auto& [raw, capitalised] : names) {
        EXPECT_EQ(AudioPipeline::_capitalize(QString::fromUtf8(raw)), QString::fromUtf8(capitalised)) << raw;
    }
    const std::pair<const char*, bool> dates[] = {
        {"2026-12-30T10:15:00Z", true}, {"2026-12-30 10:15:00.123456", true}, {"20261230T101500+0100", true},
        {"2026-12-30", true},           {"30.12.2026", false},                {"Tue, 30 Dec 2026 10:15:00", false},
        {"", false},
    };
    for (const auto& [text, reads] : dates) EXPECT_EQ(AudioPipeline::readsAsDateTime(QString::fromUtf8(text)), reads) << text;
}

Json answer(const std::string& content) {
    return Json{{"json", {{"model", "m"}, {"message", {{"role", "assistant"}, {"content", content}}}, {"done", true}}}};
}

const char* kWhisperOutput =
    R"({"transcription": [{"offsets": {"from": 0, "to": 5000}, "text": " Guten Tag, hier spricht Anna Huber,"},
                          {"offsets": {"from": 5000, "to": 12345}, "text": " geboren am 1.2.1980. Bitte um Rückruf."}]})";
const char* kPatientAnswer =
    R"(Ergebnis: {"firstName": "anna", "lastName": "HUBER", "birthDate": " 12.03.1980 ", "patientPhoneNumber": ""})";

class AudioPipelineTest : public orvane::testing::IsolatedHomeTest {
protected:
    void SetUp() override {
        IsolatedHomeTest::SetUp();
        LogConsole::instance().clear();
        in = home() / "Callisk_Eingang";
        out = home() / "Callisk_Ausgang";
        fs::create_directories(in);
        const fs::path bin = home() / "whisper-bin";
        fs::create_directories(bin);
        fs::create_symlink(orvane::testing::built_program("fake-whisper-cli"), bin / "whisper-cli");
        fs::create_directories(home() / "models");
        writeText(home() / "models" / "ggml-small.bin", "model");
        writeText(home() / "whisper.json", kWhisperOutput);
        record = home() / "whisper-args.txt";
        ::setenv("FAKE_WHISPER_CLI_OUTPUT", (home() / "whisper.json").c_str(), 1);
        ::setenv("FAKE_WHISPER_CLI_RECORD", record.c_str(), 1);
        ::setenv("FAKE_WHISPER_CLI_COPY_INPUT", (home() / "given.wav").c_str(), 1);
        registry = std::make_unique<DatabaseManager>([db = q(home() / "registry.db")] { return db; });
        pipeline = std::make_shared<AudioPipeline>(registry.get());
    }
    void TearDown() override {
        if (runner) runTask(runner->stop());
        runner.reset();
        for (const char* v : {"FAKE_WHISPER_CLI_OUTPUT", "FAKE_WHISPER_CLI_RECORD", "FAKE_WHISPER_CLI_COPY_INPUT",
                              "FAKE_WHISPER_CLI_EXIT", "FAKE_WHISPER_CLI_STDERR"}) {
            ::unsetenv(v);
        }
        registry.reset();
        IsolatedHomeTest::TearDown();
    }
    FakeLlm& serve(Json replies) {
        llm = std::make_unique<FakeLlm>(home() / "fake-llm", Json{{"routes", {{"POST /api/chat", std::move(replies)}}}});
        SettingsManager::instance().settings()["ollama_host"] = llm->url();
        return *llm;
    }
    Json settings(const fs::path& target) const {
        const Json entry = {{"name", "Audio-Transkription"}, {"modus", "Callisk"}, {"pfad", in.string()},
                            {"ziel_pfad", target.string()},     {"anweisung", "Finde die Patientendaten."}};
        return Json{{"konfigurationen", Json::array({entry})},
                    {"ki_modell", "testmodell"},
                    {"whisper_model_id", "small"},
                    {"whisper_language", "de"},
                    {"whisper_bin_dir", (home() / "whisper-bin").string()},
                    {"whisper_model_dir", (home() / "models").string()}};
    }
    // A German dictation spoken by espeak-ng, encoded by ffmpeg after its extension.
    static void dictate(const fs::path& target, const std::string& text) {
        const QString wav = q(target) + QStringLiteral(".src.wav");
        ASSERT_EQ(QProcess::execute(QStringLiteral("espeak-ng"), {QStringLiteral("-v"), QStringLiteral("de"),
                                                                  QStringLiteral("-w"), wav, QString::fromStdString(text)}),
                  0);
        ASSERT_EQ(QProcess::execute(QStringLiteral("ffmpeg"), {QStringLiteral("-v"), QStringLiteral("error"),
                                                               QStringLiteral("-y"), QStringLiteral("-i"), wav, q(target)}),
                  0);
        QFile::remove(wav);
    }
    void processAll(const fs::path& file, const Json& s, StopQuery stop = [] { return false; },
                    std::optional<int> workerId = std::nullopt) {
        runTask(pipeline->processAudio(q(file), s["konfigurationen"][0], s, std::move(stop), workerId));
    }
    bool registered(const fs::path& file) const { return runTask(registry->istInDatenbank(q(file))); }
    std::vector<std::string> whisperArguments() const {
        std::vector<std::string> args;
        if (!fs::exists(record)) return args;
        std::string all = readText(record);
        std::size_t start = 0;
        for (std::size_t end; (end = all.find('\n', start)) != std::string::npos; start = end + 1) {
            args.push_back(all.substr(start, end - start));
        }
        return args;
    }
    // Temporary WAV and transcript files, in the app's private folder or the system's.
    static std::vector<std::string> temporaries() {
        std::vector<std::string> found;
        for (const QString& folder : {QDir::tempPath(), temporaryCopiesFolder()}) {
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(folder.toStdString(), ec)) {
                const std::string name = e.path().filename().string();
                if (name.ends_with("_tmp.wav") || name.ends_with(".json")) found.push_back(name);
            }
        }
        return found;
    }

    fs::path in, out, record;
    std::unique_ptr<DatabaseManager> registry;
    std::shared_ptr<AudioPipeline> pipeline;
    std::unique_ptr<FakeLlm> llm;
    PipelineDispatcher dispatcher;
    std::unique_ptr<PipelineRunner> runner;
};

class AudioFormats : public AudioPipelineTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(AudioFormats, DictationWithEmailGivesTheTranscript) {
    FakeLlm& server = serve(Json::array({answer(kPatientAnswer)}));
    const fs::path recording = in / ("anruf." + GetParam());
    dictate(recording, "Guten Tag, hier spricht Anna Huber. Bitte rufen Sie mich zurück.");
    writeText(in / "mail_4711.json", R"({"attachment": ")" + recording.filename().string() +
                                         R"(", "subject": "Neue Sprachnachricht", "body": "Anruf von\nRufnummer:  0171 234 56 78 \nDauer 12 s", "timestamp": "2026-12-30T10:15:00Z"})");
    processAll(recording, settings(out), [] { return false; }, 2);

    const fs::path transcript = out / "anruf.json";
    ASSERT_TRUE(fs::exists(transcript)) << LogConsole::instance().lines().join(u'\n').toStdString();
    const Json t = Json::parse(readText(transcript));
    std::vector<std::string> keys;
    for (const auto& [k, v] : t.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"sourceFile", "timestamp", "emailDate", "text", "language", "model",
                                              "durationSeconds", "patientFirstName", "patientLastName",
                                              "patientBirthDate", "patientPhoneNumber"}));
    EXPECT_EQ(t["sourceFile"], recording.string());
    EXPECT_TRUE(AudioPipeline::readsAsDateTime(QString::fromStdString(t["timestamp"].get<std::string>())));
    EXPECT_EQ(t["emailDate"], "2026-12-30T10:15:00Z");
    EXPECT_EQ(t["text"], "Guten Tag, hier spricht Anna Huber, geboren am 1.2.1980. Bitte um Rückruf.");
    EXPECT_EQ(t["language"], "de");
    EXPECT_EQ(t["model"], "whisper-cpp");
    EXPECT_DOUBLE_EQ(t["durationSeconds"].get<double>(), 12.35);
    EXPECT_EQ(t["patientFirstName"], "Anna");
    EXPECT_EQ(t["patientLastName"], "Huber");
    EXPECT_EQ(t["patientBirthDate"], "12.03.1980");
    EXPECT_EQ(t["patientPhoneNumber"], "0171 234 56 78");
    EXPECT_TRUE(readText(transcript).starts_with("{\n  \"sourceFile\": "));

    // The recording stays and is registered with its transcript; the e-mail JSON is gone.
    EXPECT_TRUE(fs::exists(recording));
    EXPECT_TRUE(registered(recording));
    EXPECT_TRUE(registered(transcript));
    EXPECT_FALSE(fs::exists(in / "mail_4711.json"));
    EXPECT_TRUE(temporaries().empty());

    // ffmpeg made 16 kHz mono PCM for whisper, which got the documented command line.
    const std::string wav = readText(home() / "given.wav");
    ASSERT_GT(wav.size(), 44u);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(static_cast<unsigned char>(wav[22]), 1u);                                           // channels
    EXPECT_EQ(static_cast<unsigned char>(wav[24]) | static_cast<unsigned char>(wav[25]) << 8, 16000);  // rate
    EXPECT_EQ(static_cast<unsigned char>(wav[34]), 16u);                                          // bits
    const std::vector<std::string> args = whisperArguments();
    ASSERT_EQ(args.size(), 14u);
    EXPECT_EQ(args[0], "-m");
    EXPECT_EQ(args[1], (home() / "models" / "ggml-small.bin").string());
    EXPECT_EQ((std::vector<std::string>{args[2], args[3], args[4]}), (std::vector<std::string>{"-l", "de", "-f"}));
    EXPECT_TRUE(args[5].ends_with("_anruf_tmp.wav"));
    EXPECT_EQ((std::vector<std::string>{args[6], args[7]}), (std::vector<std::string>{"-oj", "-of"}));
    EXPECT_EQ(args[8] + "_tmp.wav", args[5]);
    EXPECT_EQ((std::vector<std::string>(args.begin() + 9, args.end())),
              (std::vector<std::string>{"--entropy-thold", "2.8", "--logprob-thold", "-1.0", "--"}));

    // The model got the transcript and the e-mail's subject and body.
    const auto chats = server.requests_to("/api/chat");
    ASSERT_EQ(chats.size(), 1u);
    const Json body = Json::parse(chats[0]["body"].get<std::string>());
    EXPECT_EQ(body["model"], "testmodell");
    EXPECT_EQ(body["messages"][0]["content"], "Finde die Patientendaten.");
    EXPECT_EQ(body["messages"][1]["content"],
              "Transkript:\nGuten Tag, hier spricht Anna Huber, geboren am 1.2.1980. Bitte um Rückruf.\n\nE-Mail "
              "Metadaten:\nBetreff: Neue Sprachnachricht\nInhalt: Anruf von\nRufnummer:  0171 234 56 78 \nDauer 12 s");

    for (const char* line : {"[START AUDIO] Verarbeite Audiodatei: anruf.", " -> 1/3 Konvertiere Audio (ffmpeg)...",
                             " -> 2/3 Transkribiere Audio (Whisper)...", " -> Whisper abgeschlossen in 0s.",
                             " -> 3/3 Extrahiere Patientendaten mit Ollama (testmodell)...",
                             "[AUDIO ERFOLG] Transkript gespeichert: anruf.json"}) {
        EXPECT_TRUE(logContains(QString::fromUtf8(line))) << line;
    }
    // On the runner's second worker every line says so.
    EXPECT_TRUE(LogConsole::instance().lines().filter(QStringLiteral("[START AUDIO]")).value(0).contains(
        QStringLiteral("\n[Worker-1 | anruf.")));
    EXPECT_TRUE(logContains(QStringLiteral("[Worker-1 | anruf.") + QString::fromStdString(GetParam()) +
                            QStringLiteral("] [AUDIO ERFOLG] Transkript gespeichert: anruf.json")));

    // Processed once: a second call does nothing.
    processAll(recording, settings(out));
    EXPECT_EQ(server.requests_to("/api/chat").size(), 1u);
    EXPECT_FALSE(fs::exists(out / "anruf_1.json"));
}

INSTANTIATE_TEST_SUITE_P(Dictations, AudioFormats, ::testing::Values("mp3", "m4a"));

TEST_F(AudioPipelineTest, EmailDateComesFromTheFirstCompanionThatExists) {
    const fs::path recording = in / "a.mp3";
    writeText(recording, "x");
    EXPECT_EQ(runTask(AudioPipeline::readEmailDate(q(recording), std::nullopt)), std::nullopt);
    writeText(in / "a.json", R"({"timestamp": "2026-01-05T08:00:00"})");
    EXPECT_EQ(runTask(AudioPipeline::readEmailDate(q(recording), std::nullopt)), QStringLiteral("2026-01-05T08:00:00"));
    writeText(in / "mail.json", R"({"timestamp": "gestern"})");
    EXPECT_EQ(runTask(AudioPipeline::readEmailDate(q(recording), q(in / "mail.json"))), std::nullopt);
    writeText(in / "a.meta", R"({"emailDate": "2026-01-04 07:00"})");
    EXPECT_EQ(runTask(AudioPipeline::readEmailDate(q(recording), q(in / "mail.json"))), QStringLiteral("2026-01-04 07:00"));
    writeText(in / "a.mp3.meta", "kein JSON");
    EXPECT_EQ(runTask(AudioPipeline::readEmailDate(q(recording), q(in / "mail.json"))), std::nullopt);
}

TEST_F(AudioPipelineTest, MalformedAnswerGivesEmptyPatientFieldsAndTheDateFromTheTranscript) {
    serve(Json::array({answer("{\"firstName\": \"Anna\", kaputt}")}));
    const fs::path recording = in / "anruf.mp3";
    dictate(recording, "Hallo");
    processAll(recording, settings(out));
    ASSERT_TRUE(fs::exists(out / "anruf.json")) << LogConsole::instance().lines().join(u'\n').toStdString();
    const Json t = Json::parse(readText(out / "anruf.json"));
    EXPECT_EQ(t["patientFirstName"], "");
    EXPECT_EQ(t["patientLastName"], "");
    EXPECT_EQ(t["patientBirthDate"], "1.2.1980");
    EXPECT_EQ(t["patientPhoneNumber"], "");
    EXPECT_EQ(t["emailDate"], nullptr);
    EXPECT_TRUE(logContains(QStringLiteral("[Main | anruf.mp3] [KI FEHLER] JSON konnte nicht geparst werden: ")));
    EXPECT_TRUE(registered(recording));
}

TEST_F(AudioPipelineTest, FailuresLeaveTheRecordingUnregisteredInItsFolder) {
    struct Case {
        const char* name;
        bool validAudio;
        std::function<void(const fs::path& home)> prepare;
        const char* log;
        bool whisperRan;
    };
    const Case cases[] = {
        {"kaputt.mp3", false, [](const fs::path&) {},
         "[Main | kaputt.mp3] [AUDIO FEHLER] Verarbeitung fehlgeschlagen: FFmpeg Fehler: ", false},
        {"ohne_modell.mp3", true, [](const fs::path& home) { fs::remove(home / "models" / "ggml-small.bin"); },
         "[AUDIO FEHLER] Whisper-Programm oder Modell (", false},
        {"ohne_programm.mp3", true,
         [](const fs::path& home) {
             writeText(home / "models" / "ggml-small.bin", "model");
             fs::remove(home / "whisper-bin" / "whisper-cli");
         },
         ") fehlt. Bitte Einstellungen → Spracherkennung prüfen.", false},
        {"whisper_fehler.mp3", true,
         [](const fs::path& home) {
             fs::create_symlink(orvane::testing::built_program("fake-whisper-cli"), home / "whisper-bin" / "whisper-cli");
             ::setenv("FAKE_WHISPER_CLI_EXIT", "1", 1);
             ::setenv("FAKE_WHISPER_CLI_STDERR", "GPU nicht gefunden", 1);
         },
         "[AUDIO FEHLER] Verarbeitung fehlgeschlagen: Whisper Fehler: GPU nicht gefunden", true},
    };
    serve(Json::array({answer(kPatientAnswer)}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogConsole::instance().clear();
        fs::remove(record);
        const fs::path recording = in / c.name;
        if (c.validAudio) dictate(recording, "Hallo");
        else writeText(recording, "das ist kein Audio");
        c.prepare(home());
        processAll(recording, settings(out));
        EXPECT_TRUE(logContains(QString::fromUtf8(c.log))) << LogConsole::instance().lines().join(u'\n').toStdString();
        EXPECT_TRUE(fs::exists(recording));
        EXPECT_FALSE(registered(recording));
        EXPECT_EQ(fs::exists(record), c.whisperRan);
        EXPECT_TRUE(temporaries().empty());
    }
    EXPECT_FALSE(fs::exists(out) && !fs::is_empty(out));
    EXPECT_TRUE(llm->requests_to("/api/chat").empty());
}

TEST_F(AudioPipelineTest, StopDuringTheConversionLeavesNothingBehind) {
    serve(Json::array({answer(kPatientAnswer)}));
    const fs::path recording = in / "anruf.mp3";
    dictate(recording, "Guten Tag, hier spricht Anna Huber.");
    // Answers true once the conversion has begun writing its WAV file, in the
    // app's private folder, owner-only.
    bool privateWav = false;
    const StopQuery stop = [&privateWav] {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(temporaryCopiesFolder().toStdString(), ec)) {
            if (!e.path().filename().string().ends_with("_anruf_tmp.wav")) continue;
            privateWav = (fs::status(e.path()).permissions() & (fs::perms::group_all | fs::perms::others_all)) ==
                         fs::perms::none;
            return true;
        }
        return false;
    };
    processAll(recording, settings(out), stop);
    EXPECT_TRUE(privateWav);
    EXPECT_TRUE(temporaries().empty());
    EXPECT_FALSE(registered(recording));
    EXPECT_FALSE(fs::exists(record));
    EXPECT_FALSE(fs::exists(out / "anruf.json"));
}

TEST_F(AudioPipelineTest, RecordingDroppedIntoItsOwnTargetFolderKeepsItsTranscript) {
    serve(Json::array({answer(kPatientAnswer)}));
    dictate(in / "anruf.mp3", "Guten Tag, hier spricht Anna Huber.");
    // The e-mail JSON of the waiting recording is older than the clean-up's
    // limit for orphans; the runner's scan cleans the folder before it
    // hands the recording over.
    writeText(in / "anruf.json", R"({"subject": "Sprachnachricht", "body": "Rufnummer: 089 123"})");
    fs::last_write_time(in / "anruf.json", fs::file_time_type::clock::now() - 1h);

    registerAudioPipeline(dispatcher, pipeline);
    RunnerDependencies deps;
    deps.registry = registry.get();
    deps.dispatcher = &dispatcher;
    deps.dbPath = [] { return QStringLiteral("registry.db"); };
    RunnerTiming timing;
    timing.monitorPeriod = 200ms;
    timing.workerPause = 0ms;
    timing.completion.pollInterval = 30ms;
    timing.completion.limit = 10s;
    deps.timing = timing;
    runner = std::make_unique<PipelineRunner>(std::move(deps));
    runTask(runner->start(settings(in)));

    ASSERT_TRUE(spinUntil([&] { return logContains(QStringLiteral("[AUDIO ERFOLG] Transkript gespeichert: ")); }, 30000))
        << LogConsole::instance().lines().join(u'\n').toStdString();
    // The e-mail JSON was under the transcript's name: it was read, and the
    // transcript takes the next free name, beside the recording.
    EXPECT_TRUE(logContains(QStringLiteral("[AUDIO ERFOLG] Transkript gespeichert: anruf_1.json")));
    const fs::path transcript = in / "anruf_1.json";
    ASSERT_TRUE(fs::exists(transcript));
    EXPECT_EQ(Json::parse(readText(transcript))["patientPhoneNumber"], "089 123");
    // The read e-mail JSON goes right after the success line is printed.
    EXPECT_TRUE(spinUntil([&] { return !fs::exists(in / "anruf.json"); }, 5000));

    // Old transcripts survive the folder clean-up of the following scans.
    fs::last_write_time(transcript, fs::file_time_type::clock::now() - 1h);
    runTask(cleanupFolderMetadata(q(in), QStringLiteral("Callisk")));
    spinFor(400);
    EXPECT_TRUE(fs::exists(transcript));
    EXPECT_TRUE(fs::exists(in / "anruf.mp3"));
    EXPECT_TRUE(registered(in / "anruf.mp3"));
}

TEST_F(AudioPipelineTest, TranscriptBesideItsRecordingSurvivesTheMetadataCleanUp) {
    serve(Json::array({answer(kPatientAnswer)}));
    const fs::path recording = in / "anruf.m4a";
    dictate(recording, "Hallo");
    writeText(in / "anruf.m4a.meta", R"({"emailDate": "2026-12-29T09:00:00"})");
    processAll(recording, settings(in));
    ASSERT_TRUE(fs::exists(in / "anruf.json")) << LogConsole::instance().lines().join(u'\n').toStdString();
    EXPECT_EQ(Json::parse(readText(in / "anruf.json"))["emailDate"], "2026-12-29T09:00:00");
    EXPECT_FALSE(fs::exists(in / "anruf.m4a.meta"));
    fs::last_write_time(in / "anruf.json", fs::file_time_type::clock::now() - 1h);
    runTask(cleanupFolderMetadata(q(in), QStringLiteral("Callisk")));
    EXPECT_TRUE(fs::exists(in / "anruf.json"));
}

TEST(AudioPipelineRegistration, ServesTheAudioModeInTheAppsDispatcher) {
    EXPECT_TRUE(std::dynamic_pointer_cast<AudioPipeline>(PipelineDispatcher::instance().handlerFor(QStringLiteral("Callisk"))));
}

}  // namespace
