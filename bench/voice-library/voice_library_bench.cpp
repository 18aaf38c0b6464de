// The library status and one preview-wait check over a library of three
// models with nine stored previews each, beside the floor of 27 plain stat
// calls on the same files. The status route runs the first for every poll
// of the app; the start-up waits run the second every 0.1 s.
#include "voicebot/voicebot_manager.h"

#include "orvane/testing/isolated_home.h"
#include "tts/frontend/voice_identity.h"

#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <fstream>

namespace {

using namespace orvane::voicebot;

// Fixture the benchmarks below share. Members are destroyed in reverse order, so the manager goes
// before the folder whose path it was given.
struct Library {
    orvane::testing::TempDir folder;
    std::unique_ptr<VoiceBotManager> manager;
    std::vector<std::string> files;
    VoiceBotConfigModel selected;

    Library() {
        VoiceBotManagerOptions o;
        o.write_line = [](std::string_view) {};
        o.preview_directory = folder.path();
        manager = std::make_unique<VoiceBotManager>(std::move(o));
        const std::vector<std::string> voices(orvane::tts::frontend::QWEN_VOICES.begin(), orvane::tts::frontend::QWEN_VOICES.end());
        std::vector<LibraryEntry> entries;
        for (const auto model : orvane::tts::frontend::TTS_MODELS) {
            // The entry's profile, its catalog key and the preview paths all come from this one
            // object, so they agree with each other.
            auto profile = std::make_shared<orvane::tts::frontend::TtsSettings>(
                orvane::tts::frontend::TtsSettings::model_validate(nlohmann::ordered_json{{"ttsModel", std::string(model)}}));
            LibraryEntry entry{profile, voices, {}, orvane::tts::frontend::voice_catalog_key(*profile)};
            for (const std::string& voice : voices) {
                // Asking the manager for the path puts each file under the name it uses itself for
                // this profile and voice.
                const auto path = manager->previews().path_of(*profile, voice);
                // An ofstream does not create missing folders. Without this the open would fail
                // silently and StatFloor would time failed lookups.
                std::filesystem::create_directories(path.parent_path());
                // The temporary stream closes at the end of the statement, so the four bytes are
                // written out before anything is measured.
                std::ofstream(path, std::ios::binary) << "RIFF";
                files.push_back(path.string());
                entry.files.emplace_back(voice, path);
            }
            entries.push_back(std::move(entry));
        }
        selected.ttsModel = std::string(orvane::tts::frontend::TTS_MODELS[0]);
        // A prepared library, as the preparation leaves it.
        manager->edit_library([&](VoiceLibraryState& s) {
            s.entries = std::make_shared<const std::vector<LibraryEntry>>(entries);
            // Copied within the same edit, so the two revisions match whatever number the manager
            // has reached.
            s.prepared_revision = s.revision;
        });
    }
};

// Built on the first call, which each benchmark makes before its timed loop, so the file creation
// is not measured.
Library& library() {
    static Library shared;
    return shared;
}

void StatFloor(benchmark::State& state) {
    Library& lib = library();
    for (auto _ : state) {
        // One iteration covers the whole list, so the reported time is for 27 calls, not for one.
        for (const std::string& f : lib.files) {
            struct stat st{};
            benchmark::DoNotOptimize(::stat(f.c_str(), &st));
        }
    }
}
BENCHMARK(StatFloor)->Unit(benchmark::kMicrosecond);

void LibraryStatus(benchmark::State& state) {
    Library& lib = library();
    for (auto _ : state) benchmark::DoNotOptimize(lib.manager->library_status());
}
BENCHMARK(LibraryStatus)->Unit(benchmark::kMicrosecond);

void WaitCheckWholeLibrary(benchmark::State& state) {
    Library& lib = library();
    for (auto _ : state) benchmark::DoNotOptimize(lib.manager->wait_for_previews());
}
BENCHMARK(WaitCheckWholeLibrary)->Unit(benchmark::kMicrosecond);

void WaitCheckOneModel(benchmark::State& state) {
    Library& lib = library();
    // Narrows the check to the first model, whereas the benchmark above passes no selection.
    for (auto _ : state) benchmark::DoNotOptimize(lib.manager->wait_for_previews(nullptr, nullptr, &lib.selected));
}
BENCHMARK(WaitCheckOneModel)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
