// The realtime session's state machine over a real WebSocket, with a
// scripted transcriber in place of the engine: turn detection's flushes and
// discards, clear and commit, the partial task against a flush and a close,
// the settings of session.update, and the bounds on buffered audio.
#include "speech_server/realtime_routes.h"
#include "speech_server/realtime_settings.h"

#include "orvane/testing/isolated_home.h"
#include "realtime_client.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <deque>

namespace orvane::speech_server {
namespace {

using namespace std::chrono_literals;

struct Call {
    std::size_t bytes = 0;
    int rate = 0;
    std::optional<std::string> language;
    std::optional<std::string> prompt;
    Json vad;
};

// Answers each transcription with the next text of its script ("!" + text:
// fails with that text), the last one repeating; held transcriptions wait
// until they are let go.
class ScriptedSpeech : public RealtimeSpeech {
public:
    void ensure_engine_ready(const Json& vad) override {
        std::lock_guard lock(mutex_);
        engine_vads.push_back(vad);
    }
    std::string transcribe(const PcmAudio& audio, int rate, const std::optional<std::string>& language,
                           const std::optional<std::string>& prompt, const Json& vad) override {
        std::unique_lock lock(mutex_);
        calls.push_back({audio.size(), rate, language, prompt, vad});
        changed_.notify_all();
        changed_.wait(lock, [&] { return !held_; });
        std::string reply = script.size() > 1 ? script.front() : (script.empty() ? "" : script.front());
        if (script.size() > 1) script.pop_front();
        ++finished;
        changed_.notify_all();
        if (reply.starts_with("!")) throw std::runtime_error(reply.substr(1));
        return reply;
    }
    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        std::lock_guard lock(mutex_);
        held_ = false;
        changed_.notify_all();
    }
    bool wait_for_calls(std::size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return calls.size() >= n; });
    }
    std::vector<Call> calls_now() {
        std::lock_guard lock(mutex_);
        return calls;
    }
    std::vector<Json> engine_vads_now() {
        std::lock_guard lock(mutex_);
        return engine_vads;
    }

    std::deque<std::string> script{"Guten Tag."};
    std::vector<Json> engine_vads;
    std::vector<Call> calls;
    int finished = 0;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
};

// `ms` of PCM16 at `rate`: a loud tone, or silence.
std::string audio(int ms, bool speech, int rate = 24000) {
    const std::size_t n = static_cast<std::size_t>(rate) * static_cast<std::size_t>(ms) / 1000;
    std::string out(2 * n, '\0');
    if (!speech) return out;
    for (std::size_t i = 0; i < n; ++i) {
        const auto v = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * static_cast<double>(i) / rate));
        out[2 * i] = static_cast<char>(v & 0xff);
        out[2 * i + 1] = static_cast<char>((v >> 8) & 0xff);
    }
    return out;
}

// The events of a turn as texts, and session updates that wait for their answer.
class Client : public test::RealtimeClient {
public:
    explicit Client(std::uint16_t port) : RealtimeClient(port) { EXPECT_EQ(next()["type"], "session.created"); }
    void update(Json input) {
        send(Json{{"type", "session.update"}, {"session", {{"audio", {{"input", std::move(input)}}}}}});
        EXPECT_EQ(next()["type"], "session.updated");
    }
    void commit() { send(Json{{"type", "input_audio_buffer.commit"}}); }
    // The types of the events up to the first completed event or error,
    // errors as "error:<code>:<message>" and deltas as "delta:<text>".
    std::vector<std::string> turn() {
        std::vector<std::string> out;
        for (;;) {
            const Json e = next();
            const std::string type = e["type"];
            if (type == "error") {
                out.push_back("error:" + e["error"]["code"].get<std::string>() + ":" + e["error"]["message"].get<std::string>());
                return out;
            }
            if (type == "conversation.item.input_audio_transcription.delta") out.push_back("delta:" + e["delta"].get<std::string>());
            else out.push_back(type);
            if (type == "conversation.item.input_audio_transcription.completed") return out;
        }
    }
};

const std::string kStarted = "input_audio_buffer.speech_started";
const std::string kStopped = "input_audio_buffer.speech_stopped";
const std::string kCompleted = "conversation.item.input_audio_transcription.completed";
const std::string kEmpty = "error:input_audio_buffer_commit_empty:Input audio buffer is empty";

// 24 kHz PCM16 bytes of `ms`.
std::size_t bytes_of(int ms, int rate = 24000) { return static_cast<std::size_t>(rate) / 1000 * static_cast<std::size_t>(ms) * 2; }

class RealtimeSessions : public orvane::testing::IsolatedHomeTest {
protected:
    // The route alone on a server of its own; no partial transcripts unless
    // asked for (their interval is 60 s).
    void serve(test::EnvMap env = {}, std::uint64_t budget = kRealtimeAudioBudgetBytes) {
        env.emplace("REALTIME_PARTIAL_INTERVAL_MS", "60000");
        env.emplace("WHISPER_LANGUAGE", "DE");
        test::EnvMap all = test::base_env(home());
        all.insert(env.begin(), env.end());
        config = load_server_config(test::env_of(all));
        this->budget = std::make_shared<RealtimeAudioBudget>(budget);
        add_realtime_route(router, RealtimeServices{&config, nullptr, nullptr, speech, this->budget});
        server = std::make_unique<HttpServer>(router, cors, access_log);
        port = server->bind("127.0.0.1", 0).port();
        thread = std::thread([this] { server->run(); });
    }
    void TearDown() override {
        speech->release();
        if (server) {
            server->shutdown();
            thread.join();
        }
        IsolatedHomeTest::TearDown();
    }
    // True once every block of audio is given back.
    bool budget_drains() {
        for (int i = 0; i < 500 && budget->in_use() != 0; ++i) std::this_thread::sleep_for(10ms);
        return budget->in_use() == 0;
    }

    ServerConfig config;
    std::shared_ptr<ScriptedSpeech> speech = std::make_shared<ScriptedSpeech>();
    std::shared_ptr<RealtimeAudioBudget> budget;
    Router router;
    CorsPolicy cors{{}};
    AccessLog access_log;
    std::unique_ptr<HttpServer> server;
    std::uint16_t port = 0;
    std::thread thread;
};

// Default turn detection (silence 200 ms, padding 100 ms, minimum speech
// 250 ms) with the maximum speech set per case.
TEST_F(RealtimeSessions, TurnDetectionFlushesDiscardsAndClears) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, bool>> audio;  // (ms, speech)
        const char* then;                         // "commit" or nothing
        std::vector<std::string> events;
        std::vector<std::size_t> transcribed;  // bytes per transcription
    };
    const std::vector<Case> cases = {
        {"silence ends an utterance", {{200, false}, {400, true}, {400, false}}, "",
         {kStarted, kStopped, "delta:Guten Tag.", kCompleted}, {bytes_of(100 + 400 + 300)}},
        {"the maximum speech flushes", {{1200, true}}, "", {kStarted, kStopped, "delta:Guten Tag.", kCompleted}, {bytes_of(1000)}},
        {"too short an utterance is discarded", {{100, true}, {300, false}}, "commit", {kStarted, kEmpty}, {}},
        {"clear drops the utterance", {{400, true}}, "clear", {kStarted, kEmpty}, {}},
        {"a commit of the padding alone", {{300, false}}, "commit", {"delta:Guten Tag.", kCompleted}, {bytes_of(100)}},
        {"a commit of an open utterance", {{400, true}}, "commit", {kStarted, kStopped, "delta:Guten Tag.", kCompleted}, {bytes_of(400)}},
    };
    serve();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = speech->calls_now().size();
        Client client(port);
        client.update(Json{{"turn_detection", {{"max_speech_duration_s", 1}}}});
        for (const auto& [ms, loud] : c.audio) client.stream(audio(ms, loud));
        if (std::string(c.then) == "clear") client.send(Json{{"type", "input_audio_buffer.clear"}});
        if (*c.then) client.commit();
        EXPECT_EQ(client.turn(), c.events);
        std::vector<std::size_t> transcribed;
        for (const Call& call : speech->calls_now()) transcribed.push_back(call.bytes);
        transcribed.erase(transcribed.begin(), transcribed.begin() + static_cast<std::ptrdiff_t>(before));
        EXPECT_EQ(transcribed, c.transcribed);
    }
    EXPECT_TRUE(budget_drains());
}

// The partial sleeps 60 s: the commit does not wait for it, and it never
// transcribes; its transcript would have been replaced at once.
TEST_F(RealtimeSessions, ACommitCallsOffAPartialThatStillSleeps) {
    serve();
    Client client(port);
    client.update(Json{{"turn_detection", {{"silence_duration_ms", 5000}}}});
    client.stream(audio(600, true));
    client.commit();
    EXPECT_EQ(client.turn(), (std::vector<std::string>{kStarted, kStopped, "delta:Guten Tag.", kCompleted}));
    EXPECT_EQ(speech->calls_now().size(), 1u);
}

// A partial that already transcribes is waited for: its delta comes first.
TEST_F(RealtimeSessions, ACommitWaitsForAPartialThatTranscribes) {
    speech->script = {"Guten", "Guten Tag."};
    serve({{"REALTIME_PARTIAL_INTERVAL_MS", "1"}});
    Client client(port);
    client.update(Json{{"turn_detection", {{"silence_duration_ms", 5000}}}});
    speech->hold();
    client.stream(audio(600, true));
    ASSERT_TRUE(speech->wait_for_calls(1));
    client.commit();
    std::this_thread::sleep_for(50ms);  // lets the commit reach the session first, most of the time
    speech->release();
    EXPECT_EQ(client.turn(), (std::vector<std::string>{kStarted, "delta:Guten", kStopped, "delta:Guten Tag.", kCompleted}));
    const auto calls = speech->calls_now();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].bytes, bytes_of(500)) << "the partial minimum";
    EXPECT_EQ(calls[1].bytes, bytes_of(600));
}

TEST_F(RealtimeSessions, AClosedSessionEndsWhileItsPartialTranscribes) {
    serve({{"REALTIME_PARTIAL_INTERVAL_MS", "1"}});
    {
        Client client(port);
        speech->hold();
        client.stream(audio(600, true));
        ASSERT_TRUE(speech->wait_for_calls(1));
        client.socket().next_layer().close();
    }
    speech->release();
    EXPECT_TRUE(budget_drains()) << "the session and its partial let go of the audio";
    Client again(port);
    again.stream(audio(400, true));
    again.commit();
    EXPECT_EQ(again.turn().back(), kCompleted);
}

// Each update's settings reach the next transcription. An update without a
// prompt drops it, one without turn detection returns to the defaults, and
// one without a language keeps the session's, or returns to the default
// after "auto".
TEST_F(RealtimeSessions, SessionUpdatesSetRateLanguagePromptAndTurnDetection) {
    struct Case {
        const char* name;
        Json input;
        int rate;
        std::optional<std::string> language;
        std::optional<std::string> prompt;
    };
    const Json off = Json{{"enabled", false}};
    const std::vector<Case> cases = {
        {"rate as text", {{"turn_detection", off}, {"format", {{"rate", "16000"}}}}, 16000, "de", std::nullopt},
        {"rate 0 is ignored", {{"turn_detection", off}, {"format", {{"rate", 0}}}}, 16000, "de", std::nullopt},
        {"negative rate is ignored", {{"turn_detection", off}, {"format", {{"rate", -8000}}}}, 16000, "de", std::nullopt},
        {"a word is ignored", {{"turn_detection", off}, {"format", {{"rate", "fast"}}}}, 16000, "de", std::nullopt},
        {"a fraction is cut", {{"turn_detection", off}, {"format", {{"rate", 8000.9}}}}, 8000, "de", std::nullopt},
        {"language trimmed and lower-case", {{"turn_detection", off}, {"language", " EN "}, {"prompt", "Praxis"}}, 8000, "en", "Praxis"},
        {"the language stays, the prompt goes", {{"turn_detection", off}}, 8000, "en", std::nullopt},
        {"auto detects", {{"turn_detection", off}, {"transcription", {{"language", "auto"}}}}, 8000, std::nullopt, std::nullopt},
        {"back to the default", {{"turn_detection", off}}, 8000, "de", std::nullopt},
    };
    serve();
    Client client(port);
    // Before any update: the configured default, normalised.
    client.stream(audio(200, true));
    client.commit();
    client.turn();
    ASSERT_EQ(speech->calls_now().size(), 1u);
    EXPECT_EQ(speech->calls_now()[0].language, "de") << "WHISPER_LANGUAGE=DE";
    EXPECT_EQ(speech->calls_now()[0].rate, 24000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        client.update(c.input);
        client.stream(audio(100, false, c.rate), c.rate);
        client.commit();
        EXPECT_EQ(client.turn().back(), kCompleted);
        const Call call = speech->calls_now().back();
        EXPECT_EQ(call.rate, c.rate);
        EXPECT_EQ(call.language, c.language);
        EXPECT_EQ(call.prompt, c.prompt);
        EXPECT_EQ(call.vad, turn_detection_to_engine_vad(config, off));
        EXPECT_EQ(speech->engine_vads_now().back(), call.vad) << "the engine was made ready with the same settings";
    }
    // session.update {}: turn detection back to the defaults, so speech opens an utterance.
    client.send(Json{{"type", "session.update"}});
    EXPECT_EQ(client.next()["type"], "session.updated");
    client.stream(audio(400, true, 8000), 8000);
    client.commit();
    EXPECT_EQ(client.turn().front(), kStarted);
    const Call call = speech->calls_now().back();
    EXPECT_EQ(call.vad, turn_detection_to_engine_vad(config, config.DEFAULT_REALTIME_TURN_DETECTION));
    EXPECT_EQ(call.prompt, std::nullopt);
}

// One second as at 48 kHz (96,000 bytes), whatever rate the client claims.
TEST_F(RealtimeSessions, TheSessionCapIsCountedInBytesAsAt48kHz) {
    serve({{"REALTIME_MAX_BUFFER_SECONDS", "1"}});
    Client client(port);
    client.update(Json{{"turn_detection", {{"enabled", false}}}, {"format", {{"rate", 192000}}}});
    client.append(audio(240, false, 192000));  // 92,160 bytes
    client.commit();
    EXPECT_EQ(client.turn().back(), kCompleted);
    client.append(audio(260, false, 192000));  // 99,840 bytes
    EXPECT_EQ(client.turn(),
              (std::vector<std::string>{kStarted, "error:input_audio_buffer_too_large:Input audio buffer exceeds 1 seconds"}));
    client.commit();
    EXPECT_EQ(client.turn().back(), kEmpty) << "the buffer was dropped";
    EXPECT_TRUE(budget_drains());
}

// 1 MiB for all sessions together; audio under transcription still counts.
TEST_F(RealtimeSessions, AllSessionsTogetherShareOneBudget) {
    serve({}, 1024 * 1024);
    const Json off = Json{{"turn_detection", {{"enabled", false}}}};
    Client first(port);
    Client second(port);
    first.update(off);
    second.update(off);
    speech->hold();
    first.append(audio(12000, false));  // 576,000 bytes
    first.commit();
    ASSERT_TRUE(speech->wait_for_calls(1));
    second.append(audio(10000, false));  // 480,000 bytes more
    EXPECT_EQ(second.turn(), (std::vector<std::string>{
                                 kStarted, "error:input_audio_buffer_too_large:Input audio buffers of all sessions exceed 1 MB"}));
    speech->release();
    EXPECT_EQ(first.turn().back(), kCompleted);
    EXPECT_EQ(speech->calls_now().back().bytes, 576000u);
    ASSERT_TRUE(budget_drains());
    second.append(audio(10000, false));
    second.commit();
    EXPECT_EQ(second.turn().back(), kCompleted) << "room again once the first was transcribed";
    EXPECT_EQ(speech->calls_now().back().bytes, 480000u);
}

}  // namespace
}  // namespace orvane::speech_server
