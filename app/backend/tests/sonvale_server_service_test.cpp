/*
 * Drives SonvaleServerService through its public calls and checks the error text, status, log and
 * process id that result, after a few helpers tested on literal input. The backend is either a
 * shell script that the service launches or a LoopbackResponder that already answers on the
 * configured port; both have to be in place before startServer is called. Process exits and health
 * answers arrive only while Qt's event loop turns, so later results are awaited with
 * QTest::qWaitFor. runTask hands back an optional error text, which is why a call that should
 * succeed is wrapped in EXPECT_FALSE.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QRegularExpression>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>

#include <orvane/common/json_text.h>
#include <orvane/testing/files.h>

#include <csignal>
#include <fstream>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "backend/tests/backend_test_support.h"
#include "core/shell/app_services.h"
#include "core/shell/platform.h"

namespace orvane::app::backend::test {
namespace {

using Json = nlohmann::ordered_json;

QString configFile() { return platform::appFolder() + QStringLiteral("/server-config.json"); }

// A failed open is recorded but does not end the function: the empty bytes then make parse throw,
// which fails the calling test as well.
Json readJsonFile(const QString& path) {
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
    const QByteArray b = f.readAll();
    return Json::parse(b.constData(), b.constData() + b.size());
}

// Creates the parent folder first, because QFile does not. ASSERT_TRUE needs a void function and
// leaves only this helper, so the calling test carries on after a failed open.
void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// --- pure helpers -----------------------------------------------------------

TEST(LlmAddress, IsNormalisedBeforeTheBackendSeesIt) {
    // The second case loses its outer blanks and the trailing slash. A bare host gets the http
    // scheme but no port, while an address that already has a scheme keeps it together with its
    // path.
    const std::pair<const char*, const char*> cases[] = {
        {"localhost:11434", "http://localhost:11434"},
        {" http://10.0.0.5:11434/ ", "http://10.0.0.5:11434"},
        {"https://llm.example/ollama", "https://llm.example/ollama"},
        {"127.0.0.1", "http://127.0.0.1"},
        {"", ""},
    };
    for (const auto& [raw, expected] : cases) {
        EXPECT_EQ(normalizedLlmBaseUrl(QString::fromUtf8(raw)), QString::fromUtf8(expected)) << raw;
    }
}

TEST(ErrorLine, TakesErrorRecordsAndPlainLinesNeverInfoRecords) {
    // An ERROR record is still taken when an INFO record follows it. Lines without a level prefix
    // count as plain text: of the traceback the last line that is not blank is taken, trimmed to
    // "boom".
    const std::pair<const char*, const char*> cases[] = {
        {"INFO:quorvel.realtime:Application startup complete.\n", ""},
        {"WARNING:x:careful\nINFO:x:fine\n", ""},
        {"ERROR:quorvel.realtime:engine failed\nINFO:x:shutting down\n", "ERROR:quorvel.realtime:engine failed"},
        {"Traceback (most recent call last):\n  boom  \n\n", "boom"},
        {"CRITICAL:x:dead", "CRITICAL:x:dead"},
        {"   \n\n", ""},
    };
    for (const auto& [chunk, expected] : cases) {
        EXPECT_EQ(errorLineOf(QString::fromUtf8(chunk)), QString::fromUtf8(expected)) << chunk;
    }
}

TEST(ListeningSockets, OwnersComeFromTheUidColumnOfListeningRowsOnThePort) {
    // Laid out like /proc/net/tcp, where addresses and ports are hexadecimal and state 0A means
    // listening. 1FF5 is port 8181. Rows 0 and 1 match and give the uids 1000 and 0 in table
    // order; row 2 has the port but is an established connection (01), and row 3 listens one port
    // higher.
    const QByteArray table =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:1FF5 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1 1\n"
        "   1: 00000000:1FF5 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 2 1\n"
        "   2: 0100007F:1FF5 0100007F:A000 01 00000000:00000000 00:00000000 00000000    33        0 3 1\n"
        "   3: 0100007F:1FF6 00000000:0000 0A 00000000:00000000 00:00000000 00000000    44        0 4 1\n";
    EXPECT_EQ(platform::listeningSocketOwnersIn(table, 0x1FF5), (std::vector<std::uint32_t>{1000, 0}));
    EXPECT_TRUE(platform::listeningSocketOwnersIn(table, 80).empty());
}

TEST(AppServicesRegistry, SpeechBackendEntryIsTheOneSharedService) {
    const AppServices s = defaultAppServices();
    // The upcast makes both sides the same pointer type and applies any offset of the base inside
    // the service, so equal addresses prove one object rather than two with separate process
    // state.
    EXPECT_EQ(s.speechBackend.get(), static_cast<SpeechBackendControl*>(SonvaleServerService::shared().get()));
}

TEST(ServiceLog, BlankLinesAreDroppedAndTheNewestThousandKept) {
    SonvaleServerService s;
    // One call carries four lines, two of them blank, so two entries result. Only the blank lines
    // are removed: the two leading spaces of "  zwei" follow the space after the timestamp, which
    // makes three in the check below.
    s.addLog(QStringLiteral("eins\n\n   \n  zwei"));
    ASSERT_EQ(s.logs().size(), 2);
    EXPECT_TRUE(s.logs()[1].endsWith(QStringLiteral("]   zwei")));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\[\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\] eins$"))
                    .match(s.logs()[0]).hasMatch())
        << s.logs()[0].toStdString();
    // 2 + 999 entries are one more than the limit of 1000, so exactly the oldest, "eins", falls
    // out and "zwei" becomes the first.
    for (int i = 0; i < 999; ++i) s.addLog(QStringLiteral("z%1").arg(i));
    ASSERT_EQ(s.logs().size(), 1000);
    EXPECT_TRUE(s.logs().front().endsWith(QStringLiteral("]   zwei")));
    EXPECT_TRUE(s.logs().back().endsWith(QStringLiteral("] z998")));
}

// --- the settings file --------------------------------------------------------

class ServerConfig : public ServiceTest {};

TEST_F(ServerConfig, MalformedFileIsKeptAsideAndLoggedDefaultsStay) {
    // The file has to exist before service() is called, since the port and log are checked right
    // after it without a start.
    writeFile(configFile(), "{\"port\": 9000, ");
    SonvaleServerService& s = service();
    // The readable part of the broken text names port 9000, yet nothing of it is used: the default
    // port stays.
    EXPECT_EQ(s.port(), 8181);
    EXPECT_TRUE(s.logs().join('\n').contains(QStringLiteral("Fehler beim Laden der Config: "))) << s.logs().join('\n').toStdString();
    // The suffix after "unlesbar-" varies, so the copy is found by pattern. The original name must
    // be free afterwards and the copy must hold the same bytes, so that the user's settings can
    // still be recovered by hand.
    const QStringList aside = QDir(platform::appFolder()).entryList({QStringLiteral("server-config.json.unlesbar-*")});
    ASSERT_EQ(aside.size(), 1);
    QFile kept(platform::appFolder() + '/' + aside.front());
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), QByteArray("{\"port\": 9000, "));
    EXPECT_FALSE(QFileInfo::exists(configFile()));
}

TEST_F(ServerConfig, LanguageModelKeysAreDroppedOtherKeysKeptAndTheFileIsIndentedJson) {
    writeFile(configFile(), R"({"port": 9001, "llmUrl": "http://x", "llmModel": "m", "custom": [1]})");
    SonvaleServerService& s = service();
    EXPECT_EQ(s.port(), 9001);
    const Json file = readJsonFile(configFile());
    EXPECT_FALSE(file.contains("llmUrl"));
    EXPECT_FALSE(file.contains("llmModel"));
    // An unknown key survives the rewrite, and host, which the input lacked, is filled in with its
    // default.
    EXPECT_EQ(file.at("custom"), Json::array({1}));
    EXPECT_EQ(file.at("host"), "0.0.0.0");
    QFile f(configFile());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // Rendering the parsed file again must give the text on disk. This works because Json is the
    // ordered type and keeps the key order it read; a sorting type could move keys and fail the
    // comparison.
    EXPECT_EQ(QString::fromUtf8(f.readAll()), QString::fromStdString(common::app_json_text(file)));
}

// --- stand-in backends written as scripts --------------------------------------

class ScriptedBackend : public ServiceTest {};

TEST_F(ScriptedBackend, ExitUnaskedGivesServerGestopptEvenAfterInfoLines) {
    // The short sleep lets the start settle while the script still runs, so that the exit comes
    // afterwards as one nobody asked for. The INFO line also goes to standard error but must not
    // become the error text, which leaves the exit code 3 to supply it.
    backendScript("echo 'INFO:quorvel.realtime:Started server process' >&2\nsleep 0.3\nexit 3");
    configurePorts();
    SonvaleServerService& s = service();
    EXPECT_FALSE(runTask(s.startServer()));
    EXPECT_GT(s.processId(), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !s.isRunning(); }, 10000));
    EXPECT_EQ(s.lastError(), QStringLiteral("Server gestoppt (Code 3)"));
    EXPECT_EQ(s.status(), ServerStatus::Error);
    EXPECT_TRUE(s.logs().join('\n').contains(QStringLiteral("=== SERVER BEENDET (Code 3) ===")));
}

TEST_F(ScriptedBackend, AnErrorRecordOnStandardErrorBecomesTheErrorText) {
    // The ERROR record is neither displaced by the INFO line after it nor replaced by a text about
    // exit code 1.
    backendScript("echo 'ERROR:quorvel.realtime:Port kaputt' >&2\necho 'INFO:x:bye' >&2\nsleep 0.3\nexit 1");
    configurePorts();
    SonvaleServerService& s = service();
    runTask(s.startServer());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !s.isRunning(); }, 10000));
    EXPECT_EQ(s.lastError(), QStringLiteral("ERROR:quorvel.realtime:Port kaputt"));
}

TEST_F(ScriptedBackend, ThreeStartsInARowStartOneProcessAndAStopEndsIt) {
    // exec replaces the shell with sleep, so the script leaves no shell waiting on a child and a
    // signal reaches the sleeping process directly.
    backendScript("exec sleep 30");
    configurePorts();
    SonvaleServerService& s = service();
    // A QCoro task runs from the moment it is created up to its first suspension, so all three
    // calls are under way before the first one is awaited. The single start line in the log shows
    // that two of them launched nothing.
    QCoro::Task<> a = s.startServer();
    QCoro::Task<> b = s.startServer();
    QCoro::Task<> c = s.startServer();
    runTask(std::move(a));
    runTask(std::move(b));
    runTask(std::move(c));
    EXPECT_EQ(s.logs().filter(QStringLiteral("=== SERVER START ===")).size(), 1);
    EXPECT_TRUE(s.isRunning());
    EXPECT_EQ(s.status(), ServerStatus::Starting);
    EXPECT_FALSE(runTask(s.stopServerForUpdate()));
    EXPECT_EQ(s.status(), ServerStatus::Stopped);
    // An exit that was asked for leaves no error text, unlike the unasked exits above.
    EXPECT_TRUE(s.lastError().isEmpty()) << s.lastError().toStdString();
}

// A backend that answers it gave up its start is running but no longer
// starting, and a stop still ends it.
TEST_F(ScriptedBackend, ABackendThatGaveUpItsStartIsNoLongerStarting) {
    // The script supplies the process and the responder the health answers, so either can change
    // without the other. With ok false the responder is not adopted, and the start goes on to
    // launch the script.
    LoopbackResponder health(R"({"ok": false, "ready": false, "loading": true, "error": null})");
    backendScript("exec sleep 30");
    configurePorts(health.serverPort());
    SonvaleServerService& s = service();
    EXPECT_FALSE(runTask(s.startServer()));
    // The start may itself ask /health while looking for a backend to adopt, so a second request
    // is awaited before the status is judged.
    ASSERT_TRUE(QTest::qWaitFor([&] { return health.paths.count(QStringLiteral("/health")) >= 2; }, 10000));
    EXPECT_TRUE(s.isStarting());
    EXPECT_EQ(s.status(), ServerStatus::Starting);
    // Only loading and error change, while the process sleeps on. That separates isStarting, which
    // has to turn false, from isRunning, which has to stay true, and the error field becomes the
    // error text.
    health.setHealth(R"({"ok": false, "ready": false, "loading": false, "error": "Whisper-Server fehlt"})");
    ASSERT_TRUE(QTest::qWaitFor([&] { return s.status() == ServerStatus::Error; }, 10000));
    EXPECT_FALSE(s.isStarting());
    EXPECT_TRUE(s.isRunning());
    EXPECT_EQ(s.lastError(), QStringLiteral("Whisper-Server fehlt"));
    // Health checks go on while the process runs: a later answer is followed.
    health.setHealth(R"({"ok": false, "ready": false, "loading": true, "error": null})");
    ASSERT_TRUE(QTest::qWaitFor([&] { return s.isStarting(); }, 10000));
    EXPECT_EQ(s.status(), ServerStatus::Starting);
    EXPECT_FALSE(runTask(s.stopServerForUpdate()));
    EXPECT_FALSE(s.isRunning());
    EXPECT_FALSE(s.isStarting());
    EXPECT_EQ(s.processId(), 0);
}

TEST_F(ScriptedBackend, MissingProgramOrServerProgramFailsTheStart) {
    configurePorts();
    SonvaleServerService& s = service();
    // No backendScript call came before, so there is no basion to find and the start ends with an
    // error text instead of a process.
    runTask(s.startServer());
    EXPECT_EQ(s.lastError(), QStringLiteral(
        "Backend-Programm fehlt. Bitte das Backend installieren oder das Programm basion konfigurieren."));
    EXPECT_FALSE(s.isRunning());
    // A configured program exists, but the folder holds no server program.
    const fs::path other = home() / "elsewhere" / "runner";
    // The configured program exists, which gets the start past the first check and on to the one
    // for basion. The saved setting takes effect on the next start of the same service.
    writeScript(other, "exec sleep 30");
    runTask(s.saveConfig({{"pythonPath", other.string()}}));
    runTask(s.startServer());
    EXPECT_EQ(s.lastError(), QStringLiteral("Server Programm fehlt (basion)!"));
    EXPECT_EQ(s.processId(), 0);
}

// A stop that comes while the program is being started, before its pid is
// known: the stop waits for the start to settle and signals only the backend.
TEST_F(ScriptedBackend, AStopDuringTheStartEndsOnlyTheBackend) {
    struct Case {
        const char* name;
        std::string program;  // the whole file
        bool runs;
    };
    const fs::path pidFile = home() / "backend.pid";
    // The first program forces the stop to go beyond SIGTERM and writes its own pid, so the test
    // can look for the process after the service has dropped it. The second names an interpreter
    // that does not exist, so the system refuses to execute it and no pid file appears.
    const std::vector<Case> cases{
        {"ignores TERM", "#!/bin/sh\ntrap '' TERM\necho $$ > '" + pidFile.string() + "'\nwhile :; do sleep 0.05; done\n", true},
        {"cannot start", "#!/nonexistent/interpreter\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A pid file left by an earlier case must not pass for one written by this case.
        fs::remove(pidFile);
        {
            // The block closes the stream before the program is launched. Linux refuses to execute
            // a file that is still open for writing, and buffered text might not be on disk yet.
            std::ofstream(backendDir_ / "basion") << c.program;
        }
        fs::permissions(backendDir_ / "basion", fs::perms::owner_all);
        // The hook goes into the options before the service exists, so it captures this pointer by
        // reference; it is filled in below, before startServer can call the hook.
        SonvaleServerService* started = nullptr;
        std::optional<QCoro::Task<>> stopping;
        SonvaleServerOptions options = shortOptions();
        // The stop begins inside the start. Its task is kept in the optional so that it can be
        // awaited once the start has returned.
        options.processStarting = [&] { stopping.emplace(started->stopServerForUpdate()); };
        service_.reset();
        SonvaleServerService& s = service(options);
        started = &s;
        configurePorts();
        // A program that cannot be executed is reported through the status and the log, not as an
        // error of the task, so both cases expect none here.
        const std::optional<QString> startError = runTask(s.startServer());
        EXPECT_FALSE(startError);
        ASSERT_TRUE(stopping.has_value());
        EXPECT_FALSE(runTask(std::move(*stopping)));
        // This process is alive to look; the backend is gone.
        EXPECT_EQ(s.status(), c.runs ? ServerStatus::Stopped : ServerStatus::Error);
        EXPECT_FALSE(s.isRunning());
        EXPECT_EQ(s.processId(), 0);
        if (c.runs) {
            ASSERT_TRUE(fs::exists(pidFile));
            // stoi stops at the newline that echo wrote. Signal 0 sends nothing and only asks
            // whether the pid exists; a zombie would still count, so -1 also shows that the
            // process was reaped.
            const pid_t pid = std::stoi(orvane::testing::read_whole_file(pidFile));
            EXPECT_EQ(::kill(pid, 0), -1);
        } else {
            EXPECT_TRUE(s.logs().join('\n').contains(QStringLiteral("Start fehlgeschlagen: "))) << s.logs().join('\n').toStdString();
            // A later stop has nothing left to end.
            EXPECT_FALSE(runTask(s.stopServerForUpdate()));
        }
        // service_ outlives this pass of the loop, while its hook refers to locals of the pass, so
        // the service is shut down before they go.
        QCoro::waitFor(s.shutdown());
    }
}

TEST_F(ScriptedBackend, PortsWrittenWithAFractionReachTheBackendAsIntegers) {
    const fs::path seen = home() / "seen.txt";
    backendScript("echo \"$* WHISPER_SERVER_PORT=$WHISPER_SERVER_PORT\" > '" + seen.string() + "'\nexec sleep 30");
    const int port = configurePorts();
    SonvaleServerService& s = service();
    // Both numbers are stored as floating-point JSON values, which a plain conversion to text
    // could render as 8188.0.
    runTask(s.saveConfig({{"port", static_cast<double>(port)}, {"internalPort", 8188.0}}));
    EXPECT_EQ(s.port(), port);
    EXPECT_FALSE(runTask(s.startServer()));
    // The shell creates the file when it sets up the redirection, before echo writes, so existence
    // alone could mean an empty file.
    ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(seen) && fs::file_size(seen) > 0; }, 10000));
    const std::string line = orvane::testing::read_whole_file(seen);
    // The character after each number is part of the check: "--port 8181.0 " does not contain
    // "--port 8181 ", and the newline after 8188 rules out a fraction in the same way.
    EXPECT_NE(line.find("--port " + std::to_string(port) + " "), std::string::npos) << line;
    EXPECT_NE(line.find("WHISPER_SERVER_PORT=8188\n"), std::string::npos) << line;
    EXPECT_FALSE(runTask(s.stopServerForUpdate()));
}

// --- adoption ---------------------------------------------------------------

class Adoption : public ServiceTest {};

TEST_F(Adoption, CurrentBackendOfThisUserIsAdoptedAndRefusesAStop) {
    LoopbackResponder responder(R"({"ok": true, "ready": true, "loading": false, "modelFile": "ggml-large-v3.bin"})");
    backendScript("exec sleep 30");
    configurePorts(responder.serverPort());
    SonvaleServerService& s = service();
    EXPECT_FALSE(runTask(s.startServer()));
    EXPECT_TRUE(s.isReady());
    EXPECT_TRUE(s.isRunning());
    // An adopted backend counts as running, but the service owns no process, so the id stays 0.
    // This is the difference on which the refused stop below rests.
    EXPECT_EQ(s.processId(), 0);
    // Adoption also asks a voice route, beyond the health answer.
    EXPECT_TRUE(responder.paths.contains(QStringLiteral("/api/voicebot/tts/models")));
    EXPECT_TRUE(s.logs().join('\n').contains(QStringLiteral("Bereits laufendes Sonvale-Backend wird verwendet.")));
    EXPECT_TRUE(s.logs().filter(QStringLiteral("=== SERVER START ===")).isEmpty());

    // The model in use belongs to the adopted backend; another file is released at once.
    const std::optional<QString> held = runTask(s.stopForWhisperModel(QStringLiteral("/x/ggml-large-v3.bin")));
    EXPECT_EQ(held, QStringLiteral(
        "Das verwendete Modell gehört zu einem extern gestarteten Backend. Dieses zuerst beenden."));
    // Health reports a bare file name while the caller passes a full path, so /x/ggml-large-v3.bin
    // matches by its name and is held; ggml-small.bin does not match.
    EXPECT_FALSE(runTask(s.stopForWhisperModel(QStringLiteral("/x/ggml-small.bin"))));

    // stopServer gives nothing to await here, so its outcome is seen only through the error text.
    // The refusal must leave the status Online, since the backend still serves.
    s.stopServer();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !s.lastError().isEmpty(); }, 5000));
    EXPECT_EQ(s.lastError(), QStringLiteral("Server konnte nicht gestoppt werden: Das Backend wurde nicht von dieser "
                                            "App gestartet. Bitte extern beenden."));
    EXPECT_EQ(s.status(), ServerStatus::Online);
}

TEST_F(Adoption, HealthWithoutOkCountsAsNoBackend) {
    LoopbackResponder responder(R"({"ok": false})");
    backendScript("exec sleep 30");
    configurePorts(responder.serverPort());
    SonvaleServerService& s = service();
    runTask(s.startServer());
    // Something answers on the port, but without ok true it is passed over and the service
    // launches its own process.
    EXPECT_GT(s.processId(), 0);
    EXPECT_EQ(s.logs().filter(QStringLiteral("=== SERVER START ===")).size(), 1);
}

// A listener of another uid on the port: adoption would hand it every secret.
TEST_F(Adoption, BackendOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    const int port = orvane::testing::free_loopback_port();
    // The child writes one byte once it listens, and the parent blocks on reading it. Without this
    // the start could run before the listener exists and find an empty port.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child gives up its group before its user, because after setuid it would lack the right
    // to change the group. It leaves only through _exit or the SIGKILL below, so it never runs the
    // rest of the test.
    if (child == 0) {
        // Plain system calls only: answers /health with ok true as another user.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) ::_exit(3);
        (void)!::write(ready[1], "r", 1);
        // The body {"ok":true} is 11 bytes long, matching Content-Length, and sizeof reply - 1
        // leaves out the terminating zero.
        const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: close\r\n\r\n{\"ok\":true}";
        for (;;) {
            const int c = ::accept(fd, nullptr, nullptr);
            if (c < 0) continue;
            char buf[2048];
            (void)!::read(c, buf, sizeof buf);
            (void)!::write(c, reply, sizeof reply - 1);
            ::close(c);
        }
    }
    char r = 0;
    ASSERT_EQ(::read(ready[0], &r, 1), 1);
    backendScript("exec sleep 30");
    configurePorts(port);
    SonvaleServerService& s = service();
    runTask(s.startServer());
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // Neither adopted nor replaced: the script was ready to run, yet the start ends without
    // launching it.
    EXPECT_EQ(s.processId(), 0);
    EXPECT_FALSE(s.isRunning());
    EXPECT_EQ(s.lastError(), QStringLiteral("Das Backend auf Port %1 gehört nicht diesem Benutzer und wird nicht "
                                            "übernommen. Bitte dieses beenden oder einen anderen Port wählen.")
                                 .arg(port));
}

// --- model release without a backend ------------------------------------------

TEST_F(Adoption, ModelReleaseWithNothingRunningWaitsOnlyForTheInternalPort) {
    configurePorts();
    SonvaleServerService& s = service();
    EXPECT_FALSE(runTask(s.stopForWhisperModel(QStringLiteral("/x/ggml-large-v3.bin"))));
    // Something still holds the internal port: the release is refused after its attempts.
    QTcpServer holder;
    // The listener never has to accept anything; holding the port is enough. The file is the same
    // as in the call before, so the port alone turns success into refusal.
    ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, static_cast<quint16>(s.internalPort())));
    EXPECT_EQ(runTask(s.stopForWhisperModel(QStringLiteral("/x/ggml-large-v3.bin"))),
              QStringLiteral("Der interne Whisper-Port ist noch belegt. Bestehenden Whisper-Server zuerst beenden."));
}

}  // namespace
}  // namespace orvane::app::backend::test
