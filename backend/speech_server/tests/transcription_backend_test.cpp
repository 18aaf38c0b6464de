// A real backend (basion) started through the shared launcher: the official
// OpenAI Node client and curl upload recordings and get the transcript that
// fake-whisper-server scripted.
#include "backend_launcher.h"
#include "test_archive.h"
#include "orvane/testing/child_process.h"
#include "orvane/testing/isolated_home.h"

#include <gtest/gtest.h>

#include <sstream>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using orvane::testing::BackendProcess;
using orvane::testing::BackendSetup;
using orvane::testing::FakeHub;
using orvane::testing::run_program;

namespace {

class TranscriptionBackend : public orvane::testing::IsolatedHomeTest {};

TEST_F(TranscriptionBackend, OpenAiClientAndCurlGetTheScriptedTranscript) {
    const char* bin = std::getenv("ORVANE_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    // The clients sit beside the binary folder: /build/bin leads to /build/node-clients. A
    // trailing slash in the variable would change that, since parent_path would then strip just
    // the slash.
    const fs::path clients = fs::path(bin).parent_path() / "node-clients";
    // A missing variable fails the test above, but missing Node packages merely skip it.
    if (!fs::exists(clients / "node_modules" / "openai")) {
        GTEST_SKIP() << "the Node clients are not installed (npm ci of testing/node-clients)";
    }
    const fs::path dir = home() / "recordings";
    fs::create_directories(dir);
    const fs::path speech = dir / "speech.wav";
    ASSERT_EQ(run_program({"espeak-ng", "-v", "de", "-w", speech.string(), "Bitte einen Termin am Montag."}).status, 0);
    std::vector<std::string> files;
    // Three compressed formats and one WAV that differs in channels and rate, so that the checks
    // on the recorded requests prove a conversion for each kind of input.
    const std::pair<std::string, std::vector<std::string>> encodings[] = {
        {"dictation.mp3", {"-c:a", "libmp3lame"}},
        {"dictation.ogg", {"-c:a", "libvorbis"}},
        {"dictation.m4a", {"-c:a", "aac"}},
        {"stereo48k.wav", {"-ac", "2", "-ar", "48000"}},
    };
    for (const auto& [name, args] : encodings) {
        std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", speech.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back((dir / name).string());
        ASSERT_EQ(run_program(argv).status, 0) << name;
        files.push_back((dir / name).string());
    }

    FakeHub hub(home() / "hub");
    BackendSetup setup;
    const fs::path record = home() / "whisper.jsonl";
    // The reply is fixed, so what espeak-ng says has no influence on the text. Joining the two
    // segments gives " Bitte einen Termin am Montag.", and the clean-up has to remove the leading
    // blank.
    setup.whisper_settings = json::parse(R"({"inference": [{"json": {"segments": [{"text": " Bitte einen Termin"}, {"text": " am Montag."}]}}]})");
    setup.whisper_settings["record"] = record.string();
    BackendProcess backend(home() / "backend", hub, setup);
    // An error also ends the wait, so a failed start is reported at once with its message and log
    // instead of after 30 seconds.
    const json ready = backend.wait_for_health([](const json& h) { return h["ready"] == true || !h["error"].is_null(); }, 30s);
    ASSERT_EQ(ready["ready"], true) << ready.dump() << backend.log();
    const std::string base = "http://127.0.0.1:" + std::to_string(backend.port()) + "/v1";

    std::vector<std::string> argv = {"node", (clients / "openai_transcribe.mjs").string(), base, "de"};
    argv.insert(argv.end(), files.begin(), files.end());
    const auto node = run_program(argv, 120s);
    ASSERT_EQ(node.status, 0) << node.output;
    std::istringstream lines(node.output);
    std::size_t answered = 0;
    for (std::string line; std::getline(lines, line);) {
        const json j = json::parse(line);
        EXPECT_EQ(j.value("text", "<none>"), "Bitte einen Termin am Montag.") << line << backend.log();
        ++answered;
    }
    // Without this count, a script that printed nothing would pass, because the loop above would
    // have compared nothing.
    EXPECT_EQ(answered, files.size());

    // The --noproxy option keeps proxy settings in the environment from diverting the loopback
    // request.
    const auto curl = run_program({"curl", "-sS", "--noproxy", "*", "-F", "file=@" + files[0], "-F", "language=de",
                                   base + "/audio/transcriptions"});
    EXPECT_EQ(json::parse(curl.output), json({{"text", "Bitte einen Termin am Montag."}})) << curl.output;

    // The stand-in received 16 kHz mono 16-bit WAV every time, fields in order.
    std::istringstream recorded(orvane::testing::read_whole_file(record));
    std::size_t inferences = 0;
    for (std::string line; std::getline(recorded, line);) {
        const json r = json::parse(line);
        // The record also carries lines that are not inference requests; they must not enter the
        // count.
        if (r["event"] != "request" || r["path"] != "/inference") continue;
        ++inferences;
        // Three fields mean that no prompt was sent: it would be a fourth, between the language
        // and the response format.
        ASSERT_EQ(r["fields"].size(), 3u) << line;
        EXPECT_EQ(r["fields"][0]["name"], "file");
        EXPECT_EQ(r["fields"][0]["wav"]["sample_rate"], 16000);
        EXPECT_EQ(r["fields"][0]["wav"]["channels"], 1);
        EXPECT_EQ(r["fields"][0]["wav"]["bits_per_sample"], 16);
        EXPECT_EQ(r["fields"][1]["value"], "de");
        EXPECT_EQ(r["fields"][2]["value"], "verbose_json");
    }
    // Four files through the Node client and one through curl make five, so an upload that was
    // transcribed twice or not at all shows up here.
    EXPECT_EQ(inferences, files.size() + 1);
    EXPECT_EQ(backend.stop(), 0);
}

}  // namespace
