// make-tts-fixture --seed N --out DIR [--shards 2] [--kind decoder|qwen|snac|codec|tokenizer|orpheus]
//                  [--size 1b7|0b6] [--steer-eos never|first]
// Writes a tiny seeded model for tests and manual runs: a plain decoder model
// or a Qwen3-TTS CustomVoice folder (config.json plus safetensors weights,
// BF16, F16 and F32 mixed; the Qwen weights may be steered so that greedy
// decoding never picks end-of-speech, or picks it at the first frame; with
// its speech_tokenizer/ codec decoder), a codec decoder folder alone, or a
// tiny SNAC decoder folder (config.json, pytorch_model.bin). --kind tokenizer
// writes the text tokenizer alone in its three forms, under DIR/vocab-files,
// DIR/tokenizer-json and DIR/orpheus. --kind orpheus writes a tiny Orpheus
// model folder whose steered weights speak (whole frames, then an end).
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "orvane/testing/codec_fixture.h"
#include "orvane/testing/orpheus_fixture.h"
#include "orvane/testing/snac_fixture.h"
#include "orvane/testing/text_tokenizer_fixture.h"
#include "orvane/testing/tts_fixtures.h"

namespace {

int usage() {
    std::cerr << "usage: make-tts-fixture --seed N --out DIR [--shards 2] [--kind decoder|qwen|snac|codec|tokenizer|orpheus] [--size 1b7|0b6]"
                 " [--steer-eos never|first]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        uint64_t seed = 0;
        bool have_seed = false;
        std::string out;
        int shards = 1;
        std::string kind = "decoder";
        std::string size = "1b7";
        auto steer = tts_fixtures::SteerEos::None;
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
            } else if (arg == "--kind" && (value == "decoder" || value == "qwen" || value == "snac" || value == "codec" ||
                                          value == "tokenizer" || value == "orpheus")) {
                kind = value;
            } else if (arg == "--size" && (value == "1b7" || value == "0b6")) {
                size = value;
            } else if (arg == "--steer-eos" && (value == "never" || value == "first")) {
                steer = value == "never" ? tts_fixtures::SteerEos::Never : tts_fixtures::SteerEos::First;
            } else {
                return usage();
            }
        }
        if (!have_seed || out.empty()) return usage();
        if (kind == "codec") {
            tts_fixtures::write_codec_fixture(seed, out);
        } else if (kind == "snac") {
            tts_fixtures::write_snac_fixture(seed, out);
        } else if (kind == "tokenizer") {
            tts_fixtures::write_text_tokenizer(out + "/vocab-files", tts_fixtures::TokenizerForm::VocabFiles);
            tts_fixtures::write_text_tokenizer(out + "/tokenizer-json", tts_fixtures::TokenizerForm::TokenizerJson);
            tts_fixtures::write_text_tokenizer(out + "/orpheus", tts_fixtures::TokenizerForm::OrpheusJson);
        } else if (kind == "orpheus") {
            tts_fixtures::OrpheusShape shape;
            shape.speaking = true;
            tts_fixtures::write_orpheus_fixture(seed, out, shape, shards);
        } else if (kind == "qwen") {
            const auto shape = size == "0b6" ? tts_fixtures::qwen_small_shape() : tts_fixtures::QwenShape{};
            tts_fixtures::write_qwen_fixture(out, tts_fixtures::qwen_fixture(seed, shape, steer), shards);
        } else {
            tts_fixtures::write_fixture(seed, out, shards);
        }
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "make-tts-fixture: " << e.what() << "\n";
        return 1;
    }
}
