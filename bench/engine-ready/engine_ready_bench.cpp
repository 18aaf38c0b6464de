// What every transcription pays before it starts: ensure_engine_ready() on an
// engine whose server already runs, against one direct GET / to the same
// server. Goal: the ratio EnsureReady / DirectGet stays at most 1.5.
//
// The engine runs for real: the supervisor (basion) with fake-whisper-server
// installed as the whisper binary in a temporary folder.
#include "speech_server/engine.h"
#include "speech_server/whisper_process.h"

#include "orvane/testing/loopback_port.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>

namespace fs = std::filesystem;

namespace {

fs::path bin_folder() {
    if (const char* d = std::getenv("ORVANE_BIN_DIR")) return d;
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path();
}

struct Fixture {
    Fixture() {
        char pattern[] = "/tmp/engine-bench-XXXXXX";
        root = ::mkdtemp(pattern);
        fs::create_directories(root / "bin");
        fs::create_directories(root / "models");
        fs::copy_file(bin_folder() / "fake-whisper-server", root / "bin" / "whisper-server");
        std::ofstream(root / "models" / "ggml-large-v3.bin") << "model";
        std::map<std::string, std::string> env = {
            {"WHISPER_CPP_BIN_DIR", (root / "bin").string()}, {"MODEL_CACHE_DIR", (root / "models").string()},
            {"WHISPER_SERVER_PORT", std::to_string(orvane::testing::free_loopback_port())}, {"HOME", root.string()},
            {"XDG_RUNTIME_DIR", root.string()}, {"WHISPER_RELEASE_API_URL", "http://127.0.0.1:9"},
            {"HF_ENDPOINT", "http://127.0.0.1:9"}};
        config = orvane::speech_server::load_server_config([env](const std::string& n) -> std::optional<std::string> {
            auto it = env.find(n);
            if (it == env.end()) return std::nullopt;
            return it->second;
        });
        orvane::speech_server::EngineOptions options;
        options.supervisor_program = bin_folder() / "basion";
        ::setenv("XDG_RUNTIME_DIR", root.c_str(), 1);
        engine = std::make_unique<orvane::speech_server::WhisperEngine>(config, options);
        engine->ensure_engine_ready();
    }
    ~Fixture() {
        engine.reset();
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    fs::path root;
    orvane::speech_server::ServerConfig config;
    std::unique_ptr<orvane::speech_server::WhisperEngine> engine;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void EnsureReady(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) benchmark::DoNotOptimize(f.engine->ensure_engine_ready());
}

void DirectGet(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        if (!orvane::speech_server::check_internal_whisper_server(f.config)) state.SkipWithError("server did not answer");
    }
}

}  // namespace

BENCHMARK(DirectGet)->UseRealTime();
BENCHMARK(EnsureReady)->UseRealTime();
BENCHMARK(DirectGet)->UseRealTime();

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
