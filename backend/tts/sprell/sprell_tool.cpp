// sprell-tool frame --model DIR (--greedy | --seed N)
//   Loads a Qwen3-TTS CustomVoice folder, runs one talker step on the codec
//   embedding of codec_bos_id and prints the frame's G codes on one line.
// sprell-tool encode --model DIR --text TEXT
//   Prints the token ids of TEXT with the folder's text tokenizer (either
//   file form), space-separated on one line. Loads no weights.
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <string>

#include "tts/sprell/engine.h"
#include "tts/sprell/first_frame.h"
#include "tts/sprell/text_tokenizer.h"

namespace {

int usage() {
    std::cerr << "usage: sprell-tool frame --model DIR (--greedy | --seed N)\n"
                 "       sprell-tool encode --model DIR --text TEXT\n";
    return 2;
}

int encode_command(int argc, char** argv) {
    std::string model_dir;
    std::optional<std::string> text;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--model" && i + 1 < argc) {
            model_dir = argv[++i];
        } else if (arg == "--text" && i + 1 < argc) {
            text = argv[++i];
        } else {
            return usage();
        }
    }
    if (model_dir.empty() || !text) return usage();
    const auto ids = sprell::TextTokenizer::load(model_dir)->encode(*text);
    for (size_t i = 0; i < ids.size(); ++i) std::cout << (i ? " " : "") << ids[i];
    std::cout << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc >= 2 && std::string(argv[1]) == "encode") return encode_command(argc, argv);
        if (argc < 2 || std::string(argv[1]) != "frame") return usage();
        std::string model_dir;
        bool greedy = false;
        std::optional<uint64_t> seed;
        for (int i = 2; i < argc; ++i) {
            const std::string arg = argv[i];
            if (arg == "--greedy") {
                greedy = true;
            } else if (arg == "--model" && i + 1 < argc) {
                model_dir = argv[++i];
            } else if (arg == "--seed" && i + 1 < argc) {
                seed = std::stoull(argv[++i]);
            } else {
                return usage();
            }
        }
        if (model_dir.empty() || greedy == seed.has_value()) return usage();
        const sprell::Engine engine(sprell::QwenModel::load(model_dir));
        const auto codes = sprell::first_frame(engine, sprell::codec_bos_input(engine), seed);
        for (size_t i = 0; i < codes.size(); ++i) std::cout << (i ? " " : "") << codes[i];
        std::cout << "\n";
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "sprell-tool: " << e.what() << "\n";
        return 1;
    }
}
