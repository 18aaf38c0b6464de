// make-tts-fixture --seed N --out DIR [--shards 2]
// Writes a tiny seeded decoder model (config.json plus safetensors weights,
// BF16, F16 and F32 mixed) for tests and manual runs.
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "orvane/testing/tts_fixtures.h"

namespace {

int usage() {
    std::cerr << "usage: make-tts-fixture --seed N --out DIR [--shards 2]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        uint64_t seed = 0;
        bool have_seed = false;
        std::string out;
        int shards = 1;
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            if (i + 1 >= argc) return usage();
            const std::string value = argv[++i];
            if (arg == "--seed") {
                seed = std::stoull(value);
                have_seed = true;
            } else if (arg == "--out") {
                out = value;
            } else if (arg == "--shards") {
                shards = std::stoi(value);
                if (shards < 1 || shards > 99) return usage();
            } else {
                return usage();
            }
        }
        if (!have_seed || out.empty()) return usage();
        tts_fixtures::write_fixture(seed, out, shards);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "make-tts-fixture: " << e.what() << "\n";
        return 1;
    }
}
