// make-tts-fixture --seed N --out DIR [--shards 2] [--kind snac]
// Writes a tiny seeded decoder model (config.json plus safetensors weights,
// BF16, F16 and F32 mixed) for tests and manual runs; `--kind snac` writes a
// tiny SNAC decoder folder (config.json, pytorch_model.bin) instead.
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "orvane/testing/snac_fixture.h"
#include "orvane/testing/tts_fixtures.h"

namespace {

int usage() {
    std::cerr << "usage: make-tts-fixture --seed N --out DIR [--shards 2] [--kind snac]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        uint64_t seed = 0;
        bool have_seed = false;
        std::string out;
        int shards = 1;
        std::string kind;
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
            } else if (arg == "--kind") {
                kind = value;
                if (kind != "snac") return usage();
            } else {
                return usage();
            }
        }
        if (!have_seed || out.empty()) return usage();
        if (kind == "snac") {
            tts_fixtures::write_snac_fixture(seed, out);
            return 0;
        }
        tts_fixtures::write_fixture(seed, out, shards);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "make-tts-fixture: " << e.what() << "\n";
        return 1;
    }
}
