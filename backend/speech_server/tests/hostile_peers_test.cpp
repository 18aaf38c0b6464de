// The real backend (basion) under what a hostile or careless peer on the
// practice's LAN can send: chat bodies of tens of MB, uploads that would
// grow to hours of audio, realtime sessions that flood the workers or flip
// their settings, and bodies that never come. The LAN peers are addresses
// of a network namespace the test makes; the desktop app's polls come from
// loopback. Each test checks that the backend lives, that its resident size
// and temporary files stay within their bounds, that the app's polls answer
// during the attack (p95 of at least 20 at most 500 ms) and that an honest
// request right after gets its ordinary answer.
#include "attack_watch.h"
#include "backend_launcher.h"
#include "orvane/testing/child_process.h"
#include "orvane/testing/fake_llm.h"
#include "orvane/testing/files.h"
#include "orvane/testing/isolated_home.h"
#include "speech_server/http/server_options.h"
#include "realtime_client.h"
#include "test_network.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <memory>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace orvane::speech_server {
namespace {

using orvane::testing::BackendProcess;
using orvane::testing::BackendSetup;
using orvane::testing::FakeHub;
using orvane::testing::FakeLlm;
using test::AppPolls;
using test::PeakWatch;
using test::base64;
using test::RealtimeClient;
using test::TestNetwork;

constexpr const char* kTranscript = "Guten Tag.";
const Json kWhisperReply = Json::parse(R"({"json": {"segments": [{"text": " Guten Tag."}]}})");

struct HttpReply {
    int status = 0;  // 0: no reply before the connection ended
    std::string body;
};

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Sends `request` whole and reads the reply to the end of the connection.
HttpReply http_exchange(boost::asio::ip::tcp::socket& socket, const std::string& request,
                   std::chrono::seconds limit = std::chrono::seconds(60)) {
    timeval tv{static_cast<time_t>(limit.count()), 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    boost::system::error_code ec;
    boost::asio::write(socket, boost::asio::buffer(request), ec);
    std::string reply;
    char buf[16384];
    for (ec = {}; !ec;) {
        const std::size_t n = socket.read_some(boost::asio::buffer(buf), ec);
        reply.append(buf, n);
    }
    HttpReply r;
    const auto head_end = reply.find("\r\n\r\n");
    if (reply.size() < 12 || head_end == std::string::npos) return r;
    r.status = std::stoi(reply.substr(9, 3));
    r.body = reply.substr(head_end + 4);
    return r;
}

std::string post_request(const std::string& target, const std::string& content_type, const std::string& body) {
    return "POST " + target + " HTTP/1.1\r\nHost: 10.213.0.1\r\nConnection: close\r\nContent-Type: " + content_type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A socket to the backend: from loopback, or from a LAN address (the thread
// must be in the LAN's namespace).
boost::asio::ip::tcp::socket connect_to(boost::asio::io_context& ioc, std::uint16_t port, const std::string& source = "") {
    if (!source.empty()) return test::connect_from(ioc, source, port);
    boost::asio::ip::tcp::socket socket(ioc);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    return socket;
}

HttpReply post(std::uint16_t port, const std::string& target, const std::string& content_type, const std::string& body,
               const std::string& source = "", std::chrono::seconds limit = std::chrono::seconds(60)) {
    boost::asio::io_context ioc;
    auto socket = connect_to(ioc, port, source);
    return http_exchange(socket, post_request(target, content_type, body), limit);
}

const std::string kFormType = "multipart/form-data; boundary=hostile-boundary";

std::string upload_form(const std::string& filename, const std::string& content) {
    return "--hostile-boundary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
           "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--hostile-boundary--\r\n";
}

// A RIFF WAV of 16-bit mono samples at `rate`: a quiet tone, as a recording has.
std::string tone_wav(std::uint32_t rate, std::uint32_t samples, std::uint16_t bits = 16) {
    auto u32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    auto u16 = [](std::uint16_t v) { return std::string{char(v), char(v >> 8)}; };
    const std::uint32_t bytes = samples * (bits / 8);
    std::string wav = "RIFF" + u32(36 + bytes) + "WAVEfmt " + u32(16) + u16(1) + u16(1) + u32(rate) +
                      u32(rate * (bits / 8)) + u16(bits / 8) + u16(bits) + "data" + u32(bytes);
    wav.reserve(wav.size() + bytes);
    for (std::uint32_t i = 0; i < samples; ++i) {
        const int v = (i / 20) % 2 ? 800 : -800;
        if (bits == 8) wav += static_cast<char>(128 + v / 256);
        else wav += u16(static_cast<std::uint16_t>(v));
    }
    return wav;
}

// The honest upload: one second of a 16 kHz recording.
const std::string& honest_form() {
    static const std::string form = upload_form("dictation.wav", tone_wav(16000, 16000));
    return form;
}

void expect_transcript(const HttpReply& r, const std::string& what) {
    EXPECT_EQ(r.status, 200) << what << ": " << r.body;
    if (r.status == 200) {
        EXPECT_EQ(Json::parse(r.body), Json({{"text", kTranscript}})) << what;
    }
}

// The app's polls during an attack and the backend still there afterwards.
void expect_app_served(const AppPolls& polls, pid_t backend) {
    EXPECT_TRUE(test::process_running(backend));
    EXPECT_GE(polls.count(), 20u) << polls.summary();
    EXPECT_TRUE(polls.failures().empty()) << polls.summary();
    EXPECT_LE(polls.p95_ms(), 500.0) << polls.summary();
    std::printf("app polls during the attack: %s\n", polls.summary().c_str());
}

Json session_update(const Json& turn_detection) {
    return Json{{"type", "session.update"}, {"session", {{"audio", {{"input", {{"turn_detection", turn_detection}}}}}}}};
}

// Threads of an attack, each started in the LAN's namespace (or where the
// test runs, without a network), run until stop() and joined there.
class Attackers {
public:
    explicit Attackers(const TestNetwork* net) : net_(net) {}
    ~Attackers() { stop(); }
    template <class Body>
    void start(Body body) {
        threads_.emplace_back([this, body] {
            try {
                if (net_ && !net_->join_lan()) return;
                body(stop_);
            } catch (const std::exception& e) {
                std::lock_guard lock(mutex_);
                errors_.push_back(e.what());
            } catch (...) {
                std::lock_guard lock(mutex_);
                errors_.push_back("unknown error");
            }
        });
    }
    void stop() {
        stop_ = true;
        for (auto& t : threads_) t.join();
        threads_.clear();
    }
    std::vector<std::string> errors() {
        std::lock_guard lock(mutex_);
        return errors_;
    }

private:
    const TestNetwork* net_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> errors_;
    std::vector<std::thread> threads_;
};

class HostilePeers : public orvane::testing::IsolatedHomeTest {
protected:
    // The backend with fake-whisper-server scripted by `whisper` and the
    // language-model stand-in, listening on every address of the namespace
    // it starts in.
    void start_backend(Json whisper, orvane::testing::EnvList env = {}) {
        hub = std::make_unique<FakeHub>(home() / "hub");
        const Json routes = Json::parse(R"({
            "GET /v1/models": {"json": {"object": "list", "data": [{"id": "llama3", "owned_by": "library"}]}},
            "POST /v1/chat/completions": {"json": {"id": "c1", "choices": [{"message": {"role": "assistant", "content": "Hallo"}}]}}})");
        llm = std::make_unique<FakeLlm>(home() / "llm", Json{{"routes", routes}});
        record = home() / "whisper.jsonl";
        whisper["record"] = record.string();
        BackendSetup setup;
        setup.whisper_settings = std::move(whisper);
        setup.host = "0.0.0.0";
        setup.env = {{"LLM_BASE_URL", llm->url()}};
        for (auto& kv : env) setup.env.push_back(kv);
        backend = std::make_unique<BackendProcess>(home() / "backend", *hub, setup);
        const Json ready = backend->wait_for_health([](const Json& h) { return h["ready"] == true || !h["error"].is_null(); }, 60s);
        ASSERT_EQ(ready["ready"], true) << ready.dump() << backend->log();
    }
    std::size_t whisper_starts() const {
        std::size_t n = 0;
        for (const auto& l : orvane::testing::read_json_lines(record)) n += l["event"] == "start";
        return n;
    }
    void TearDown() override {
        backend.reset();
        llm.reset();
        hub.reset();
        IsolatedHomeTest::TearDown();
    }

    std::unique_ptr<FakeHub> hub;
    std::unique_ptr<FakeLlm> llm;
    std::unique_ptr<BackendProcess> backend;
    fs::path record;
};

// A chat body of 2 MiB of empty objects cost 93 s of processor time, and
// 64 MiB of zeros 2 GB; both are now read in one pass and passed on from
// their text, at most four times their size in memory.
TEST_F(HostilePeers, ChatBodiesOfTensOfMegabytesAreForwardedInLinearTimeAndBoundedMemory) {
    start_backend(Json{{"inference", Json::array({kWhisperReply})}});
    const std::uint16_t port = backend->port();
    std::string objects = R"({"model":"llama3","messages":[)";
    while (objects.size() < 2 * kMiB) objects += "{},";
    objects += "{}]}";
    std::string zeros = R"({"model":"llama3","messages":[)";
    zeros.reserve(64 * kMiB + 16);
    while (zeros.size() < 64 * kMiB - 4) zeros += "0,";
    zeros += "0]}";

    const std::uint64_t before = test::process_status_bytes(backend->pid(), "VmRSS");
    PeakWatch peak(backend->pid());
    AppPolls polls(port);
    const auto started = Clock::now();
    int rounds = 0;
    while (rounds < 2 || polls.count() < 20) {
        for (const std::string* body : {&objects, &zeros}) {
            const auto t = Clock::now();
            const auto [status, reply] = orvane::testing::loopback_request(port, "POST", "/v1/chat/completions", *body, 60s);
            EXPECT_EQ(status, 200) << reply;
            std::printf("chat body of %zu MiB answered in %.2f s\n", body->size() / kMiB, seconds_since(t));
        }
        ++rounds;
        ASSERT_LT(seconds_since(started), 240.0);
    }
    polls.stop();
    peak.stop();
    expect_app_served(polls, backend->pid());
    const std::uint64_t grown = peak.peak_resident() - std::min(peak.peak_resident(), before);
    std::printf("resident size %llu MiB before, %llu MiB at most (grew %llu MiB for a body of 64 MiB)\n",
                static_cast<unsigned long long>(before / kMiB), static_cast<unsigned long long>(peak.peak_resident() / kMiB),
                static_cast<unsigned long long>(grown / kMiB));
    EXPECT_LE(grown, 4 * zeros.size());

    const auto [status, reply] = orvane::testing::loopback_request(
        port, "POST", "/v1/chat/completions", R"({"model": "llama3", "messages": [{"role": "user", "content": "Hallo"}]})", 30s);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(Json::parse(reply)["choices"][0]["message"]["content"], "Hallo") << reply;
}

// A WAV of 16 kB declaring 1 Hz became 524 MB of audio, and a few hundred
// kB of silence as FLAC become an hour of it: eight of them at once from two
// LAN addresses, again and again, are refused with the reason while the
// temporary folder holds no more than their bounds, and the app's uploads
// beside them are transcribed.
TEST_F(HostilePeers, UploadsThatWouldGrowToHoursStayWithinTheirBoundAndAreRefused) {
    const fs::path flac = home() / "silence.flac";
    ASSERT_EQ(orvane::testing::run_program({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                            "anullsrc=r=16000:cl=mono", "-t", "3600", "-c:a", "flac", flac.string()})
                  .status,
              0);
    const std::string silence = orvane::testing::read_whole_file(flac);
    const std::string one_hertz = tone_wav(1, 16384, 8);
    const fs::path tmp = std::getenv("TMPDIR");
    TestNetwork net(2);
    if (!net.unavailable().empty()) GTEST_SKIP() << net.unavailable();
    net.enter_server();
    start_backend(Json{{"inference", Json::array({kWhisperReply})}});
    const std::uint16_t port = backend->port();

    // Each upload in flight holds its spooled body, its copy for ffmpeg and
    // at most its bounded WAV; eight are in flight at once.
    const std::uint64_t wav_bound = 64 * silence.size() + 16 * kMiB;
    const std::uint64_t folder_bound = 8 * (2 * (silence.size() + 4096) + wav_bound);
    const std::uint64_t before = test::process_status_bytes(backend->pid(), "VmRSS");
    PeakWatch peak(backend->pid(), tmp);
    AppPolls polls(port);
    Attackers attack(&net);
    std::atomic<int> refused_rate{0}, refused_size{0}, other{0};
    for (int i = 0; i < 8; ++i) {  // every LAN upload slot, four from each address
        attack.start([&, i](const std::atomic<bool>& stop) {
            const std::string form = upload_form(i % 2 ? "long.flac" : "tiny.wav", i % 2 ? silence : one_hertz);
            while (!stop) {
                const HttpReply r = post(port, "/v1/audio/transcriptions", kFormType, form, TestNetwork::lan_address(i / 4));
                const std::string detail = r.status == 400 ? Json::parse(r.body)["detail"].get<std::string>() : "";
                if (detail.starts_with("Die Aufnahme gibt eine Abtastrate von 1 Hz an")) ++refused_rate;
                else if (detail.starts_with("Die Aufnahme ergäbe umgewandelt mehr als")) ++refused_size;
                else if (r.status != 503) ++other;
            }
        });
    }
    const auto started = Clock::now();
    int honest = 0;
    while (seconds_since(started) < 8 || polls.count() < 20) {
        expect_transcript(post(port, "/v1/audio/transcriptions", kFormType, honest_form()), "an upload of the app");
        ++honest;
        std::this_thread::sleep_for(300ms);
    }
    attack.stop();
    polls.stop();
    peak.stop();
    expect_app_served(polls, backend->pid());
    EXPECT_TRUE(attack.errors().empty()) << attack.errors().front();
    EXPECT_GT(refused_rate, 0);
    EXPECT_GT(refused_size, 0);
    EXPECT_EQ(other, 0);
    std::printf("%d refused for their rate, %d for their length, %d honest uploads beside them; temporary folder at most "
                "%llu MiB (bound %llu MiB), resident size grew %llu MiB\n",
                refused_rate.load(), refused_size.load(), honest, static_cast<unsigned long long>(peak.peak_folder() / kMiB),
                static_cast<unsigned long long>(folder_bound / kMiB),
                static_cast<unsigned long long>((peak.peak_resident() - std::min(peak.peak_resident(), before)) / kMiB));
    EXPECT_LE(peak.peak_folder(), folder_bound);
    EXPECT_LE(peak.peak_resident() - std::min(peak.peak_resident(), before), 100 * kMiB);
    expect_transcript(post(port, "/v1/audio/transcriptions", kFormType, honest_form()), "the upload after");
}

// Realtime sessions from two LAN addresses, inside the per-address cap,
// kept a slow whisper busy and took the app's health poll past its 2 s, and
// as many flipping their VAD settings did so without a slow whisper.
TEST_F(HostilePeers, LanRealtimeSessionsLeaveTheAppItsWorkers) {
    TestNetwork net(3);
    if (!net.unavailable().empty()) GTEST_SKIP() << net.unavailable();
    net.enter_server();
    Json slow = kWhisperReply;
    slow["delay_ms"] = 2000;
    start_backend(Json{{"inference", Json::array({slow})}});
    const std::uint16_t port = backend->port();
    const std::string silence = base64(std::string(9600, '\0'));  // 200 ms at 24 kHz

    struct Phase {
        const char* what;
        int sessions;
        bool flip;
    };
    for (const Phase& phase : {Phase{"committing to a slow whisper", 44, false}, Phase{"flipping their VAD settings", 45, true}}) {
        SCOPED_TRACE(phase.what);
        std::atomic<int> answered{0};
        AppPolls polls(port);
        {
            Attackers attack(&net);
            for (int i = 0; i < phase.sessions; ++i) {
                attack.start([&, i](const std::atomic<bool>& stop) {
                    RealtimeClient ws(port, TestNetwork::lan_address(i % 2), TestNetwork::kServerAddress);
                    if (ws.next()["type"] != "session.created") throw std::runtime_error("no session.created");
                    for (int n = 0; !stop; ++n) {
                        if (phase.flip) {
                            ws.send(session_update(Json{{"threshold", n % 2 ? 0.3 : 0.7}}));
                            if (ws.until_or_error("session.updated")["type"] == "session.updated") ++answered;
                        } else {
                            ws.send(Json{{"type", "input_audio_buffer.append"}, {"audio", silence}});
                            ws.send(Json{{"type", "input_audio_buffer.commit"}});
                            if (ws.until_or_error("conversation.item.input_audio_transcription.completed")["transcript"] == kTranscript) ++answered;
                        }
                    }
                });
            }
            const auto started = Clock::now();
            while (seconds_since(started) < 8 || polls.count() < 20) std::this_thread::sleep_for(100ms);
            polls.stop();
            attack.stop();
            EXPECT_TRUE(attack.errors().empty()) << attack.errors().front();
        }
        expect_app_served(polls, backend->pid());
        EXPECT_GT(answered, 0);
        std::printf("%d sessions %s: %d answers\n", phase.sessions, phase.what, answered.load());
    }

    // An honest session from a third address, and the app's upload.
    net.enter_lan();
    RealtimeClient honest(port, TestNetwork::lan_address(2), TestNetwork::kServerAddress);
    EXPECT_EQ(honest.next()["type"], "session.created");
    honest.send(Json{{"type", "input_audio_buffer.append"}, {"audio", silence}});
    honest.send(Json{{"type", "input_audio_buffer.commit"}});
    EXPECT_EQ(honest.until_or_error("conversation.item.input_audio_transcription.completed")["transcript"], kTranscript);
    net.enter_server();
    expect_transcript(post(port, "/v1/audio/transcriptions", kFormType, honest_form()), "the app's upload after");
}

// Eight header-only uploads from two addresses, reopened as they were cut,
// held every upload slot for good; sixteen did so to the chat proxy; and a
// body at 14 kB/s was never cut. Now a body takes a slot with its first
// bytes, which are due within seconds, and the whole body within its length
// at a modest rate; slow but real clients still pass.
TEST_F(HostilePeers, HeaderOnlyBodiesFromEightAddressesLeaveSlotsForANinthAndTheApp) {
    TestNetwork net(9);
    if (!net.unavailable().empty()) GTEST_SKIP() << net.unavailable();
    net.enter_server();
    // The whole body at 1 MiB/s, so that a dripping body is cut within seconds.
    start_backend(Json{{"inference", Json::array({kWhisperReply})}}, {{"HTTP_BODY_MIN_RATE_BYTES_PER_S", "1048576"}});
    const std::uint16_t port = backend->port();
    const HttpServerOptions defaults;

    std::atomic<int> cuts{0};
    std::atomic<double> longest_hold{0};
    AppPolls polls(port);
    Attackers attack(&net);
    for (int a = 0; a < 8; ++a) {
        for (const char* head : {"POST /v1/audio/transcriptions HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; "
                                 "boundary=b\r\nContent-Length: 400000000\r\n\r\n",
                                 "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Length: 60000000\r\n\r\n"}) {
            for (int copy = 0; copy < 2; ++copy) {
                attack.start([&, a, head](const std::atomic<bool>& stop) {
                    while (!stop) {
                        boost::asio::io_context ioc;
                        auto socket = test::connect_from(ioc, TestNetwork::lan_address(a), port);
                        const auto opened = Clock::now();
                        const HttpReply r = http_exchange(socket, head, std::chrono::seconds(20));
                        if (r.status != 0) throw std::runtime_error("a body that never came got " + std::to_string(r.status));
                        ++cuts;
                        const double held = seconds_since(opened);
                        if (held > longest_hold) longest_hold = held;
                    }
                });
            }
        }
    }
    // Two of the addresses also send bodies that are real but crawl: each
    // address holds two slots with them, and its further ones are refused.
    std::atomic<int> crawling_refused{0};
    for (int a = 6; a < 8; ++a) {
        for (int copy = 0; copy < 4; ++copy) {
            attack.start([&, a](const std::atomic<bool>& stop) {
                while (!stop) {
                    boost::asio::io_context ioc;
                    auto socket = test::connect_from(ioc, TestNetwork::lan_address(a), port);
                    boost::system::error_code ec;
                    boost::asio::write(socket, boost::asio::buffer(std::string(
                        "POST /v1/audio/transcriptions HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                        "Content-Length: 400000000\r\n\r\n") + std::string(64 * 1024, 'x')), ec);
                    timeval tv{0, 100'000};
                    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
                    std::string reply;
                    while (!stop && !ec && reply.empty()) {
                        boost::asio::write(socket, boost::asio::buffer(std::string(1400, 'x')), ec);
                        char buf[512];
                        boost::system::error_code read_ec;
                        const std::size_t n = socket.read_some(boost::asio::buffer(buf), read_ec);
                        reply.append(buf, n);
                        if (read_ec && read_ec != boost::asio::error::would_block && read_ec != boost::asio::error::try_again) break;
                    }
                    if (reply.starts_with("HTTP/1.1 503")) {
                        ++crawling_refused;
                        std::this_thread::sleep_for(50ms);
                    }
                }
            });
        }
    }
    std::atomic<int> ninth_ok{0};
    attack.start([&](const std::atomic<bool>& stop) {
        while (!stop) {
            const HttpReply r = post(port, "/v1/audio/transcriptions", kFormType, honest_form(), TestNetwork::lan_address(8));
            if (r.status != 200) throw std::runtime_error("the ninth address's upload got " + std::to_string(r.status) + " " + r.body);
            ++ninth_ok;
            std::this_thread::sleep_for(500ms);
        }
    });
    const auto started = Clock::now();
    int app_ok = 0;
    while (seconds_since(started) < 3 * defaults.body_start_timeout.count() / 1000.0 + 2 || polls.count() < 20) {
        expect_transcript(post(port, "/v1/audio/transcriptions", kFormType, honest_form()), "an upload of the app");
        const auto [status, reply] = orvane::testing::loopback_request(port, "POST", "/v1/chat/completions", R"({"model": "llama3"})", 10s);
        EXPECT_EQ(status, 200) << reply;
        ++app_ok;
        std::this_thread::sleep_for(500ms);
    }
    polls.stop();
    attack.stop();
    expect_app_served(polls, backend->pid());
    EXPECT_TRUE(attack.errors().empty()) << attack.errors().front();
    EXPECT_GT(ninth_ok, 0);
    EXPECT_GT(crawling_refused, 0);
    EXPECT_GT(cuts, 32);
    EXPECT_LT(longest_hold, defaults.body_start_timeout.count() / 1000.0 + 3);
    std::printf("%d header-only bodies cut (held at most %.1f s), %d crawling bodies past two an address refused; %d uploads "
                "from the ninth address and %d of the app answered\n",
                cuts.load(), longest_hold.load(), crawling_refused.load(), ninth_ok.load(), app_ok);

    net.enter_lan();
    // A body at 14 kB/s brings each window's 64 KiB in time, but 5 MB at
    // that pace would take six minutes: it is cut once its length at 1 MiB/s
    // and the start have passed.
    {
        boost::asio::io_context ioc;
        auto socket = test::connect_from(ioc, TestNetwork::lan_address(3), port);
        const auto t = Clock::now();
        std::atomic<bool> done{false};
        std::thread drip([&] {
            try {
                boost::system::error_code ec;
                boost::asio::write(socket, boost::asio::buffer(std::string("POST /v1/audio/transcriptions HTTP/1.1\r\nHost: x\r\n"
                                                                           "Content-Type: multipart/form-data; boundary=b\r\n"
                                                                           "Content-Length: 5000000\r\n\r\n")), ec);
                while (!done && !ec) {
                    boost::asio::write(socket, boost::asio::buffer(std::string(1400, 'x')), ec);
                    std::this_thread::sleep_for(100ms);
                }
            } catch (...) {
                // The read below sees the connection end either way.
            }
        });
        timeval tv{40, 0};
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char byte;
        boost::system::error_code ec;
        const std::size_t n = socket.read_some(boost::asio::buffer(&byte, 1), ec);
        done = true;
        drip.join();
        EXPECT_EQ(n, 0u) << "no reply to a body cut off";
        EXPECT_TRUE(ec) << "the server closed it";
        EXPECT_GT(seconds_since(t), 7.0);
        EXPECT_LT(seconds_since(t), 20.0);
        std::printf("a body at 14 kB/s announced as 5 MB was cut after %.1f s\n", seconds_since(t));
    }
    // 50 MB of recording over a 2 MB/s link from the ninth address.
    {
        const std::string form = upload_form("long.wav", tone_wav(16000, 25'000'000));
        boost::asio::io_context ioc;
        auto socket = test::connect_from(ioc, TestNetwork::lan_address(8), port);
        const std::string request = post_request("/v1/audio/transcriptions", kFormType, form);
        const auto t = Clock::now();
        boost::system::error_code ec;
        for (std::size_t at = 0; at < request.size() && !ec; at += 200'000) {
            boost::asio::write(socket, boost::asio::buffer(request.data() + at, std::min<std::size_t>(200'000, request.size() - at)), ec);
            std::this_thread::sleep_for(100ms);
        }
        const HttpReply r = http_exchange(socket, "", std::chrono::seconds(60));
        expect_transcript(r, "50 MB at 2 MB/s");
        std::printf("50 MB at 2 MB/s answered after %.1f s\n", seconds_since(t));
    }
    net.enter_server();
}

// One LAN socket flipping its VAD threshold restarted the shared whisper
// server with each update (161 restarts in 17 s from 60 sockets), and every
// upload waited for the model's load. Restarts now come one at a time, at
// most one per WHISPER_RESTART_INTERVAL_S after the previous one ended, and
// uploads go on meanwhile.
TEST_F(HostilePeers, VadFlipsFromOneAndSixtySocketsShareSpacedRestartsAndUploadsGoOn) {
    TestNetwork net(3);
    if (!net.unavailable().empty()) GTEST_SKIP() << net.unavailable();
    net.enter_server();
    Json second = kWhisperReply;
    second["delay_ms"] = 1000;
    start_backend(Json{{"ready_after_ms", 3000}, {"inference", Json::array({second})}});
    const std::uint16_t port = backend->port();

    for (const int sockets : {1, 60}) {
        SCOPED_TRACE(std::to_string(sockets) + " sockets");
        const std::size_t starts_before = whisper_starts();
        std::atomic<int> updated{0};
        AppPolls polls(port);
        Attackers attack(&net);
        for (int i = 0; i < sockets; ++i) {
            attack.start([&, i](const std::atomic<bool>& stop) {
                RealtimeClient ws(port, TestNetwork::lan_address(i % 2), TestNetwork::kServerAddress);
                if (ws.next()["type"] != "session.created") throw std::runtime_error("no session.created");
                for (int n = i; !stop; ++n) {
                    ws.send(session_update(Json{{"threshold", n % 2 ? 0.3 : 0.7}}));
                    const Json answer = ws.until_or_error("session.updated");
                    if (answer["type"] != "session.updated") throw std::runtime_error("session.update: " + answer.dump());
                    ++updated;
                }
            });
        }
        std::vector<double> upload_seconds;
        const auto started = Clock::now();
        while (seconds_since(started) < 20 || polls.count() < 20) {
            const auto t = Clock::now();
            // A restart makes an upload wait for the load (3 s) at most once.
            expect_transcript(post(port, "/v1/audio/transcriptions", kFormType, honest_form(), "", 20s), "an upload during the flips");
            upload_seconds.push_back(seconds_since(t));
        }
        const double attack_seconds = seconds_since(started);
        polls.stop();
        attack.stop();
        const std::size_t restarts = whisper_starts() - starts_before;
        expect_app_served(polls, backend->pid());
        EXPECT_TRUE(attack.errors().empty()) << attack.errors().front();
        // A restart loads for 3 s and is followed by at least 5 s of serving.
        EXPECT_LE(static_cast<double>(restarts), attack_seconds / 8.0 + 1) << attack_seconds << " s";
        std::sort(upload_seconds.begin(), upload_seconds.end());
        std::printf("%d sockets: %zu restarts in %.1f s for %d answered session.updates; %zu uploads of 1 s: median %.2f s, "
                    "longest %.2f s\n",
                    sockets, restarts, attack_seconds, updated.load(), upload_seconds.size(),
                    upload_seconds[upload_seconds.size() / 2], upload_seconds.back());
    }
    expect_transcript(post(port, "/v1/audio/transcriptions", kFormType, honest_form()), "the upload after");
}

}  // namespace
}  // namespace orvane::speech_server
