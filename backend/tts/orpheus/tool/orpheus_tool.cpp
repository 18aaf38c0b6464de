// tts-orpheus-tool pickle-dump FILE
//   Prints name, shape and sum of every tensor of a torch.save state dict,
//   read through the allow-list reader (nothing in the file is executed).
// tts-orpheus-tool say --model DIR --snac DIR --text TEXT [--seed N] --out FILE.wav
//   Speaks TEXT with the Orpheus engine on the CPU and writes a 24 kHz WAV;
//   the same seed gives the same file.
#include <cstdint>
#include <exception>
#include <iostream>
#include <optional>
#include <string>

#include "tts/shaping/wav_encoding.h"
#include "tts/orpheus/engine.h"
#include "tts/neural/pickle_reader.h"

namespace {

int usage() {
    std::cerr << "usage: tts-orpheus-tool pickle-dump FILE\n"
                 "       tts-orpheus-tool say --model DIR --snac DIR --text TEXT [--seed N] --out FILE.wav\n";
    return 2;
}

int say(int argc, char** argv) {
    std::string model, snac, out;
    std::optional<std::string> text;
    std::optional<uint64_t> seed;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) return usage();
        const std::string value = argv[++i];
        if (arg == "--model") {
            model = value;
        } else if (arg == "--snac") {
            snac = value;
        } else if (arg == "--text") {
            text = value;
        } else if (arg == "--out") {
            out = value;
        } else if (arg == "--seed") {
            size_t used = 0;
            seed = std::stoull(value, &used);
            if (used != value.size()) return usage();
        } else {
            return usage();
        }
    }
    if (model.empty() || snac.empty() || out.empty() || !text) return usage();
    const auto engine = orvane::tts::orpheus::Engine::from_pretrained(model, snac, "cpu", "float32", seed);
    const auto [samples, rate] = engine->synthesize(*text);
    orvane::tts::shaping::write_wav_file(out, samples, rate);
    std::cout << samples.size() << " samples at " << rate << " Hz\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string command = argv[1];
    try {
        if (command == "pickle-dump" && argc == 3) {
            std::cout << orvane::tts::neural::dump_state_dict(orvane::tts::neural::read_state_dict(argv[2]));
            return 0;
        }
        if (command == "say") return say(argc, argv);
        return usage();
    } catch (const std::exception& e) {
        std::cerr << "tts-orpheus-tool: " << e.what() << "\n";
        return 1;
    }
}
