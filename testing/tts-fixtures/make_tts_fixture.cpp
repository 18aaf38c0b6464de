// make-tts-fixture --seed N --out DIR [--shards 2] [--kind decoder|qwen|snac|codec|tokenizer|orpheus]
//                  [--size 1b7|0b6 [--tiny | --scale S]] [--steer-eos never|first] [--list]
// Writes a seeded model for tests, benchmarks and manual runs: a plain
// decoder model or a Qwen3-TTS CustomVoice folder (config.json, the text
// tokenizer, safetensors weights and its speech_tokenizer/ codec decoder;
// the Qwen weights may be steered so that greedy decoding never picks
// end-of-speech, or picks it at the first frame), a codec decoder folder
// alone, or a tiny SNAC decoder folder (config.json, pytorch_model.bin).
// --kind tokenizer writes the text tokenizer alone in its three forms, under
// DIR/vocab-files, DIR/tokenizer-json and DIR/orpheus. --kind orpheus writes
// a tiny Orpheus model folder whose steered weights speak (whole frames,
// then an end).
//
// Qwen sizes: without --size a tiny folder (BF16, F16 and F32 mixed) of the
// 1.7B model's structure; --size 1b7 or 0b6 writes that model at its
// published shapes (random BF16 weights, about 4 GB for 1b7, loaded as a
// downloaded model is); --tiny keeps that size's structure at the tiny
// widths, --scale S (2, 4, 8, 16) divides every published width by S. --list
// prints each weight file's tensors (name, type, shape) and the total size,
// and writes nothing. Values are drawn as they are written, so a published
// folder never sits in memory.
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "orvane/testing/codec_fixture.h"
#include "orvane/testing/orpheus_fixture.h"
#include "orvane/testing/snac_fixture.h"
#include "orvane/testing/text_tokenizer_fixture.h"
#include "orvane/testing/tts_fixtures.h"
#include "tts/neural/matrix.h"

namespace {

int usage() {
    std::cerr << "usage: make-tts-fixture --seed N --out DIR [--shards 2] [--kind decoder|qwen|snac|codec|tokenizer|orpheus]"
                 " [--size 1b7|0b6 [--tiny | --scale 2|4|8|16]] [--steer-eos never|first] [--list]\n";
    return 2;
}

// One line per tensor, then the total.
void list(const tts_fixtures::QwenPlan& plan) {
    std::size_t total = 0;
    const auto print = [&total](const std::string& file, const std::vector<tts_fixtures::PlannedTensor>& tensors) {
        for (const auto& t : tensors) {
            std::string shape;
            for (const int64_t d : t.shape) shape += (shape.empty() ? "" : "x") + std::to_string(d);
            const std::size_t bytes = t.count() * static_cast<std::size_t>(orvane::tts::neural::weight_type_size(t.dtype));
            std::cout << file << " " << t.name << " " << orvane::tts::neural::weight_type_name(t.dtype) << " " << shape
                      << "\n";
            total += bytes;
        }
    };
    print("model.safetensors", plan.tensors);
    print("speech_tokenizer/model.safetensors", plan.codec_tensors);
    std::cout << "total " << total << " bytes\n";
}

}  // namespace

int main(int argc, char** argv) {
    try {
        uint64_t seed = 0;
        bool have_seed = false;
        std::string out;
        int shards = 1;
        std::string kind = "decoder";
        std::string size;
        bool tiny = false;
        bool listing = false;
        int scale = 1;
        auto steer = tts_fixtures::SteerEos::None;
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            if (arg == "--tiny") {
                tiny = true;
                continue;
            }
            if (arg == "--list") {
                listing = true;
                continue;
            }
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
            } else if (arg == "--scale" && (value == "2" || value == "4" || value == "8" || value == "16")) {
                scale = std::stoi(value);
            } else if (arg == "--steer-eos" && (value == "never" || value == "first")) {
                steer = value == "never" ? tts_fixtures::SteerEos::Never : tts_fixtures::SteerEos::First;
            } else {
                return usage();
            }
        }
        if (!have_seed || (out.empty() && !listing)) return usage();
        if ((tiny || scale != 1) && (size.empty() || (tiny && scale != 1))) return usage();
        if (listing && kind != "qwen") return usage();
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
            tts_fixtures::QwenShape shape;
            if (size.empty() || tiny) {
                if (size == "0b6") shape = tts_fixtures::qwen_small_shape();
            } else {
                shape = tts_fixtures::qwen_published_shape(size, scale);
            }
            const tts_fixtures::QwenPlan plan = tts_fixtures::qwen_plan(seed, shape, steer);
            if (listing) {
                list(plan);
            } else {
                tts_fixtures::write_qwen_plan(out, plan, shards);
            }
        } else {
            tts_fixtures::write_fixture(seed, out, shards);
        }
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "make-tts-fixture: " << e.what() << "\n";
        return 1;
    }
}
