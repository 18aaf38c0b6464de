// The realtime WebSocket against the in-process server, with
// fake-whisper-server under the real supervisor: espeak-ng speech resampled
// by sox to 24 kHz PCM16, streamed in 20 ms chunks by a Beast client.
#include "backend_launcher.h"
#include "orvane/testing/child_process.h"
#include "orvane/testing/files.h"
#include "orvane/testing/isolated_home.h"
#include "orvane/testing/loopback_port.h"
#include "realtime_client.h"
#include "test_support.h"

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstring>
#include <fstream>
#include <future>
#include <latch>
#include <sstream>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace orvane::speech_server {
namespace {

namespace websocket = boost::beast::websocket;
using orvane::testing::read_whole_file;
using orvane::testing::run_program;

using test::base64;
using test::RealtimeClient;

// Reduces events to their type names, in order, so that a whole exchange can be compared with one
// expected list.
std::vector<std::string> types(const std::vector<Json>& events) {
    std::vector<std::string> out;
    for (const Json& e : events) out.push_back(e["type"]);
    return out;
}

// The segment text starts with a blank while the tests expect "Guten Tag." without it, so they
// also check that the transcript is trimmed on its way to the client.
const Json kReply = Json::parse(R"({"json": {"segments": [{"text": " Guten Tag."}]}})");

// Gives each test its own home directory holding the fake program in bin, the model file in models
// and the request record. The tests call install_whisper before start_server, so the program is in
// place by the time the server may want to launch it.
class Realtime : public orvane::testing::IsolatedHomeTest {
protected:
    // The base class goes first because the lines after it already build paths from home().
    void SetUp() override {
        IsolatedHomeTest::SetUp();
        record = home() / "whisper-record.jsonl";
        // The same directory is passed to the server as MODEL_CACHE_DIR in start_server; the two
        // must stay in step.
        orvane::testing::supply_model_file(home() / "models");
    }
    // The array scripts the fake's answers. One entry is enough for several requests: the
    // two-sentence test gets "Guten Tag." for both sentences from the single default entry. With
    // two entries, the second request gets the second one, which the failure test relies on.
    void install_whisper(Json inference = Json::array({kReply})) {
        orvane::testing::install_fake_whisper_server(home() / "bin" / "whisper-server",
                                                     Json{{"record", record.string()}, {"inference", std::move(inference)}});
    }
    // Takes env by value and adds the settings that tie the server to this fixture. A test's own
    // entries survive unless they use one of these four keys, which are overwritten. The port is
    // picked anew on each call, so servers of tests running side by side do not meet on a fixed
    // one.
    std::unique_ptr<test::RunningServer> start_server(test::EnvMap env = {}) {
        env["WHISPER_SERVER_PORT"] = std::to_string(orvane::testing::free_loopback_port());
        env["MODEL_CACHE_DIR"] = (home() / "models").string();
        env["WHISPER_CPP_BIN_DIR"] = (home() / "bin").string();
        env["WHISPER_SERVER_STARTUP_TIMEOUT_S"] = "20";
        AppOptions options;
        // The engine launches whisper-server through the supervisor program from the build, not
        // through a fake, so process handling is exercised as well.
        options.engine_options.supervisor_program = orvane::testing::built_program("basion");
        return std::make_unique<test::RunningServer>(home() / "server", std::move(options), env);
    }
    // 24 kHz mono PCM16 of each text, with a second of silence after each.
    std::string speech(const std::vector<std::string>& texts) {
        const fs::path dir = home() / "speech";
        fs::create_directories(dir);
        std::vector<std::string> argv = {"sox"};
        // Each text becomes its own padded WAV, and argv collects them in order. For two texts the
        // last command is sox 0-padded.wav 1-padded.wav, then the output format, then speech.raw;
        // sox joins several inputs one after the other.
        for (std::size_t i = 0; i < texts.size(); ++i) {
            const fs::path wav = dir / (std::to_string(i) + ".wav");
            // EXPECT and not ASSERT, because the ASSERT macros return without a value and cannot
            // be used in a function that returns a string.
            EXPECT_EQ(run_program({"espeak-ng", "-v", "de", "-w", wav.string(), texts[i]}).status, 0);
            const fs::path padded = dir / (std::to_string(i) + "-padded.wav");
            // Adds nothing in front and one second behind. The pause is what lets turn detection
            // end one sentence before the next begins.
            EXPECT_EQ(run_program({"sox", wav.string(), padded.string(), "pad", "0", "1"}).status, 0);
            argv.push_back(padded.string());
        }
        const fs::path raw = dir / "speech.raw";
        // These options stand after the inputs and before the output name, so they describe the
        // raw output; the inputs keep the format from their WAV headers. Raw output has no header,
        // so the bytes can be sent to the server as they are.
        for (const char* a : {"-r", "24000", "-c", "1", "-b", "16", "-e", "signed-integer", "-t", "raw"}) argv.push_back(a);
        argv.push_back(raw.string());
        const auto r = run_program(argv);
        EXPECT_EQ(r.status, 0) << r.output;
        return read_whole_file(raw);
    }
    // Counts the recorded requests to the inference path. The record has one JSON object per line,
    // and the quotes in the search text keep longer paths that merely contain the name from
    // counting. Each match adds true, that is 1.
    std::size_t inference_count() {
        std::size_t n = 0;
        std::istringstream in(read_whole_file(record));
        for (std::string line; std::getline(in, line);) n += line.find("\"/inference\"") != std::string::npos;
        return n;
    }
    // Written by the fake whisper-server and read back by the tests to see which requests reached
    // it. It is set in SetUp because the home directory does not exist earlier.
    fs::path record;
};

TEST_F(Realtime, TwoSentencesGiveOneTranscriptEachAndBadJsonIsReported) {
    install_whisper();
    // A short interval makes partial transcripts likely even in a brief sentence. How many arrive
    // depends on timing, so the checks below accept any number of them.
    auto server = start_server({{"REALTIME_PARTIAL_INTERVAL_MS", "50"}});
    const std::string pcm = speech({"Ich brauche einen Termin.", "Am Montag um neun Uhr bitte."});
    RealtimeClient client(server->port);
    const Json created = client.next();
    EXPECT_EQ(created["type"], "session.created");
    const std::string id = created["session"]["id"];
    // The textual form of a UUID: 32 hex digits and 4 hyphens make 36 characters. Index 14 follows
    // 8 digits, a hyphen, 4 digits and a hyphen, and holds the version digit.
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');

    // The rate comes as a string and the language in capitals with blanks around it; both must be
    // accepted without an error event.
    client.send(Json::parse(R"({"type": "session.update", "session": {"audio": {"input": {"format": {"rate": "24000"}, "language": " DE "}}}})"));
    const Json updated = client.next();
    EXPECT_EQ(updated, Json({{"type", "session.updated"}, {"session", {{"id", id}}}}));

    client.send_text("{");
    // Comparing the dumped text pins the order of the keys as well as their values.
    EXPECT_EQ(client.next().dump(), R"({"type":"error","error":{"code":"invalid_json","message":"Invalid JSON payload"}})");
    // Nested deeper than any event: refused the same way, and the session goes on.
    client.send_text(R"({"type": "session.update", "session": )" + std::string(200000, '[') + std::string(200000, ']') + "}");
    EXPECT_EQ(client.next().dump(), R"({"type":"error","error":{"code":"invalid_json","message":"Invalid JSON payload"}})");
    // Neither this binary frame nor the response.create after it may cause a reply: the next event
    // read must be the speech_started of the first sentence.
    client.send_binary("ignored");
    client.send(Json{{"type", "response.create"}});
    client.stream(pcm);

    std::vector<Json> events;
    for (int sentence = 0; sentence < 2; ++sentence) {
        // The returned list runs up to and including the completed event, so one call covers one
        // sentence.
        auto turn = client.until("conversation.item.input_audio_transcription.completed");
        const auto t = types(turn);
        // The shortest turn is started, stopped, one delta and completed. The check also protects
        // the indexing below, where size() - 2 is then at least 2.
        ASSERT_GE(t.size(), 4u);
        EXPECT_EQ(t.front(), "input_audio_buffer.speech_started") << sentence;
        const auto stopped = std::find(t.begin(), t.end(), "input_audio_buffer.speech_stopped");
        ASSERT_NE(stopped, t.end());
        // Reading one past stopped stays inside the list because its last entry is the completed
        // event.
        EXPECT_EQ(*(stopped + 1), "conversation.item.input_audio_transcription.delta");
        // Between start and stop there may be partial transcripts and nothing else, possibly none
        // at all.
        for (auto it = t.begin() + 1; it != stopped; ++it) EXPECT_EQ(*it, "conversation.item.input_audio_transcription.delta");
        EXPECT_EQ(turn.back()["transcript"], "Guten Tag.");
        // The delta right before completed carries the full final text, not just what the partials
        // had left out.
        EXPECT_EQ(turn[turn.size() - 2]["delta"], "Guten Tag.");
    }
    // Nothing more is pending: a commit now finds only the padding's silence.
    client.send(Json{{"type", "input_audio_buffer.commit"}});
    // The silence still counts as buffered audio, so the commit is not refused as empty. It gives
    // a delta and a completed event, but no speech_started or speech_stopped, since no speech was
    // found.
    EXPECT_EQ(types(client.until("conversation.item.input_audio_transcription.completed")),
              (std::vector<std::string>{"conversation.item.input_audio_transcription.delta",
                                        "conversation.item.input_audio_transcription.completed"}));
}

TEST_F(Realtime, NodeWsClientSeesTheSameEvents) {
    // The Node clients are looked up in a directory beside the one the variable names, so the test
    // fails here if the variable is unset.
    const char* bin = std::getenv("ORVANE_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    const fs::path clients = fs::path(bin).parent_path() / "node-clients";
    // A missing npm package skips the test, since it says nothing about the server.
    if (!fs::exists(clients / "node_modules" / "ws")) GTEST_SKIP() << "the Node clients are not installed (npm ci of testing/node-clients)";
    install_whisper();
    auto server = start_server();
    const fs::path raw = home() / "two.raw";
    orvane::testing::write_whole_file(raw, speech({"Ich brauche einen Termin.", "Am Montag um neun Uhr bitte."}));
    const auto node = run_program({"node", (clients / "realtime_ws.mjs").string(),
                                   "ws://127.0.0.1:" + std::to_string(server->port) + "/v1/realtime", raw.string(), "2"},
                                  90s);
    ASSERT_EQ(node.status, 0) << node.output;
    std::vector<std::string> seen;
    std::istringstream lines(node.output);
    // The script prints one event per line as JSON; any other output makes the parse throw and
    // fails the test.
    for (std::string line; std::getline(lines, line);) {
        const Json e = Json::parse(line);
        // Deltas are left out because the number of partial ones varies from run to run, which
        // would make an exact comparison impossible.
        if (e["type"] != "conversation.item.input_audio_transcription.delta") seen.push_back(e["type"]);
        if (e["type"] == "error") {
            EXPECT_EQ(e["error"]["code"], "invalid_json");
        }
        if (e["type"] == "conversation.item.input_audio_transcription.completed") {
            EXPECT_EQ(e["transcript"], "Guten Tag.");
        }
    }
    const std::vector<std::string> turn = {"input_audio_buffer.speech_started", "input_audio_buffer.speech_stopped",
                                           "conversation.item.input_audio_transcription.completed"};
    // The script itself provokes the error event, whose code is checked above. The two identical
    // turns that follow stand for the two sentences.
    std::vector<std::string> expected = {"session.created", "session.updated", "error"};
    expected.insert(expected.end(), turn.begin(), turn.end());
    expected.insert(expected.end(), turn.begin(), turn.end());
    EXPECT_EQ(seen, expected) << node.output;
}

TEST_F(Realtime, TurnDetectionOffWaitsForTheCommitAndReportsBadInput) {
    // The replies are used in order: the first commit with audio gets the transcript, the second
    // the 500. A commit refused before transcription must not use one up.
    install_whisper(Json::array({kReply, Json::parse(R"({"status": 500, "body": "model crashed"})")}));
    // At the default 24 kHz with 2 bytes a sample, 4 seconds are 192000 bytes. The speech streamed
    // below has to stay under that.
    auto server = start_server({{"REALTIME_MAX_BUFFER_SECONDS", "4"}});
    RealtimeClient client(server->port);
    client.next();
    client.send(Json::parse(R"({"type": "session.update", "session": {"audio": {"input": {"turn_detection": {"type": "none"}}}}})"));
    EXPECT_EQ(client.next()["type"], "session.updated");

    client.send(Json::parse(R"({"type": "input_audio_buffer.commit"})"));
    EXPECT_EQ(client.next()["error"]["code"], "input_audio_buffer_commit_empty");
    client.send(Json::parse(R"({"type": "input_audio_buffer.append", "audio": 5})"));
    EXPECT_EQ(client.next().dump(), R"({"type":"error","error":{"code":"invalid_audio","message":"Audio payload is not base64"}})");
    // Three characters without padding are no complete base64 group of four.
    client.send(Json::parse(R"({"type": "input_audio_buffer.append", "audio": "AAA"})"));
    EXPECT_EQ(client.next()["error"]["code"], "invalid_audio");
    // Empty audio is valid and draws no reply: the next event read is the speech_started caused by
    // the real audio.
    client.send(Json::parse(R"({"type": "input_audio_buffer.append", "audio": ""})"));

    const std::string pcm = speech({"Guten Tag."});
    client.stream(pcm);
    // With detection off, the first audio after an empty buffer opens the turn, whatever it
    // contains.
    EXPECT_EQ(client.next()["type"], "input_audio_buffer.speech_started");
    client.send(Json{{"type", "input_audio_buffer.commit"}});
    EXPECT_EQ(types(client.until("conversation.item.input_audio_transcription.completed")),
              (std::vector<std::string>{"input_audio_buffer.speech_stopped", "conversation.item.input_audio_transcription.delta",
                                        "conversation.item.input_audio_transcription.completed"}));
    // One request in all: no partial transcription ran while the audio came in, and the refused
    // commit at the start reached no model.
    EXPECT_EQ(inference_count(), 1u);

    // A failing transcription: the error, then an empty transcript.
    client.append(std::string(4800, '\0'));
    // 4800 zero bytes are 0.1 s of pure silence, and still they open a turn, as nothing examines
    // the audio for speech in this mode.
    EXPECT_EQ(client.next()["type"], "input_audio_buffer.speech_started");
    client.send(Json{{"type", "input_audio_buffer.commit"}});
    const auto failed = client.until("conversation.item.input_audio_transcription.completed");
    // The completed event comes even after a failure, so a client that waits for it is not left
    // hanging.
    EXPECT_EQ(types(failed), (std::vector<std::string>{"input_audio_buffer.speech_stopped", "error",
                                                       "conversation.item.input_audio_transcription.completed"}));
    EXPECT_EQ(failed[1]["error"]["code"], "transcription_failed");
    EXPECT_EQ(failed[1]["error"]["message"], "whisper-server returned 500: model crashed");
    EXPECT_EQ(failed[2]["transcript"], "");

    // Past the cap the buffer is dropped and the session goes on.
    client.append(std::string(48000 * 4, '\0'));
    // Exactly 192000 bytes are still accepted; the limit itself belongs to the allowed range.
    EXPECT_EQ(client.next()["type"], "input_audio_buffer.speech_started");
    // One more sample, 2 bytes, goes over the limit.
    client.append(std::string(2, '\0'));
    EXPECT_EQ(client.next().dump(),
              R"({"type":"error","error":{"code":"input_audio_buffer_too_large","message":"Input audio buffer exceeds 4 seconds"}})");
    // The refusal as empty shows that the whole buffer went, not just the sample that was too
    // much.
    client.send(Json{{"type", "input_audio_buffer.commit"}});
    EXPECT_EQ(client.next()["error"]["code"], "input_audio_buffer_commit_empty");

    // A frame that is no object ends the session.
    client.send_text("[]");
    boost::beast::flat_buffer buffer;
    boost::beast::error_code ec;
    // The read must fail because the server has ended the connection; which error it gives is left
    // open.
    client.socket().read(buffer, ec);
    EXPECT_TRUE(ec);
}

// Reads one memory figure of this process. The key includes the colon, and stoull skips the blanks
// after it and stops at the unit: "VmRSS:   1234 kB" gives 1234 * 1024 = 1263616. A key that is
// not found gives 0.
std::uint64_t status_bytes(const char* key) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(key, 0) == 0) return std::stoull(line.substr(std::strlen(key))) * 1024;
    }
    return 0;
}

// Eight clients claiming 192 kHz fill their buffers to the cap (120 s as at
// 48 kHz: 11.52 MB each), then all commit at once. The server keeps each
// buffer as received and hands it to the transcription without copying it
// whole; client and server share this process, so its peak counts both.
TEST_F(Realtime, FullBuffersOfEightSessionsCostAtMostThreeTimesTheirBytes) {
    install_whisper();
    auto server = start_server({{"WHISPER_LANGUAGE", "DE"}});
    constexpr int kSessions = 8;
    constexpr std::size_t kChunk = 384000;  // one second at 192 kHz
    // 30 seconds make 11520000 bytes for each session, the cap named above.
    constexpr std::size_t kBuffered = 30 * kChunk;
    std::vector<std::unique_ptr<RealtimeClient>> clients;
    for (int i = 0; i < kSessions; ++i) {
        clients.push_back(std::make_unique<RealtimeClient>(server->port));
        clients.back()->next();
        clients.back()->send(Json::parse(
            R"({"type": "session.update", "session": {"audio": {"input": {"format": {"rate": 192000}, "turn_detection": {"enabled": false}}}}})"));
        ASSERT_EQ(clients.back()->next()["type"], "session.updated");
    }
    std::string chunk(kChunk, '\0');
    // Sets just the low byte of each little-endian sample, so the values run from 0 to 250 and the
    // audio is quiet but not all zero.
    for (std::size_t i = 0; i < chunk.size(); i += 2) chunk[i] = static_cast<char>(i % 251);
    // Encoded once and shared by all the threads, which only read it. Encoding per client would
    // add the test's own buffers to the peak that is measured.
    const std::string event = Json{{"type", "input_audio_buffer.append"}, {"audio", base64(chunk)}}.dump();
    {
        // The temporary stream is closed at the end of this statement, so the reset has been
        // written before the starting value is read.
        std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts anew from here
    }
    const std::uint64_t before = status_bytes("VmRSS:");
    // Holds back the commits until all eight buffers are full; otherwise early sessions could free
    // theirs before late ones had filled up, and the peak would come out too low.
    std::latch filled(kSessions);
    std::vector<std::future<std::vector<Json>>> turns;
    for (auto& c : clients) {
        // The tasks refer to the clients, the event and the latch, which are declared before the
        // futures. A future from std::async waits for its task when destroyed, so even an early
        // exit ends the threads before those objects go.
        turns.push_back(std::async(std::launch::async, [&, client = c.get()] {
            for (std::size_t sent = 0; sent < kBuffered; sent += kChunk) client->send_text(event);
            filled.arrive_and_wait();
            client->send(Json{{"type", "input_audio_buffer.commit"}});
            return client->until("conversation.item.input_audio_transcription.completed");
        }));
    }
    for (auto& t : turns) {
        const auto events = t.get();
        // One delta for each turn: with detection off there are no partial transcripts.
        EXPECT_EQ(types(events), (std::vector<std::string>{"input_audio_buffer.speech_started", "input_audio_buffer.speech_stopped",
                                                           "conversation.item.input_audio_transcription.delta",
                                                           "conversation.item.input_audio_transcription.completed"}));
    }
    const std::uint64_t peak = status_bytes("VmHWM:");
    // Both values are unsigned, so a peak below the start must not be subtracted.
    const std::uint64_t growth = peak > before ? peak - before : 0;
    std::printf("resident %llu MiB before, peak %llu MiB, for %llu MiB buffered\n", static_cast<unsigned long long>(before >> 20),
                static_cast<unsigned long long>(peak >> 20), static_cast<unsigned long long>((kSessions * kBuffered) >> 20));
#if !defined(__SANITIZE_ADDRESS__)
    // The bound is 3 * 8 * 11520000 = 276480000 bytes. AddressSanitizer needs a lot of memory for
    // itself, so the figure means nothing in such a build.
    EXPECT_LE(growth, 3 * kSessions * kBuffered);
#endif
    // Each transcription got the whole 30 s, resampled to 16 kHz, with the
    // configured language normalised.
    std::vector<Json> requests;
    std::istringstream in(read_whole_file(record));
    for (std::string line; std::getline(in, line);) {
        if (line.find("\"/inference\"") != std::string::npos) requests.push_back(Json::parse(line));
    }
    // One request for each session: a missing or an extra transcription fails here.
    ASSERT_EQ(requests.size(), static_cast<std::size_t>(kSessions));
    for (const Json& r : requests) {
        for (const Json& f : r["fields"]) {
            if (f["name"] == "file") {
                // 16000 samples of 2 bytes are 32000 bytes a second, so 30 s give 960000.
                EXPECT_EQ(f["wav"]["data_bytes"], 30 * 32000);
            } else if (f["name"] == "language") {
                EXPECT_EQ(f["value"], "de") << "WHISPER_LANGUAGE=DE";
            }
        }
    }
}

TEST_F(Realtime, SlowTranscriptionsStallNeitherOtherSessionsNorHealthAndShutdownEndsThem) {
    // The three seconds are the window in which the other session and the health check have to be
    // answered.
    install_whisper(Json::array({Json::parse(R"({"json": {"segments": [{"text": " Langsam."}]}, "delay_ms": 3000})")}));
    auto server = start_server();
    RealtimeClient slow(server->port);
    slow.next();
    slow.send(Json::parse(R"({"type": "session.update", "session": {"audio": {"input": {"turn_detection": {"enabled": false}}}}})"));
    EXPECT_EQ(slow.next()["type"], "session.updated");
    slow.append(std::string(4800, '\x01'));
    EXPECT_EQ(slow.next()["type"], "input_audio_buffer.speech_started");
    slow.send(Json{{"type", "input_audio_buffer.commit"}});
    // This event comes before the transcript, so from here on the slow request is under way.
    EXPECT_EQ(slow.next()["type"], "input_audio_buffer.speech_stopped");

    // While that transcription waits: a second session and /health answer at once.
    const auto start = std::chrono::steady_clock::now();
    RealtimeClient other(server->port);
    EXPECT_EQ(other.next()["type"], "session.created");
    other.send(Json{{"type", "input_audio_buffer.commit"}});
    EXPECT_EQ(other.next()["error"]["code"], "input_audio_buffer_commit_empty");
    EXPECT_EQ(test::get(server->port, "/health").status, 200u);
    // Two seconds lie clearly below the delay of three: if any of these replies had waited for the
    // transcription, the limit would be passed.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    // The session that had to wait still gets its own result afterwards.
    EXPECT_EQ(slow.until("conversation.item.input_audio_transcription.completed").back()["transcript"], "Langsam.");

    // An idle session, and one whose partial task sleeps, get 1001 at shutdown.
    RealtimeClient talking(server->port);
    talking.next();
    // The first 48000 bytes are one second of audio. Cutting the rest takes away most of the
    // closing silence, so the session is still busy when the shutdown comes.
    talking.stream(speech({"Guten Tag."}).substr(0, 24000 * 2));
    server->server->shutdown();
    for (RealtimeClient* c : {&other, &talking}) {
        boost::beast::error_code ec;
        // Events sent before the shutdown may still be waiting, so messages are read and dropped
        // until the read fails.
        for (;;) {
            boost::beast::flat_buffer buffer;
            c->socket().read(buffer, ec);
            if (ec) break;
        }
        // This error stands for a proper WebSocket close; a connection that was just cut would
        // give another one and no close code.
        EXPECT_EQ(ec, websocket::error::closed);
        EXPECT_EQ(c->socket().reason().code, websocket::close_code::going_away);
    }
}

}  // namespace
}  // namespace orvane::speech_server
