// Throughput of the registry's streamed SHA-256 over one file on disk.
// ORVANE_HASH_FILE names the file (compare_sha256sum.sh creates a 1 GB one);
// without it a 64 MB file is written to the temporary folder for the run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/files/processed_file_registry.h"

namespace fs = std::filesystem;

namespace {

fs::path benchFile() {
    if (const char* f = std::getenv("ORVANE_HASH_FILE"); f && *f) return f;
    static const fs::path tmp = [] {
        const fs::path p = fs::temp_directory_path() / "orvane-hashing-bench.bin";
        std::ofstream out(p, std::ios::binary);
        std::string block(1 << 20, '\0');
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 % 251);
        for (int i = 0; i < 64; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
        return p;
    }();
    return tmp;
}

void BM_Sha256OfFile(benchmark::State& state) {
    const fs::path file = benchFile();
    const auto size = static_cast<std::int64_t>(fs::file_size(file));
    for (auto _ : state) {
        auto hash = orvane::app::sha256OfFile(file);
        if (!hash) state.SkipWithError("file could not be read");
        benchmark::DoNotOptimize(hash);
    }
    state.SetBytesProcessed(state.iterations() * size);
    state.SetLabel(file.string());
}

}  // namespace

BENCHMARK(BM_Sha256OfFile)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!std::getenv("ORVANE_HASH_FILE")) {
        std::error_code ec;
        fs::remove(fs::temp_directory_path() / "orvane-hashing-bench.bin", ec);
    }
    return 0;
}
