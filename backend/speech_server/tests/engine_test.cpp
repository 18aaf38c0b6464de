// The whisper engine started for real: the release zip from fake-hub, the
// supervisor (basion --whisper-child) and fake-whisper-server as the program.
#include "speech_server/engine.h"
#include "speech_server/transcription.h"
#include "speech_server/whisper_request.h"
#include "speech_server/models.h"
#include "speech_server/vad.h"
#include "speech_server/whisper_process.h"

#include "backend_launcher.h"
#include "orvane/testing/error_of.h"
#include "orvane/testing/files.h"
#include "orvane/testing/isolated_home.h"
#include "port_lease.h"
#include "test_archive.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using orvane::testing::FakeHub;
using orvane::testing::read_whole_file;

namespace orvane::speech_server {
namespace {

// Counts launches of the fake server from the record it writes. The comparison yields 0 or 1, so
// other events add nothing.
std::size_t starts_in(const fs::path& record) {
    std::size_t n = 0;
    for (const json& l : orvane::testing::read_json_lines(record)) n += l["event"] == "start";
    return n;
}

// Probes by trying to take the lease, which is not kept. Any exception counts as taken.
bool lease_is_free(int port) {
    try {
        bootstrap::acquire_whisper_port(port);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Sets up a private hub, model file and record for each test. The usual order is
// publish_fake_server, whisper_settings, make_engine and then a start: the release and the
// settings file must be in place before the engine launches the program.
class Engine : public orvane::testing::IsolatedHomeTest {
public:
    using IsolatedHomeTest::home;
    void SetUp() override {
        // Must run first, because the lines below build their paths from home().
        IsolatedHomeTest::SetUp();
        hub = std::make_unique<FakeHub>(home() / "hub");
        record = home() / "whisper-record.jsonl";
        // With the model already on disk, a start has only the program to fetch.
        orvane::testing::supply_model_file(home() / "models");
    }
    void TearDown() override {
        // The engine ends before the hub it downloads from, and the home folder that holds the
        // files of both goes last.
        engine.reset();
        hub.reset();
        IsolatedHomeTest::TearDown();
    }
    // The release zip holds fake-whisper-server; its settings file is put
    // beside the installed program.
    void publish_fake_server(std::optional<std::string> digest = std::nullopt) {
        const fs::path program = orvane::testing::built_program("fake-whisper-server");
        const fs::path zip = home() / "release.zip";
        // The program lies in a subfolder of the archive under the configured archive name, so
        // installing has to find it there and store it as whisper-server.
        orvane::testing::write_zip(zip, {{"build/bin/whisper-server-linux-x64-cpu", read_whole_file(program)}});
        // The asset name equals the configured default, which the engine looks for in the release.
        // The digest is optional, and one case passes a wrong one.
        hub->publish_release("whisper-server-linux-x64-cpu.zip", zip, digest);
    }
    void whisper_settings(json settings) {
        // The record path is added to whatever the test asked for, because the launch counts and
        // the process numbers are read from that file.
        settings["record"] = record.string();
        fs::create_directories(home() / "bin");
        // The temporary stream is closed at the end of the statement, so the settings are complete
        // before any launch.
        std::ofstream(home() / "bin" / "whisper-server.json") << settings.dump();
    }
    // Each engine gets a port that is free just now: a port kept for long may
    // be taken by a test running beside this one.
    void make_engine(test::EnvMap extra = {}) {
        // The previous engine is ended before port and config change.
        engine.reset();
        port = orvane::testing::free_loopback_port();
        test::EnvMap env = test::base_env(home());
        env["WHISPER_RELEASE_API_URL"] = hub->url();
        env["HF_ENDPOINT"] = hub->url();
        env["WHISPER_SERVER_PORT"] = std::to_string(port);
        env["WHISPER_SERVER_STARTUP_TIMEOUT_S"] = "20";
        env["WHISPER_RESTART_INTERVAL_S"] = "0";  // restarts at once unless a test spaces them
        // Applied last, so a test can replace any value above, for example the startup timeout of
        // 20 with 1.
        for (auto& [k, v] : extra) env[k] = v;
        config = load_server_config(test::env_of(env));
        EngineOptions options;
        options.supervisor_program = orvane::testing::built_program("basion");
        // Short limits keep a download that cannot succeed from holding up the test.
        options.download_timeout = 5s;
        options.release_lookup_timeout = 5s;
        engine = std::make_unique<WhisperEngine>(config, options);
    }
    // Turns the outcome of a start into text, so that cases can compare messages. Null stands for
    // the default VAD settings.
    std::string start_error(const Json& vad = nullptr) {
        return orvane::testing::error_of([&] { engine->ensure_engine_ready(vad); });
    }
    // After a failed start: the text in the status, and nothing left behind.
    void expect_failed_cleanly(const std::string& expected_prefix, const std::string& what) {
        const EngineStatus s = engine->status();
        // Guards the dereference below. ASSERT leaves this helper only, and the calling test goes
        // on.
        ASSERT_TRUE(s.error) << what;
        EXPECT_TRUE(s.error->starts_with(expected_prefix)) << what << ": " << *s.error;
        EXPECT_FALSE(s.loading) << what;
        EXPECT_FALSE(s.ready) << what;
        EXPECT_FALSE(engine->signature()) << what;
        // A failed start must give the lease back, or the next attempt would be refused by its own
        // predecessor.
        EXPECT_TRUE(lease_is_free(port)) << what;
        // Asks the port itself, since a server process could be left running even when the
        // engine's status looks idle.
        EXPECT_FALSE(check_internal_whisper_server(config, 500ms)) << what;
    }

    std::unique_ptr<FakeHub> hub;
    int port = 0;
    fs::path record;
    ServerConfig config;
    // Declared after config, so it is destroyed before it.
    std::unique_ptr<WhisperEngine> engine;
};

TEST_F(Engine, FirstStartInstallsTheReleaseAndRunsTheDocumentedCommandLine) {
    publish_fake_server();
    // The delay makes the start wait for readiness instead of finding the server ready at the
    // first try.
    whisper_settings({{"ready_after_ms", 300}});
    make_engine({{"WHISPER_THREADS", "4"}});
    test::LogCapture log(logger());

    const Json settings = engine->ensure_engine_ready();
    // The call returns the full settings in effect; null normalizes to the defaults.
    EXPECT_EQ(settings, normalize_engine_vad_config(config, nullptr));
    EXPECT_TRUE(engine->readiness());
    EXPECT_EQ(engine->status().error, std::nullopt);
    EXPECT_FALSE(engine->status().loading);
    // The engine keeps the port lease for as long as its server runs.
    EXPECT_FALSE(lease_is_free(port));

    const std::vector<json> lines = orvane::testing::read_json_lines(record);
    // The first line is read below, so an empty record has to end the test.
    ASSERT_FALSE(lines.empty());
    // The order counts, as the whole argument list is compared. No VAD setting appears in it,
    // although a change of those settings restarts the server.
    const std::vector<std::string> expected = {(home() / "bin" / "whisper-server").string(),
                                               "--model",
                                               (home() / "models" / "ggml-large-v3.bin").string(),
                                               "--host",
                                               "127.0.0.1",
                                               "--port",
                                               std::to_string(port),
                                               "--language",
                                               "de",
                                               "--threads",
                                               "4"};
    // This is what the program received, and the next check is what the builder produced; both
    // matching shows that the supervisor hands the arguments on unchanged.
    EXPECT_EQ(lines[0]["argv"].get<std::vector<std::string>>(), expected);
    EXPECT_EQ(build_whisper_server_args(config), expected);
    EXPECT_EQ(log.count("Downloading whisper.cpp server binary"), 1u);
    EXPECT_EQ(log.count("Starting whisper.cpp server"), 1u);
    EXPECT_EQ(log.count("whisper.cpp server ready"), 1u);
    // The server's own output is passed into the log line by line. Other lines may contain the
    // text too, hence at least one.
    EXPECT_GE(log.count("whisper-server stdout: fake-whisper-server listening"), 1u);

    // Equal settings keep the server; others restart it once.
    engine->ensure_engine_ready(config.DEFAULT_ENGINE_VAD_CONFIG);
    // The defaults written out count as equal to the null of the first call.
    EXPECT_EQ(starts_in(record), 1u);
    // Settings may be partial: one differing key is enough for a restart, and repeating it below
    // causes none.
    engine->ensure_engine_ready(Json{{"threshold", 0.7}});
    EXPECT_EQ(starts_in(record), 2u);
    engine->ensure_engine_ready(Json{{"threshold", 0.7}});
    EXPECT_EQ(starts_in(record), 2u);
    // The installed program is reused, so two starts needed a single release lookup.
    EXPECT_EQ(hub->count_requests(FakeHub::latest_release_path()), 1u);

    engine->stop_whisper_server();
    EXPECT_FALSE(engine->readiness());
    // Stopping gives up the lease as well as the server.
    EXPECT_TRUE(lease_is_free(port));
    EXPECT_FALSE(check_internal_whisper_server(config, 500ms));
}

TEST_F(Engine, KilledServerTurnsNotReadyAndTheNextCallStartsItAgain) {
    publish_fake_server();
    whisper_settings(json::object());
    make_engine();
    engine->ensure_engine_ready();
    // The first record line belongs to the first start and carries the server's own process
    // number, not the supervisor's.
    const int whisper_pid = orvane::testing::read_json_lines(record)[0]["pid"].get<int>();
    // Kills the server behind the engine's back, as a crash would.
    ASSERT_EQ(::kill(whisper_pid, SIGKILL), 0);
    // The supervisor ends with its server.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (engine->readiness() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(engine->readiness());
    // No explicit restart is needed: the same call that starts an engine also replaces a dead one.
    engine->ensure_engine_ready();
    EXPECT_TRUE(engine->readiness());
    EXPECT_EQ(starts_in(record), 2u);
}

// A server killed with a connection open closes it first, which leaves its
// end in TIME_WAIT on the port for about a minute: the next start still binds.
TEST_F(Engine, AServerEndedWithConnectionsOpenIsReplacedAtOnce) {
    publish_fake_server();
    whisper_settings(json::object());
    make_engine();
    engine->ensure_engine_ready();
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::socket idle(ioc);
    // Connects without sending a request, so the connection is still open when the server dies.
    idle.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port)});
    const int whisper_pid = orvane::testing::read_json_lines(record)[0]["pid"].get<int>();
    ASSERT_EQ(::kill(whisper_pid, SIGKILL), 0);
    char byte = 0;
    boost::system::error_code ec;
    // Blocks until the server's end is closed. End of file shows that the server closed before
    // this side did, which is the case that leaves TIME_WAIT on its port.
    idle.read_some(boost::asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, boost::asio::error::eof) << "the server's side closed first";
    // Closing this end only now completes the shutdown in that order.
    idle.close();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (engine->readiness() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    // Throws if the new server cannot bind the port or does not become ready.
    EXPECT_NO_THROW(engine->ensure_engine_ready());
    EXPECT_EQ(starts_in(record), 2u);
}

// The supervisor killed outright takes its server with it (parent-death
// signal), so the port is free and the next call starts a fresh pair.
TEST_F(Engine, KilledSupervisorTakesItsServerAndTheNextCallStartsAFreshOne) {
    publish_fake_server();
    whisper_settings(json::object());
    make_engine();
    engine->ensure_engine_ready();
    const int whisper_pid = orvane::testing::read_json_lines(record)[0]["pid"].get<int>();
    std::ifstream stat("/proc/" + std::to_string(whisper_pid) + "/stat");
    std::string skip;
    char state = 0;
    int supervisor_pid = 0;
    // The fields of the stat file are process number, name in parentheses, state and parent.
    // Reading by blanks works because the program's name has none. The parent of the server is the
    // supervisor.
    stat >> skip >> skip >> state >> supervisor_pid;
    // Zero would mean that the read failed, and kill would then signal the test's own process
    // group; 1 is the init process.
    ASSERT_GT(supervisor_pid, 1);
    ASSERT_EQ(::kill(supervisor_pid, SIGKILL), 0);
    // A process that has ended but is not yet reaped keeps its stat file with state Z, so a
    // missing file and the states Z and X all count as gone.
    const auto gone = [](int pid) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string a, b;
        char s = 0;
        return !(in >> a >> b >> s) || s == 'Z' || s == 'X';
    };
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!gone(whisper_pid) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    // Checked before the new start, so a leftover server cannot be mistaken for the fresh one.
    ASSERT_TRUE(gone(whisper_pid)) << "the server ended with its supervisor";
    engine->ensure_engine_ready();
    EXPECT_TRUE(engine->readiness());
    EXPECT_EQ(starts_in(record), 2u);
}

// A client that changes the VAD settings restarts the shared server; what it
// is transcribing for others still gets its answer first.
TEST_F(Engine, ARestartForOtherVadSettingsWaitsForTheRequestsInFlight) {
    publish_fake_server();
    // The reply is held back for 1500 ms, which leaves time to ask for the restart while the
    // request is still open.
    const json slow_reply = {{"json", {{"segments", json::array({{{"text", " Guten Tag."}}})}}}, {"delay_ms", 1500}};
    whisper_settings({{"inference", json::array({slow_reply})}});
    make_engine();
    engine->ensure_engine_ready();
    // The 3200 zero bytes are 1600 samples of 16 bits, a tenth of a second of silence at 16000 Hz.
    const std::string wav = pcm16_to_wav_bytes(std::string(3200, '\0'), 16000);
    // The async policy forces a thread of its own; a deferred call would not run before get() and
    // could not be in flight.
    auto request = std::async(std::launch::async, [&] {
        return request_whisper_server(config, *engine, std::string_view(wav), "de", std::nullopt, nullptr);
    });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (engine->requests_in_flight() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    // The restart may be requested only once the engine counts the request, or the test would not
    // cover the overlap.
    ASSERT_EQ(engine->requests_in_flight(), 1);
    // Starts from the complete defaults, so the threshold is the one difference that calls for the
    // restart.
    Json other = normalize_engine_vad_config(config, nullptr);
    other["threshold"] = 0.9;
    auto restart = std::async(std::launch::async, [&] { return engine->ensure_engine_ready(other); });
    // The segment text begins with a blank, which the returned text no longer has.
    EXPECT_EQ(request.get(), "Guten Tag.") << "not cut off by the restart";
    EXPECT_EQ(restart.get()["threshold"], 0.9);
    EXPECT_EQ(starts_in(record), 2u);
    // The count must return to zero, since a restart waits for open requests.
    EXPECT_EQ(engine->requests_in_flight(), 0);
}

// Requests for other settings are served by the running server at once (the
// settings never reach it); the restart they ask for waits for its interval,
// unless no server answers.
TEST_F(Engine, RequestsForOtherSettingsAreServedAtOnceAndTheRestartWaitsForItsTime) {
    publish_fake_server();
    const json reply = {{"json", {{"segments", json::array({{{"text", " Guten Tag."}}})}}}};
    whisper_settings({{"inference", json::array({reply})}});
    // An hour between restarts, so none can fall due while the test runs.
    make_engine({{"WHISPER_RESTART_INTERVAL_S", "3600"}});
    engine->ensure_engine_ready();
    const std::string wav = pcm16_to_wav_bytes(std::string(3200, '\0'), 16000);
    Json other = normalize_engine_vad_config(config, nullptr);
    for (double threshold : {0.9, 0.3, 0.7}) {
        other["threshold"] = threshold;
        // Each request brings settings that differ from those of the running server and is still
        // answered by it.
        EXPECT_EQ(request_whisper_server(config, *engine, std::string_view(wav), "de", std::nullopt, other), "Guten Tag.");
    }
    EXPECT_EQ(starts_in(record), 1u);
    // The signature still describes the settings of the first start, not the last ones asked for.
    EXPECT_EQ(engine->signature(), engine_signature_for(config, nullptr));

    // Without a server that answers the start is due at once.
    const int whisper_pid = orvane::testing::read_json_lines(record)[0]["pid"].get<int>();
    // Removes the server, so that the next request finds nobody answering and the interval no
    // longer applies.
    ASSERT_EQ(::kill(whisper_pid, SIGKILL), 0);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (engine->readiness() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(request_whisper_server(config, *engine, std::string_view(wav), "de", std::nullopt, nullptr), "Guten Tag.");
    EXPECT_EQ(starts_in(record), 2u);
    // The new start runs with the defaults of the request that caused it and not with the 0.7
    // asked for earlier.
    EXPECT_EQ(engine->signature(), engine_signature_for(config, nullptr));
}

// Many clients flipping their settings share restarts, one at a time and at
// most one per interval after the previous start, while every request and
// every engine check they make succeeds.
TEST_F(Engine, SettingsFlippingFromManyThreadsShareSpacedRestarts) {
    publish_fake_server();
    const json reply = {{"json", {{"segments", json::array({{{"text", " Guten Tag."}}})}}}, {"delay_ms", 100}};
    // Half a second of loading per start gives the bound on restarts below its first part; the
    // interval of one second gives the second.
    whisper_settings({{"ready_after_ms", 500}, {"inference", json::array({reply})}});
    make_engine({{"WHISPER_RESTART_INTERVAL_S", "1"}});
    engine->ensure_engine_ready();
    const std::string wav = pcm16_to_wav_bytes(std::string(3200, '\0'), 16000);
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::future<std::string>> clients;
    for (int c = 0; c < 24; ++c) {
        // Even-numbered clients check the engine, and odd-numbered ones transcribe. Each returns
        // its failures as text, so the results are judged on the main thread.
        clients.push_back(std::async(std::launch::async, [&, c] {
            Json vad = normalize_engine_vad_config(config, nullptr);
            std::string failures;
            for (int i = 0; i < 6; ++i) {
                // Yields eight thresholds from 0.1 to 0.8, shifted per client so that they
                // disagree at any one step. Client 7 starts with 0.8 and goes on with 0.1.
                vad["threshold"] = 0.1 + 0.1 * ((c + i) % 8);
                try {
                    if (c % 2 == 0) engine->ensure_engine_ready(vad);
                    else if (request_whisper_server(config, *engine, std::string_view(wav), "de", std::nullopt, vad) != "Guten Tag.") failures += "wrong text; ";
                } catch (const std::exception& e) {
                    // An exception is noted and the loop goes on, so a client reports all its
                    // failures together.
                    failures += std::string(e.what()) + "; ";
                }
            }
            return failures;
        }));
    }
    // Waits for every client before the time is taken and the restarts are counted.
    for (auto& c : clients) EXPECT_EQ(c.get(), "");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Each restart loads for half a second and is followed by a second of serving.
    const std::size_t restarts = starts_in(record) - 1;
    // Without at least one restart the upper limit would prove nothing.
    EXPECT_GE(restarts, 1u);
    // A cycle lasts 0.5 + 1 = 1.5 seconds, and the extra 1 allows for an unfinished cycle. Three
    // seconds would permit 3 restarts.
    EXPECT_LE(static_cast<double>(restarts), seconds / 1.5 + 1) << seconds << " s";
    EXPECT_EQ(engine->requests_in_flight(), 0);
}

TEST_F(Engine, RunningServerThatStoppedAnsweringIsStartedAgain) {
    publish_fake_server();
    // The server becomes ready and stops answering after a second, without being killed.
    whisper_settings({{"ready_until_ms", 1000}});
    make_engine();
    engine->ensure_engine_ready();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (engine->readiness() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    // Readiness has to follow the server's answers, not merely the life of its process.
    ASSERT_FALSE(engine->readiness());
    engine->ensure_engine_ready();
    EXPECT_TRUE(engine->readiness());
    EXPECT_EQ(starts_in(record), 2u);
}

// Four callers share one launch, and each gets the full settings back.
TEST_F(Engine, ConcurrentEqualCallsLaunchOnce) {
    publish_fake_server();
    // The slow start keeps the first call busy while the others arrive.
    whisper_settings({{"ready_after_ms", 300}});
    make_engine();
    std::vector<std::future<Json>> calls;
    for (int i = 0; i < 4; ++i) calls.push_back(std::async(std::launch::async, [&] { return engine->ensure_engine_ready(); }));
    for (auto& c : calls) EXPECT_EQ(c.get(), normalize_engine_vad_config(config, nullptr));
    EXPECT_EQ(starts_in(record), 1u);
}

TEST_F(Engine, FailedStartsLeaveTheirTextAndNothingBehind) {
    // The arrange step prepares hub and files before the engine is made, and env goes to
    // make_engine. The error is the expected beginning of the message.
    struct Case {
        std::string what;
        std::function<void(Engine&)> arrange;
        test::EnvMap env;
        std::string error;
    };
    // A program that cannot be fetched is named as missing, with its place,
    // before the download's own reason and hints.
    const std::string missing = "Das Spracherkennungsprogramm whisper-server fehlt: Bitte das Programm whisper-server "
                                "(aus whisper.cpp) ausführbar als " +
                                (home() / "bin" / "whisper-server").string() +
                                " ablegen und den Server neu starten. Automatischer Download fehlgeschlagen: ";
    // The wrong digest has the proper length and form, so it fails as a mismatch and not as
    // malformed. The first four cases fail before the program is installed and carry the long text
    // above; the last three get past the installation and report their own reason.
    const std::vector<Case> cases = {
        {"bad digest", [](Engine& t) { t.publish_fake_server("sha256:" + std::string(64, 'e')); }, {},
         missing + "Prüfsumme (SHA-256) von whisper-server-linux-x64-cpu.zip stimmt nicht"},
        {"truncated zip",
         [](Engine& t) {
             // Publishes first and then replaces the asset's route, so the lookup succeeds and the
             // download breaks off after 100 bytes.
             t.publish_fake_server();
             t.hub->set_route("/assets/whisper-server-linux-x64-cpu.zip",
                              {{"file", "assets/whisper-server-linux-x64-cpu.zip"}, {"truncate_after", 100}});
         },
         {}, missing + "Download unvollständig: whisper-server-linux-x64-cpu.zip"},
        {"missing asset",
         [](Engine& t) { t.hub->set_route(FakeHub::latest_release_path(), {{"json", {{"assets", json::array()}}}}); }, {},
         missing + "Could not find asset whisper-server-linux-x64-cpu.zip in whisper.cpp release. whisper.cpp veröffentlicht"},
        {"release server unreachable", [](Engine&) {},
         {{"WHISPER_RELEASE_API_URL", "http://127.0.0.1:" + std::to_string(orvane::testing::free_loopback_port())}},
         missing + "Der Server ist nicht erreichbar."},
        {"never ready", [](Engine& t) { t.publish_fake_server(); t.whisper_settings({{"never_ready", true}}); },
         {{"WHISPER_SERVER_STARTUP_TIMEOUT_S", "1"}}, "whisper-server did not become ready in time"},
        {"exits during start", [](Engine& t) { t.publish_fake_server(); t.whisper_settings({{"exit_after_ms", 0}, {"exit_status", 3}, {"never_ready", true}}); },
         {}, "whisper-server exited during startup with code 3"},
        {"missing model",
         [](Engine& t) {
             // The program installs normally; the model is gone from disk and the hub has no route
             // for it either.
             t.publish_fake_server();
             fs::remove(t.home() / "models" / "ggml-large-v3.bin");
         },
         {}, "Der Server kennt die angefragte Adresse nicht."},
    };
    for (const Case& c : cases) {
        // Clears what the previous case left, so that no case finds a program, a missing model or
        // a route from an earlier one.
        fs::remove_all(home() / "bin");
        orvane::testing::supply_model_file(home() / "models");
        hub->set_routes(json::object());
        // Runs before the engine is made, because the engine must find the prepared files and
        // routes.
        c.arrange(*this);
        make_engine(c.env);
        test::LogCapture log(logger());
        // The start after the label is part of the failure message and runs only when the check
        // fails, so a passing case starts once.
        EXPECT_TRUE(start_error().starts_with(c.error)) << c.what << ": " << start_error();
        expect_failed_cleanly(c.error, c.what);
        EXPECT_GE(log.count("Failed to start whisper.cpp server"), 1u) << c.what;
        // In the cases named here the program was installed before the failure. In the others a
        // rejected download must not leave a program that a later start would take for good.
        if (c.what != "never ready" && c.what != "exits during start" && c.what != "missing model") {
            EXPECT_FALSE(fs::exists(home() / "bin" / "whisper-server")) << c.what;
        }
        // The folder may not exist when nothing was fetched; with an error code the loop is then
        // empty instead of throwing.
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(home() / "bin", ec)) {
            // A partial download must be removed after a failure.
            EXPECT_FALSE(e.path().filename().string().ends_with(".part")) << c.what << ": " << e.path();
        }
    }
}

TEST_F(Engine, LeaseHeldByAnotherBackendStopsTheStartBeforeAnyDownload) {
    publish_fake_server();
    make_engine();
    // Held by the test in the role of a second backend on the same port.
    bootstrap::PortLease other = bootstrap::acquire_whisper_port(port);
    std::string lease_message;
    try {
        // A second attempt yields the exact refusal text, which the engine has to report
        // unchanged.
        bootstrap::acquire_whisper_port(port);
    } catch (const std::exception& e) {
        lease_message = e.what();
    }
    ASSERT_FALSE(lease_message.empty());
    test::LogCapture log(logger());
    engine->preload_engine();  // never throws
    // The preload swallows the error, so the status is the place where it can be read.
    EXPECT_EQ(engine->status().error, lease_message);
    EXPECT_FALSE(engine->status().loading);
    EXPECT_EQ(log.count("Failed to start whisper.cpp server"), 1u);
    // The lease comes before any network access, so a backend that cannot run downloads nothing.
    EXPECT_EQ(hub->requests().size(), 0u);
    EXPECT_FALSE(fs::exists(home() / "bin" / "whisper-server"));

    // A later successful start clears the error.
    other.close();
    // Succeeds now that the other lease is closed, and has to fetch the program after all.
    engine->ensure_engine_ready();
    EXPECT_EQ(engine->status().error, std::nullopt);
}

TEST_F(Engine, ShutdownEndsAStartThatIsStillWaiting) {
    publish_fake_server();
    // The server starts but never reports ready, so without a shutdown the call would wait for the
    // whole 20 seconds.
    whisper_settings({{"never_ready", true}});
    make_engine();
    auto start = std::async(std::launch::async, [&] { return start_error(); });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (starts_in(record) == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    // Taken once the server has launched, so the time covers the shutdown and not the
    // installation.
    const auto t0 = std::chrono::steady_clock::now();
    engine->shutdown();
    // The waiting caller gets an error and must not take the interrupted start for a success.
    EXPECT_NE(start.get(), "(no error)");
    // Well below the startup timeout of 20 seconds, so it was the shutdown that ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_FALSE(engine->readiness());
    // An interrupted start must release its port lease too.
    EXPECT_TRUE(lease_is_free(port));
}

}  // namespace
}  // namespace orvane::speech_server
