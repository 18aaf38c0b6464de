// 10, 50 and 100 realtime sessions at once, each streaming the same German
// utterance in 20 ms chunks at real-time pace to a real backend (basion, with
// fake-whisper-server as its whisper program). Per run: how many sessions
// keep up (every chunk sent within 100 ms of its time, and the final
// transcript received), and the end-of-turn latency: from sending the chunk
// that completes the configured silence to receiving the completed event.
// Beside it, in the same run, direct /inference calls to the stand-in with
// the WAV of the same audio; the server's own share is the difference of
// the medians (goal: at most 50 ms, 100 sessions on 8 cores).
//   ORVANE_BIN_DIR=<build>/bin <build>/bin/bench/bench_realtime [sessions...]
// Exits 1 when a goal is missed.
#include "speech_server/config.h"
#include "speech_server/realtime_settings.h"
#include "speech_server/speech_gate.h"
#include "speech_server/transcription.h"
#include "speech_server/whisper_request.h"

#include "backend_launcher.h"
#include "orvane/testing/child_process.h"
#include "orvane/testing/files.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using orvane::testing::run_program;

namespace {

constexpr std::size_t kChunkBytes = 960;  // 20 ms at 24 kHz

std::string base64(std::string_view bytes) {
    static constexpr char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out += a[v >> s & 63];
    }
    if (i < bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += a[v >> 18 & 63];
        out += a[v >> 12 & 63];
        out += i + 1 < bytes.size() ? a[v >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

// The chunk after which the server flushes (default turn detection), and the
// audio it transcribes then, found with the server's own gate.
struct Turn {
    std::size_t flush_chunk = 0;
    std::string audio;
};

Turn find_turn(const std::string& pcm) {
    const orvane::speech_server::ServerConfig config = orvane::speech_server::load_server_config([](const std::string& name) -> std::optional<std::string> {
        if (name == "MODEL_CACHE_DIR" || name == "WHISPER_CPP_BIN_DIR") return "/nonexistent";
        return std::nullopt;
    });
    const orvane::speech_server::Json td = orvane::speech_server::normalize_turn_detection(config, nullptr);
    orvane::speech_server::SpeechGateState state;
    bool active = false;
    double speech = 0, silence = 0;
    std::string prefix, buffer;
    const auto pad = orvane::speech_server::bytes_for_duration_ms(24000, td["prefix_padding_ms"].get<double>());
    for (std::size_t i = 0; i * kChunkBytes < pcm.size(); ++i) {
        const std::string chunk = pcm.substr(i * kChunkBytes, kChunkBytes);
        const auto r = orvane::speech_server::detect_chunk_speech(chunk, 24000, td, state, active);
        if (r.is_speech) {
            if (!active) buffer = std::exchange(prefix, {});
            active = true;
            buffer += chunk;
            speech += r.duration_ms;
            silence = 0;
        } else if (active) {
            buffer += chunk;
            silence += r.duration_ms;
            if (silence >= td["silence_duration_ms"].get<double>() + td["prefix_padding_ms"].get<double>()) return {i, buffer};
        } else {
            orvane::speech_server::append_with_limit(prefix, chunk, pad);
        }
    }
    throw std::runtime_error("the utterance never ends");
}

struct Outcome {
    bool kept_up = false;
    double latency_ms = 0;
};

Outcome run_session(std::uint16_t port, const std::string& pcm, std::size_t flush_chunk, Clock::time_point start) {
    Outcome o;
    try {
        asio::io_context ioc;
        beast::websocket::stream<asio::ip::tcp::socket> ws(ioc);
        ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
        ws.next_layer().set_option(asio::ip::tcp::no_delay(true));
        ws.handshake("127.0.0.1", "/v1/realtime");
        beast::flat_buffer buffer;
        ws.read(buffer);  // session.created
        bool late = false;
        Clock::time_point flushed{};
        for (std::size_t i = 0; i <= flush_chunk; ++i) {
            const auto due = start + std::chrono::milliseconds(20 * i);
            std::this_thread::sleep_until(due);
            if (Clock::now() - due > std::chrono::milliseconds(100)) late = true;
            ws.text(true);
            ws.write(asio::buffer(json{{"type", "input_audio_buffer.append"}, {"audio", base64(std::string_view(pcm).substr(i * kChunkBytes, kChunkBytes))}}.dump()));
            flushed = Clock::now();
        }
        for (;;) {
            buffer.clear();
            ws.read(buffer);
            if (json::parse(beast::buffers_to_string(buffer.data()))["type"] == "conversation.item.input_audio_transcription.completed") break;
        }
        o.latency_ms = std::chrono::duration<double, std::milli>(Clock::now() - flushed).count();
        o.kept_up = !late;
        ws.close(beast::websocket::close_code::normal);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "session failed: %s\n", e.what());
    }
    return o;
}

double direct_inference_ms(int whisper_port, const std::string& wav) {
    const orvane::speech_server::MultipartBody body = orvane::speech_server::build_multipart_body(wav, "de", std::nullopt);
    const auto t = Clock::now();
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(whisper_port)));
    beast::http::request<beast::http::string_body> req{beast::http::verb::post, "/inference", 11};
    req.set(beast::http::field::host, "127.0.0.1");
    req.set(beast::http::field::content_type, "multipart/form-data; boundary=" + body.boundary);
    req.body() = body.body;
    req.prepare_payload();
    beast::http::write(stream, req);
    beast::flat_buffer buffer;
    beast::http::response<beast::http::string_body> res;
    beast::http::read(stream, buffer, res);
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> counts;
    for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
    if (counts.empty()) counts = {10, 50, 100};
    char pattern[] = "/tmp/realtime-bench-XXXXXX";
    const fs::path root = ::mkdtemp(pattern);
    int failed = 0;
    try {
        const fs::path wav = root / "speech.wav", padded = root / "padded.wav", raw = root / "speech.raw";
        run_program({"espeak-ng", "-v", "de", "-w", wav.string(), "Guten Tag, ich brauche einen Termin am Montag."});
        run_program({"sox", wav.string(), "-r", "24000", "-c", "1", "-b", "16", "-e", "signed-integer", "-t", "raw", raw.string(), "pad", "0.2", "1"});
        const std::string pcm = orvane::testing::read_whole_file(raw);
        const Turn turn = find_turn(pcm);

        orvane::testing::FakeHub hub(root / "hub");
        orvane::testing::BackendSetup setup;
        setup.whisper_settings = json::parse(R"({"inference": [{"json": {"segments": [{"text": " Guten Tag."}]}}]})");
        // The default caps (64 WebSocket sessions, 64 connections per address) are
        // below the load asked for here.
        setup.env.emplace_back("HTTP_MAX_IN_FLIGHT_WEBSOCKET", "256");
        setup.env.emplace_back("HTTP_MAX_CONNECTIONS", "1024");
        // REALTIME_PARTIAL_MIN_AUDIO_MS=600000 in the bench's environment
        // leaves the partial transcripts out, so a flush never waits for one.
        for (const char* name : {"REALTIME_PARTIAL_MIN_AUDIO_MS", "REALTIME_PARTIAL_INTERVAL_MS"}) {
            if (const char* v = std::getenv(name)) setup.env.emplace_back(name, v);
        }
        setup.env.emplace_back("HTTP_MAX_CONNECTIONS_PER_PEER", "512");
        orvane::testing::BackendProcess backend(root / "backend", hub, setup);
        const json ready = backend.wait_for_health([](const json& h) { return h["ready"] == true || !h["error"].is_null(); },
                                                   std::chrono::seconds(30));
        if (ready["ready"] != true) throw std::runtime_error("backend not ready: " + ready.dump());

        const std::string utterance_wav = orvane::speech_server::pcm16_to_wav_bytes(turn.audio, 24000);
        std::printf("utterance %.2f s, flush after chunk %zu (%.2f s)\n", static_cast<double>(pcm.size()) / 48000.0,
                    turn.flush_chunk, 0.02 * static_cast<double>(turn.flush_chunk + 1));
        std::printf("%8s %10s %12s %12s %12s %12s\n", "sessions", "keep up", "turn p50 ms", "turn p95 ms", "direct ms", "own ms");
        for (int n : counts) {
            std::vector<Outcome> outcomes(static_cast<std::size_t>(n));
            std::vector<std::thread> threads;
            const auto start = Clock::now() + std::chrono::milliseconds(500);
            for (int i = 0; i < n; ++i) {
                threads.emplace_back([&, i] { outcomes[static_cast<std::size_t>(i)] = run_session(backend.port(), pcm, turn.flush_chunk, start); });
            }
            for (auto& t : threads) t.join();
            std::vector<double> direct;
            for (int i = 0; i < 20; ++i) direct.push_back(direct_inference_ms(backend.whisper_port(), utterance_wav));
            std::vector<double> latency;
            int kept = 0;
            for (const Outcome& o : outcomes) {
                kept += o.kept_up;
                if (o.kept_up) latency.push_back(o.latency_ms);
            }
            const double own = percentile(latency, 0.5) - percentile(direct, 0.5);
            std::printf("%8d %10d %12.1f %12.1f %12.1f %12.1f\n", n, kept, percentile(latency, 0.5), percentile(latency, 0.95),
                        percentile(direct, 0.5), own);
            if (kept < n || own > 50.0) failed = 1;
        }
        backend.stop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_realtime: %s\n", e.what());
        failed = 1;
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    return failed;
}
