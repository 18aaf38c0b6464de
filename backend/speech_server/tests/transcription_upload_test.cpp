// Transcription with the real outside programs: espeak-ng speech turned into
// MP3, OGG, M4A, 48 kHz stereo WAV, AIFF, CAF, WMA, AU, W64, AVI and MPEG by
// ffmpeg (and an AMR voicemail file), uploaded to the in-process
// server, converted by ffmpeg and sent to fake-whisper-server, whose record
// and saved uploads (checked with sox) show what the whisper server got.
#include "speech_server/transcription.h"
#include "speech_server/upload_conversion.h"

#include "backend_launcher.h"
#include "test_archive.h"
#include "orvane/testing/child_process.h"
#include "orvane/testing/fake_llm.h"
#include "orvane/testing/files.h"
#include "orvane/testing/isolated_home.h"
#include "orvane/testing/loopback_port.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace orvane::speech_server {
namespace {

using orvane::testing::read_whole_file;
using orvane::testing::run_program;

const Json kTranscriptReply = Json::parse(R"({"json": {"text": "ignored", "segments": [{"text": " Guten Tag,"}, {"text": "  dies ist ein Diktat. "}]}})");
constexpr const char* kTranscript = "Guten Tag, dies ist ein Diktat.";

struct Part {
    std::string name;
    std::optional<std::string> filename;
    std::string content;
};

std::string form_body(const std::vector<Part>& parts, const std::string& boundary = "test-boundary-42") {
    std::string body;
    for (const Part& p : parts) {
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
        if (p.filename) body += "; filename=\"" + *p.filename + "\"\r\nContent-Type: application/octet-stream";
        body += "\r\n\r\n" + p.content + "\r\n";
    }
    return body + "--" + boundary + "--\r\n";
}

std::vector<Json> json_lines(const fs::path& file) {
    std::vector<Json> out;
    std::istringstream in(read_whole_file(file));
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) out.push_back(Json::parse(line));
    }
    return out;
}

std::vector<Json> inference_requests(const fs::path& record) {
    std::vector<Json> out;
    for (Json& l : json_lines(record)) {
        if (l["event"] == "request" && l["path"] == "/inference") out.push_back(std::move(l));
    }
    return out;
}

// Every file left below `dir`.
std::vector<std::string> files_under(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file()) out.push_back(it->path().string());
    }
    return out;
}

class Transcription : public orvane::testing::IsolatedHomeTest {
protected:
    void SetUp() override {
        IsolatedHomeTest::SetUp();
        tmp = std::getenv("TMPDIR");
        record = home() / "whisper-record.jsonl";
        uploads = home() / "received";
        fs::create_directories(uploads);
        orvane::testing::supply_model_file(home() / "models");
    }

    void install_whisper(Json inference = Json::array({kTranscriptReply})) {
        orvane::testing::install_fake_whisper_server(
            home() / "bin" / "whisper-server",
            Json{{"record", record.string()}, {"save_uploads", uploads.string()}, {"inference", std::move(inference)}});
    }

    std::unique_ptr<test::RunningServer> start_server(test::EnvMap env = {}, std::string ffmpeg = "ffmpeg") {
        env["WHISPER_SERVER_PORT"] = std::to_string(orvane::testing::free_loopback_port());
        env["MODEL_CACHE_DIR"] = (home() / "models").string();
        env["WHISPER_CPP_BIN_DIR"] = (home() / "bin").string();
        env["WHISPER_SERVER_STARTUP_TIMEOUT_S"] = "20";
        AppOptions options;
        options.engine_options.supervisor_program = orvane::testing::built_program("basion");
        options.ffmpeg_program = std::move(ffmpeg);
        return std::make_unique<test::RunningServer>(home() / ("server-" + std::to_string(++servers_)), std::move(options), env);
    }

    // espeak-ng speech, and ffmpeg's encodings of it in the containers that
    // browsers, phones, Macs, Windows and recorders write.
    std::map<std::string, fs::path> recordings() {
        const fs::path dir = home() / "recordings";
        fs::create_directories(dir);
        const fs::path speech = dir / "speech.wav";
        EXPECT_EQ(run_program({"espeak-ng", "-v", "de", "-w", speech.string(), "Guten Tag, dies ist ein Diktat."}).status, 0);
        const std::pair<std::string, std::vector<std::string>> encodings[] = {
            {"dictation.mp3", {"-c:a", "libmp3lame"}},
            {"dictation.ogg", {"-c:a", "libvorbis"}},
            {"dictation.m4a", {"-c:a", "aac"}},
            {"dictation-48k-stereo.wav", {"-ac", "2", "-ar", "48000", "-c:a", "pcm_s16le"}},
            {"dictation.aiff", {"-c:a", "pcm_s16be"}},
            {"dictation.caf", {"-c:a", "pcm_s16le"}},
            {"dictation.wma", {"-c:a", "wmav2"}},
            {"dictation.au", {"-c:a", "pcm_s16be"}},
            {"dictation.w64", {"-c:a", "pcm_s16le"}},
            {"dictation.avi", {"-c:a", "pcm_s16le"}},
            {"dictation.mpg", {"-c:a", "mp2"}},
        };
        std::map<std::string, fs::path> out;
        for (const auto& [name, args] : encodings) {
            std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", speech.string()};
            argv.insert(argv.end(), args.begin(), args.end());
            argv.push_back((dir / name).string());
            EXPECT_EQ(run_program(argv).status, 0) << name;
            out[name] = dir / name;
        }
        // ffmpeg here has no AMR encoder: 3 s of 12.2 kbit/s frames as a
        // voicemail file holds them (header byte, then 31 bytes of speech bits).
        std::string amr = "#!AMR\n";
        std::uint32_t bits = 12345;
        for (int frame = 0; frame < 150; ++frame) {
            amr += static_cast<char>(0x3c);
            for (int i = 0; i < 31; ++i) amr += static_cast<char>((bits = bits * 1103515245u + 12345u) >> 24);
        }
        orvane::testing::write_whole_file(dir / "voicemail.amr", amr);
        out["voicemail.amr"] = dir / "voicemail.amr";
        return out;
    }

    test::Reply post(std::uint16_t port, const std::string& body, const std::string& path = "/v1/audio/transcriptions",
                     const std::string& content_type = "multipart/form-data; boundary=test-boundary-42") {
        test::Client c(port);
        return c.request("POST", path, body, {{"Content-Type", content_type}});
    }

    // No temporary file of a conversion, and no spooled body, stays behind.
    void expect_no_temporary_files() {
        std::vector<std::string> left;
        for (int i = 0; i < 40; ++i) {
            left = files_under(tmp);
            if (left.empty()) break;
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_TRUE(left.empty()) << left.front();
    }

    fs::path tmp, record, uploads;

private:
    int servers_ = 0;
};

// sox's description of a WAV the stand-in received.
std::string sox_info(const fs::path& wav) {
    const auto r = run_program({"sox", "--i", wav.string()});
    EXPECT_EQ(r.status, 0) << r.output;
    return r.output;
}

void expect_recognition_wav(const fs::path& wav) {
    const std::string info = sox_info(wav);
    EXPECT_NE(info.find("Channels       : 1"), std::string::npos) << info;
    EXPECT_NE(info.find("Sample Rate    : 16000"), std::string::npos) << info;
    EXPECT_NE(info.find("Precision      : 16-bit"), std::string::npos) << info;
    EXPECT_NE(info.find("Sample Encoding: 16-bit Signed Integer PCM"), std::string::npos) << info;
}

std::vector<std::string> field_names(const Json& request) {
    std::vector<std::string> names;
    for (const Json& f : request["fields"]) names.push_back(f["name"]);
    return names;
}

std::string field_value(const Json& request, const std::string& name) {
    for (const Json& f : request["fields"]) {
        if (f["name"] == name) return f.value("value", std::string("<file>"));
    }
    return "<none>";
}

TEST_F(Transcription, EveryUploadFormatReachesTheWhisperServerAs16kMonoWav) {
    install_whisper();
    auto server = start_server();
    const auto files = recordings();
    for (const auto& [name, path] : files) {
        const auto r = post(server->port, form_body({{"file", name, read_whole_file(path)}, {"language", std::nullopt, "DE"},
                                                     {"response_format", std::nullopt, "srt"}}));
        EXPECT_EQ(r.status, 200u) << name << r.body;
        EXPECT_EQ(r.body, Json({{"text", kTranscript}}).dump()) << name;
    }
    const auto requests = inference_requests(record);
    ASSERT_EQ(requests.size(), files.size());
    std::size_t n = 0;
    for (const Json& req : requests) {
        ++n;
        EXPECT_EQ(field_names(req), (std::vector<std::string>{"file", "language", "response_format"}));
        EXPECT_EQ(field_value(req, "language"), "de");
        EXPECT_EQ(field_value(req, "response_format"), "verbose_json");
        const Json& file = req["fields"][0];
        EXPECT_EQ(file["filename"], "audio.wav");
        EXPECT_EQ(file["content_type"], "audio/wav");
        EXPECT_EQ(file["wav"]["sample_rate"], 16000);
        EXPECT_EQ(file["wav"]["channels"], 1);
        // At least 1.6 s of sound (espeak speaks 2.2 s), 32,000 bytes a second.
        EXPECT_GT(file["wav"]["data_bytes"].get<std::uint64_t>(), 50'000u);
        EXPECT_TRUE(req["content_type"].get<std::string>().starts_with("multipart/form-data; boundary=----Quorvel"));
        expect_recognition_wav(uploads / (std::to_string(n) + ".wav"));
    }
    expect_no_temporary_files();
}

TEST_F(Transcription, CurlUploadOnBothPathsWithLanguageAndPrompt) {
    install_whisper();
    auto server = start_server();
    const auto files = recordings();
    const std::string base = "http://127.0.0.1:" + std::to_string(server->port);
    for (const char* path : {"/v1/audio/transcriptions", "/audio/transcriptions"}) {
        const auto r = run_program({"curl", "-sS", "--noproxy", "*", "-F", "file=@" + files.at("dictation.mp3").string(), "-F",
                                    "language=de", "-F", "prompt=Praxis Dr. M\xc3\xbcller", "-F", "model=whisper-1", base + path});
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(Json::parse(r.output), Json({{"text", kTranscript}})) << path;
    }
    const auto requests = inference_requests(record);
    ASSERT_EQ(requests.size(), 2u);
    for (const Json& req : requests) {
        EXPECT_EQ(field_names(req), (std::vector<std::string>{"file", "language", "prompt", "response_format"}));
        EXPECT_EQ(field_value(req, "prompt"), "Praxis Dr. M\xc3\xbcller");
    }
}

TEST_F(Transcription, LanguageDefaultsAutoDetectionAndTheModelNote) {
    install_whisper();
    auto server = start_server();
    const std::string wav = read_whole_file(recordings().at("dictation-48k-stereo.wav"));
    test::LogCapture log(logger());
    const std::pair<std::vector<Part>, std::string> rows[] = {
        {{{"file", "a.wav", wav}}, "de"},
        {{{"file", "a.wav", wav}, {"language", std::nullopt, ""}, {"model", std::nullopt, " large-v3 "}}, "de"},
        {{{"file", "a.wav", wav}, {"language", std::nullopt, " Auto "}, {"model", std::nullopt, "   "}}, "auto"},
        {{{"file", "a.wav", wav}, {"language", std::nullopt, "EN"}, {"model", std::nullopt, "whisper-1"}}, "en"},
    };
    for (const auto& [parts, language] : rows) EXPECT_EQ(post(server->port, form_body(parts)).status, 200u);
    const auto requests = inference_requests(record);
    ASSERT_EQ(requests.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(field_value(requests[i], "language"), rows[i].second) << i;
    EXPECT_EQ(log.count("Ignoring request model override"), 1u) << log.text();
    EXPECT_EQ(log.count("requested_model=whisper-1"), 1u) << log.text();
}

TEST_F(Transcription, RefusedFormsGetTheirStatusWithoutConversion) {
    install_whisper();
    // A converter that is not there: any attempt to convert would show as a 500.
    auto server = start_server({{"MAX_UPLOAD_MB", "1"}}, (home() / "no-ffmpeg").string());
    const Json missing = Json::parse(R"({"detail":[{"type":"missing","loc":["body","file"],"msg":"Field required","input":null}]})");

    auto r = post(server->port, form_body({{"file", "empty.mp3", ""}, {"language", std::nullopt, "de"}}));
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"text":""})");

    r = post(server->port, form_body({{"language", std::nullopt, "de"}}));
    EXPECT_EQ(r.status, 422u);
    EXPECT_EQ(r.json(), missing);
    r = post(server->port, R"({"file": "x"})", "/audio/transcriptions", "application/json");
    EXPECT_EQ(r.status, 422u);
    EXPECT_EQ(r.json(), missing);
    r = post(server->port, form_body({{"file", std::nullopt, "text, not a file"}}));
    EXPECT_EQ(r.status, 422u);
    EXPECT_EQ(r.json()["detail"][0]["type"], "value_error");
    r = post(server->port, "--test-boundary-42\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\"\r\n\r\nunterminated");
    EXPECT_EQ(r.status, 400u);

    r = post(server->port, form_body({{"file", "big.wav", std::string(1024 * 1024 + 1, 'x')}}));
    EXPECT_EQ(r.status, 413u);
    EXPECT_TRUE(inference_requests(record).empty());
    expect_no_temporary_files();
}

TEST_F(Transcription, FailuresAnswer500AndLeaveNoTemporaryFiles) {
    install_whisper(Json::array({kTranscriptReply, Json::parse(R"({"json": {"text": "no segments"}})"),
                                 Json::parse(R"({"status": 500, "body": "model crashed"})")}));
    const fs::path slow = home() / "slow-ffmpeg";
    std::ofstream(slow) << "#!/bin/sh\nexec sleep 30\n";
    fs::permissions(slow, fs::perms::owner_all);
    auto server = start_server();
    const std::string mp3 = read_whole_file(recordings().at("dictation.mp3"));
    const auto detail = [](const test::Reply& r) { return r.json()["detail"].get<std::string>(); };

    // Bytes ffmpeg cannot decode.
    auto r = post(server->port, form_body({{"file", "broken.mp3", std::string(4096, '\x01')}}));
    EXPECT_EQ(r.status, 500u);
    EXPECT_TRUE(detail(r).starts_with(std::string("Transcription failed: Command '['ffmpeg', '-y', '-protocol_whitelist', 'file', "
                                                  "'-format_whitelist', '") +
                                      kUploadDemuxers + "', '-i', '"))
        << r.body;
    EXPECT_NE(detail(r).find("' returned non-zero exit status "), std::string::npos) << r.body;
    expect_no_temporary_files();
    // What failed, not where: no path of the server's temporary files.
    EXPECT_NE(detail(r).find("'-i', '<temporary file>'"), std::string::npos) << r.body;
    EXPECT_EQ(detail(r).find(tmp.string()), std::string::npos) << r.body;

    // The first reply is good; then an unexpected shape and a refusal.
    EXPECT_EQ(post(server->port, form_body({{"file", "a.mp3", mp3}})).status, 200u);
    r = post(server->port, form_body({{"file", "a.mp3", mp3}}));
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(detail(r), R"(Transcription failed: Unexpected whisper-server response: {"text":"no segments"})");
    r = post(server->port, form_body({{"file", "a.mp3", mp3}}));
    EXPECT_EQ(detail(r), "Transcription failed: whisper-server returned 500: model crashed");
    expect_no_temporary_files();

    // A converter that never ends is killed at the time limit.
    auto stalled = start_server({{"FFMPEG_TIMEOUT_SECONDS", "1"}}, slow.string());
    const auto start = std::chrono::steady_clock::now();
    r = post(stalled->port, form_body({{"file", "a.mp3", mp3}}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(r.status, 500u);
    EXPECT_TRUE(detail(r).ends_with("' timed out after 1 seconds")) << r.body;
    // A converter that is not installed.
    auto missing = start_server({}, (home() / "no-ffmpeg").string());
    r = post(missing->port, form_body({{"file", "a.mp3", mp3}}));
    EXPECT_EQ(r.status, 500u);
    EXPECT_NE(detail(r).find("no-ffmpeg"), std::string::npos) << r.body;
    expect_no_temporary_files();
}

// Playlists and concatenation scripts name other files; read with the
// backend's rights, their audio would come back to the client as a
// transcript. They are refused before anything reaches the whisper server,
// while the recording formats still convert.
TEST_F(Transcription, PlaylistUploadsThatNameLocalFilesAreRefused) {
    install_whisper();
    auto server = start_server();
    const auto files = recordings();
    const std::string local = files.at("dictation-48k-stereo.wav").string();
    const std::pair<const char*, std::string> playlists[] = {
        {"list.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n" + local + "\n#EXT-X-ENDLIST\n"},
        {"list.ffconcat", "ffconcat version 1.0\nfile '" + local + "'\n"},
        {"list.mp3", "ffconcat version 1.0\nfile '" + local + "'\n"},
    };
    for (const auto& [name, content] : playlists) {
        const auto r = post(server->port, form_body({{"file", name, content}}));
        EXPECT_EQ(r.status, 500u) << name << r.body;
        const std::string detail = r.json()["detail"];
        EXPECT_TRUE(detail.starts_with("Transcription failed: Command '")) << detail;
        EXPECT_TRUE(detail.ends_with("' returned non-zero exit status 1.")) << detail;
    }
    EXPECT_TRUE(inference_requests(record).empty());
    for (const auto& [name, path] : files) {
        EXPECT_EQ(post(server->port, form_body({{"file", name, read_whole_file(path)}})).status, 200u) << name;
    }
    EXPECT_EQ(inference_requests(record).size(), files.size());
    expect_no_temporary_files();
}

// A WAV file of `samples` unsigned 8-bit mono samples whose header declares
// `rate`: RIFF (little-endian), RIFX (big-endian) or RF64 (with its ds64
// chunk first); `before_fmt` is put in front of the "fmt " chunk.
std::string wav_declaring(const std::string& riff, std::uint32_t rate, std::uint32_t samples, const std::string& before_fmt = "") {
    const bool big = riff == "RIFX";
    const auto u32 = [big](std::uint32_t v) {
        std::string b(4, '\0');
        for (int i = 0; i < 4; ++i) b[big ? 3 - i : i] = static_cast<char>(v >> (8 * i) & 0xff);
        return b;
    };
    const auto u16 = [big](std::uint16_t v) {
        std::string b(2, '\0');
        b[big ? 1 : 0] = static_cast<char>(v & 0xff);
        b[big ? 0 : 1] = static_cast<char>(v >> 8);
        return b;
    };
    std::string chunks = riff == "RF64" ? "ds64" + u32(28) + std::string(28, '\0') : "";
    chunks += before_fmt;
    chunks += "fmt " + u32(16) + u16(1) + u16(1) + u32(rate) + u32(rate) + u16(1) + u16(8);
    chunks += "data" + u32(samples) + std::string(samples, '\x80');
    return riff + u32(riff == "RF64" ? 0xffffffffu : static_cast<std::uint32_t>(4 + chunks.size())) + "WAVE" + chunks;
}

// A few bytes declared at 1 Hz would become hours at 16 kHz, and a few
// hundred kB of silence as FLAC an hour of WAV: such uploads are refused
// with the reason, before ffmpeg runs or where it stops, and leave nothing.
TEST_F(Transcription, RecordingsThatWouldGrowPastTheirBoundAreRefusedWithTheReason) {
    install_whisper();
    auto server = start_server();
    const std::string list_chunk = std::string("LIST") + '\x03' + std::string(3, '\0') + "abc" + '\0';
    const fs::path flac = home() / "silence.flac";
    ASSERT_EQ(run_program({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "anullsrc=r=16000:cl=mono",
                           "-t", "3600", "-c:a", "flac", flac.string()})
                  .status,
              0);
    const std::string silence = read_whole_file(flac);
    const std::uint64_t bound = 64 * silence.size() + 16 * 1024 * 1024;
    struct Case {
        std::string name;
        std::string content;
        unsigned status;
        std::string detail;  // a 400's
    };
    const std::string refused_rate = " Hz an; Aufnahmen unter 4000 Hz werden nicht transkribiert.";
    const Case cases[] = {
        {"one-hertz.wav", wav_declaring("RIFF", 1, 16384), 400, "Die Aufnahme gibt eine Abtastrate von 1 Hz an; Aufnahmen unter 4000 Hz werden nicht transkribiert."},
        {"rifx.wav", wav_declaring("RIFX", 3999, 4000), 400, "Die Aufnahme gibt eine Abtastrate von 3999" + refused_rate},
        {"rf64.wav", wav_declaring("RF64", 2000, 4000), 400, "Die Aufnahme gibt eine Abtastrate von 2000" + refused_rate},
        {"named.wav", wav_declaring("RIFF", 1, 4000, list_chunk), 400, "Die Aufnahme gibt eine Abtastrate von 1" + refused_rate},
        {"silence.flac", silence, 400,
         "Die Aufnahme ergäbe umgewandelt mehr als " + std::to_string(bound / (1024 * 1024)) +
             " MB Audio; erlaubt ist das 64-Fache der hochgeladenen Datei und 16 MB, höchstens 512 MB."},
        {"lowest.wav", wav_declaring("RIFF", 4000, 8000), 200, ""},
        {"phone.wav", wav_declaring("RIFF", 8000, 16000), 200, ""},
    };
    std::size_t converted = 0;
    for (const Case& c : cases) {
        const auto r = post(server->port, form_body({{"file", c.name, c.content}}));
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
        if (c.status == 400) {
            EXPECT_EQ(r.json(), Json({{"detail", c.detail}})) << c.name;
        }
        converted += c.status == 200;
    }
    // Only the accepted ones reached the whisper server, as 16 kHz audio of their length.
    const auto requests = inference_requests(record);
    ASSERT_EQ(requests.size(), converted);
    EXPECT_EQ(requests[0]["fields"][0]["wav"]["data_bytes"], 2 * 32000);
    expect_no_temporary_files();
}

TEST_F(Transcription, EngineThatCannotStartFailsTheUpload) {
    // No whisper program and no release to fetch it from.
    auto server = start_server({{"WHISPER_RELEASE_API_URL", "http://127.0.0.1:" + std::to_string(orvane::testing::free_loopback_port())}});
    const auto r = post(server->port, form_body({{"file", "a.mp3", read_whole_file(recordings().at("dictation.mp3"))}}));
    EXPECT_EQ(r.status, 500u);
    EXPECT_TRUE(r.json()["detail"].get<std::string>().starts_with("Transcription failed: ")) << r.body;
    EXPECT_TRUE(server->app->engine().status().error.has_value());
    expect_no_temporary_files();
}

TEST_F(Transcription, Pcm16AtTelephoneAndSynthesisRatesInParallel) {
    install_whisper();
    auto server = start_server();
    const Transcriber& t = server->app->transcriber();
    struct Row {
        int rate;
        std::size_t samples;
        std::uint64_t data_bytes;
    };
    // 0.5 s at 8 kHz, 1 s at 24 kHz, 0.25 s at 48 kHz.
    const Row rows[] = {{8000, 4000, 16000}, {24000, 24000, 32000}, {48000, 12000, 8000}};
    std::vector<std::future<std::string>> results;
    for (const Row& row : rows) {
        results.push_back(std::async(std::launch::async, [&t, row] {
            std::string pcm(row.samples * 2, '\0');
            for (std::size_t i = 0; i < row.samples; ++i) {
                const auto v = static_cast<std::int16_t>((i % 50) * 600 - 15000);
                std::memcpy(pcm.data() + 2 * i, &v, 2);
            }
            return t.transcribe_pcm16(pcm, row.rate, std::nullopt, "", nullptr);
        }));
    }
    for (auto& r : results) EXPECT_EQ(r.get(), kTranscript);
    const auto requests = inference_requests(record);
    ASSERT_EQ(requests.size(), 3u);
    std::multiset<std::uint64_t> sizes;
    for (const Json& req : requests) {
        EXPECT_EQ(field_names(req), (std::vector<std::string>{"file", "language", "response_format"}));
        EXPECT_EQ(field_value(req, "language"), "auto");
        EXPECT_EQ(req["fields"][0]["wav"]["sample_rate"], 16000);
        sizes.insert(req["fields"][0]["wav"]["data_bytes"].get<std::uint64_t>());
    }
    EXPECT_EQ(sizes, (std::multiset<std::uint64_t>{8000, 16000, 32000}));
    std::size_t starts = 0;
    for (const Json& l : json_lines(record)) starts += l["event"] == "start";
    EXPECT_EQ(starts, 1u);
}

TEST_F(Transcription, WhisperServerThatNeverAnswersHitsTheRequestTimeLimit) {
    install_whisper(Json::array({Json::parse(R"({"never": true})")}));
    auto server = start_server({{"WHISPER_SERVER_REQUEST_TIMEOUT_S", "1"}});
    const auto start = std::chrono::steady_clock::now();
    try {
        server->app->transcriber().transcribe_pcm16(std::string(3200, '\0'), 16000, "de", "", nullptr);
        ADD_FAILURE() << "no error";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ETIMEDOUT) << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(Transcription, ConversionInMemoryKeepsNothingBehind) {
    const UploadConverter converter;
    const std::string wav48 = read_whole_file(recordings().at("dictation-48k-stereo.wav"));
    const std::string wav = converter.normalize_upload_to_wav_bytes(wav48, "");
    ASSERT_GT(wav.size(), 44u);
    EXPECT_NE(wav, wav48);
    const fs::path out = home() / "converted.wav";
    std::ofstream(out, std::ios::binary) << wav;
    expect_recognition_wav(out);
    EXPECT_THROW(converter.normalize_upload_to_wav_bytes("not audio", ".mp3"), std::runtime_error);
    const UploadConverter missing{(home() / "nothing").string()};
    EXPECT_THROW(missing.normalize_upload_to_wav_bytes(wav48, ".wav"), std::system_error);
    EXPECT_THROW(TemporaryFile(std::string("a\0b", 3)), std::system_error);
    EXPECT_TRUE(files_under(tmp).empty());
}

}  // namespace
}  // namespace orvane::speech_server
