// A real backend (basion) started through the shared launcher: the engine
// preload installs the program from fake-hub's release and /health reports it.
#include "backend_launcher.h"
#include "orvane/testing/isolated_home.h"
#include "test_archive.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using orvane::testing::BackendProcess;
using orvane::testing::BackendSetup;
using orvane::testing::FakeHub;

namespace {

class Backend : public orvane::testing::IsolatedHomeTest {};

// The start has come to an end, good or bad: waiting for readiness alone would sit out the whole
// timeout after a failure. is_object() comes first because indexing any other kind of const value
// by a key throws.
bool settled(const json& h) { return h.is_object() && (h["ready"] == true || !h["error"].is_null()); }

// Takes the whole path: a zipped fake program is published as a release, the backend installs and
// starts it, and killing that process must show in /health.
TEST_F(Backend, PreloadInstallsTheReleaseAndHealthFollowsTheWhisperServer) {
    FakeHub hub(home() / "hub");
    const fs::path zip = home() / "release.zip";
    orvane::testing::write_zip(zip, {{"whisper-server-linux-x64-cpu",
                                      orvane::testing::read_whole_file(orvane::testing::built_program("fake-whisper-server"))}});
    hub.publish_release("whisper-server-linux-x64-cpu.zip", zip);
    const fs::path record = home() / "whisper.jsonl";
    // The settings file goes beside the place of the program before the backend starts, so that
    // the first start is already recorded.
    fs::create_directories(home() / "backend" / "bin");
    std::ofstream(home() / "backend" / "bin" / "whisper-server.json") << json{{"record", record.string()}}.dump();

    BackendSetup setup;
    // With no program put in place beforehand, readiness depends on the published release.
    setup.install_whisper_server = false;
    BackendProcess backend(home() / "backend", hub, setup);
    const json ready = backend.wait_for_health(settled, 30s);
    ASSERT_EQ(ready["ready"], true) << ready.dump() << backend.log();
    EXPECT_EQ(ready["error"], nullptr);
    EXPECT_EQ(ready["internalPort"], backend.whisper_port());

    std::istringstream lines(orvane::testing::read_whole_file(record));
    std::string first;
    std::getline(lines, first);
    const json start = json::parse(first);
    // Comparing the entire array also pins the order of the arguments and catches an added one.
    EXPECT_EQ(start["argv"], json({(backend.bin_dir() / "whisper-server").string(), "--model",
                                   (backend.model_dir() / "ggml-large-v3.bin").string(), "--host", "127.0.0.1", "--port",
                                   std::to_string(backend.whisper_port()), "--language", "de"}));

    // Killed behind the backend's back: not ready any more.
    ASSERT_EQ(::kill(start["pid"].get<int>(), SIGKILL), 0);
    const json gone = backend.wait_for_health([](const json& h) { return h["ready"] == false; }, 10s);
    EXPECT_EQ(gone["ready"], false);
    // An exit status of 0 shows that the loss of the engine did not bring the backend down.
    EXPECT_EQ(backend.stop(), 0);
}

TEST_F(Backend, ReleaseWithoutALinuxProgramExplainsHowToSupplyIt) {
    FakeHub hub(home() / "hub");
    // The release exists but offers a program for another platform alone, so it is the lookup of
    // the Linux asset that fails, not the request.
    hub.set_route(FakeHub::latest_release_path(),
                  {{"json", {{"assets", {{{"name", "whisper-server-darwin-arm64.zip"}, {"browser_download_url", hub.url() + "/x"}}}}}}});
    BackendSetup setup;
    setup.install_whisper_server = false;
    BackendProcess backend(home() / "backend", hub, setup);
    const json h = backend.wait_for_health(settled, 30s);
    ASSERT_TRUE(h["error"].is_string()) << h.dump();
    const std::string error = h["error"];
    // The message must open with what the user can do and where to put the file; the cause of the
    // failed download comes after it.
    EXPECT_TRUE(error.starts_with("Das Spracherkennungsprogramm whisper-server fehlt: Bitte das Programm whisper-server "
                                  "(aus whisper.cpp) ausführbar als " +
                                  (backend.bin_dir() / "whisper-server").string() + " ablegen"))
        << error;
    EXPECT_NE(error.find("Automatischer Download fehlgeschlagen: Could not find asset whisper-server-linux-x64-cpu.zip "
                         "in whisper.cpp release"),
              std::string::npos)
        << error;
    EXPECT_NE(error.find("kein fertiges whisper-server-Programm"), std::string::npos) << error;
    EXPECT_NE(error.find((backend.bin_dir() / "whisper-server").string()), std::string::npos) << error;
    EXPECT_NE(error.find("WHISPER_SERVER_BINARY_URL"), std::string::npos) << error;
    EXPECT_EQ(h["ready"], false);
    // Beside the error, the state must not look like a start still under way.
    EXPECT_EQ(h["loading"], false);
}

TEST_F(Backend, MissingModelIsFetchedFromTheHub) {
    FakeHub hub(home() / "hub");
    // The path below the hub's root follows the path of the download, and the file must be there
    // before the backend asks for it.
    const fs::path model = hub.root() / "ggerganov/whisper.cpp/resolve/main/ggml-large-v3.bin";
    fs::create_directories(model.parent_path());
    std::ofstream(model) << "hub model";
    BackendSetup setup;
    setup.supply_model = false;
    BackendProcess backend(home() / "backend", hub, setup);
    const json h = backend.wait_for_health(settled, 30s);
    EXPECT_EQ(h["ready"], true) << h.dump() << backend.log();
    // The made-up content shows that the file came from the hub and arrived unchanged.
    EXPECT_EQ(orvane::testing::read_whole_file(backend.model_dir() / "ggml-large-v3.bin"), "hub model");
    EXPECT_EQ(backend.get_json("/models")["data"][0]["id"], "large-v3");
}

}  // namespace
