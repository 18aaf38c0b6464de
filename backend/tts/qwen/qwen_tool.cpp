// tts-qwen-tool frame --model DIR (--greedy | --seed N)
//   Loads a Qwen3-TTS CustomVoice folder, runs one talker step on the codec
//   embedding of codec_bos_id and prints the frame's G codes on one line.
// tts-qwen-tool encode --model DIR --text TEXT
//   Prints the token ids of TEXT with the folder's text tokenizer (either
//   file form), space-separated on one line. Loads no weights.
// tts-qwen-tool decode --model DIR --frames N [--split A,B,...] [--seed S] --out F
//   Decodes N seeded frames with the folder's codec decoder (DIR/speech_tokenizer,
//   or DIR itself), in calls of the sizes given by --split (default: all at
//   once), and writes the samples as raw float32 to F.
// tts-qwen-tool say --model DIR --text TEXT [--feed] (--greedy | --seed S)
//            [--rate HZ] [--speaker NAME] [--language NAME] [--max-frames N]
//            [--print-codes] [--whole] --out F
//   Loads the folder into the facade and speaks TEXT through `stream` (with
//   --feed the text goes in word by word through a TextFeed) as PCM16 at
//   HZ (8000) into F, then prints "chunks" and each chunk's frame count.
//   --print-codes prints each frame's G codes first, one line a frame;
//   --whole goes through `synthesize` instead and writes float32 samples.
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tts/qwen/engine.h"
#include "tts/qwen/first_frame.h"
#include "tts/qwen/speech_tokenizer.h"
#include "tts/qwen/synthesizer.h"
#include "tts/qwen/text_tokenizer.h"

namespace {

// Returns 2 so that callers can hand it straight on as the exit status for a bad command line;
// exceptions end with status 1 in main.
int usage() {
    std::cerr << "usage: tts-qwen-tool frame --model DIR (--greedy | --seed N)\n"
                 "       tts-qwen-tool encode --model DIR --text TEXT\n"
                 "       tts-qwen-tool decode --model DIR --frames N [--split A,B,...] [--seed S] --out F\n"
                 "       tts-qwen-tool say --model DIR --text TEXT [--feed] (--greedy | --seed S) [--rate HZ]\n"
                 "                 [--speaker NAME] [--language NAME] [--max-frames N] [--print-codes] [--whole] --out F\n";
    return 2;
}

int encode_command(int argc, char** argv) {
    std::string model_dir;
    // Optional, so that an empty --text argument is accepted while a missing one leads to the
    // usage text.
    std::optional<std::string> text;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        // The bounds test is part of the match, so an option given last without its value falls
        // through to usage.
        if (arg == "--model" && i + 1 < argc) {
            model_dir = argv[++i];
        } else if (arg == "--text" && i + 1 < argc) {
            text = argv[++i];
        } else {
            return usage();
        }
    }
    if (model_dir.empty() || !text) return usage();
    const auto ids = orvane::tts::qwen::TextTokenizer::load(model_dir)->encode(*text);
    for (size_t i = 0; i < ids.size(); ++i) std::cout << (i ? " " : "") << ids[i];
    std::cout << "\n";
    return 0;
}

// One splitmix64 step without stored state: equal inputs give equal outputs, so a code can be
// computed for any position on its own.
uint64_t mix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

int decode_command(int argc, char** argv) {
    std::string model_dir;
    std::string out_path;
    int64_t frames = 0;
    uint64_t seed = 0;
    std::vector<int64_t> split;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        // All options of this command take a value, so it can be fetched before the name is looked
        // at.
        if (i + 1 >= argc) return usage();
        const std::string value = argv[++i];
        if (arg == "--model") {
            model_dir = value;
        } else if (arg == "--out") {
            out_path = value;
        } else if (arg == "--frames") {
            // Text that does not start with a number makes the conversion throw, which main prints
            // before returning 1.
            frames = std::stoll(value);
        } else if (arg == "--seed") {
            seed = std::stoull(value);
        } else if (arg == "--split") {
            std::stringstream parts(value);
            std::string part;
            while (std::getline(parts, part, ',')) split.push_back(std::stoll(part));
        } else {
            return usage();
        }
    }
    if (model_dir.empty() || out_path.empty() || frames < 1) return usage();
    // Without --split, all frames go through in one call.
    if (split.empty()) split.push_back(frames);
    int64_t total = 0;
    for (const int64_t n : split) {
        if (n < 1) return usage();
        total += n;
    }
    // The pieces must cover the request exactly: for 10 frames, 4,6 is accepted and 4,5 is
    // refused.
    if (total != frames) {
        std::cerr << "tts-qwen-tool: --split adds up to " << total << ", not " << frames << " frames\n";
        return 2;
    }
    // Accepts the whole model folder as well as the codec folder itself; the nested directory wins
    // when it exists.
    const std::filesystem::path nested = std::filesystem::path(model_dir) / "speech_tokenizer";
    const auto tokenizer = orvane::tts::qwen::SpeechTokenizer::load(std::filesystem::is_directory(nested) ? nested : std::filesystem::path(model_dir));
    orvane::tts::qwen::CodecDecoder& decoder = *tokenizer->decoder;
    const int64_t groups = decoder.config().num_quantizers;
    const auto size = static_cast<uint64_t>(decoder.config().codebook_size);
    // The reset happens before the first piece and after the last but not between pieces, so that
    // the split calls form one stream.
    decoder.reset_streaming_state();
    std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + out_path);
    int64_t first = 0;
    for (const int64_t n : split) {
        // Laid out as one row per group with the frames of this piece side by side, matching the
        // shape {1, groups, n}: group g, frame t sits at g * n + t.
        std::vector<int32_t> codes(static_cast<size_t>(groups * n));
        // The hash takes the absolute frame number first + t, so the codes do not depend on the
        // split. With 16 groups, frame 5 of group 2 always has index 5 * 16 + 2 = 82, whether it
        // is reached as 0 + 5 or, after a first piece of 4, as 4 + 1. The remainder keeps each
        // code below the codebook size, and the unsigned arithmetic wraps on overflow.
        for (int64_t g = 0; g < groups; ++g)
            for (int64_t t = 0; t < n; ++t)
                codes[static_cast<size_t>(g * n + t)] =
                    static_cast<int32_t>(mix(seed * 1000003u + static_cast<uint64_t>((first + t) * groups + g)) % size);
        const orvane::tts::neural::Tensor audio = decoder.streaming_step(orvane::tts::neural::Tensor::from_ints({1, groups, n}, std::move(codes)));
        out.write(reinterpret_cast<const char*>(audio.data()), static_cast<std::streamsize>(audio.numel() * sizeof(float)));
        // Must advance by the piece's size, or the next piece would repeat the same codes.
        first += n;
    }
    decoder.reset_streaming_state();
    // A failed write leaves the stream in an error state, so this one test also catches failures
    // from the loop. Left to the destructor, they would go unnoticed.
    if (!out.flush()) throw std::runtime_error("cannot write " + out_path);
    return 0;
}

int say_command(int argc, char** argv) {
    std::string model_dir, out_path, speaker, language = "German";
    std::optional<std::string> text;
    bool feed = false, greedy = false, print_codes = false, whole = false;
    std::optional<uint64_t> seed;
    std::optional<int> max_frames;
    int rate = 8000;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--feed") {
            feed = true;
        } else if (arg == "--greedy") {
            greedy = true;
        } else if (arg == "--print-codes") {
            print_codes = true;
        } else if (arg == "--whole") {
            whole = true;
        } else if (i + 1 >= argc) {
            return usage();
        } else if (arg == "--model") {
            model_dir = argv[++i];
        } else if (arg == "--text") {
            text = argv[++i];
        } else if (arg == "--out") {
            out_path = argv[++i];
        } else if (arg == "--speaker") {
            speaker = argv[++i];
        } else if (arg == "--language") {
            language = argv[++i];
        } else if (arg == "--seed") {
            seed = std::stoull(argv[++i]);
        } else if (arg == "--max-frames") {
            max_frames = std::stoi(argv[++i]);
        } else if (arg == "--rate") {
            rate = std::stoi(argv[++i]);
        } else {
            return usage();
        }
    }
    // Exactly one of --greedy and --seed must be given: the two sides are equal both when neither
    // is present and when both are.
    if (model_dir.empty() || out_path.empty() || !text || greedy == seed.has_value()) return usage();
    const auto tts = orvane::tts::qwen::Synthesizer::from_pretrained(model_dir);
    if (speaker.empty()) speaker = tts->get_supported_speakers().front();
    // Opened before any speech is generated, so that a bad path fails early; an existing file is
    // emptied.
    std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + out_path);
    // Returns before the options and the feed are set up, so --feed, --print-codes, --max-frames
    // and --rate have no effect together with --whole.
    if (whole) {
        const auto [audio, sample_rate] = tts->synthesize(*text, speaker, language, std::nullopt, {}, greedy);
        out.write(reinterpret_cast<const char*>(audio.data()), static_cast<std::streamsize>(audio.size() * sizeof(float)));
        std::cout << "samples " << audio.size() << " at " << sample_rate << "\n";
        return out.flush() ? 0 : 1;
    }
    orvane::tts::qwen::GenerateOptions options;
    options.greedy = greedy;
    options.seed = seed;
    options.max_frames = max_frames;
    std::vector<int64_t> chunks;
    // Captures chunks by reference, so the vector must outlive the stream call; the counts are
    // printed only after it returns.
    options.on_chunk = [&chunks](int64_t frames) { chunks.push_back(frames); };
    if (print_codes) {
        // Writes to standard output while generation runs, which puts the code lines ahead of the
        // final chunks line.
        options.on_frame = [](const std::vector<int32_t>& codes) {
            for (size_t g = 0; g < codes.size(); ++g) std::cout << (g ? " " : "") << codes[g];
            std::cout << "\n";
        };
    }
    // Starts as the complete text and is replaced by the feed below when --feed is set, so the
    // stream call is the same for both.
    orvane::tts::qwen::SpeechSource source = *text;
    std::thread producer;
    if (feed) {
        auto f = tts->new_feed();
        source = f;
        // Word by word from another thread, as a language model writes.
        producer = std::thread([writer = orvane::tts::qwen::TextFeedWriter(f), words = *text]() mutable {
            // An exception that leaves a thread's function ends the process, and the handler in
            // main cannot reach it, so the thread reports its own errors. It works on its own copy
            // of the text.
            try {
                std::stringstream in(words);
                std::string word;
                bool first = true;
                // Extraction splits at whitespace and drops it, so runs of blanks or newlines
                // shrink to one space. The space goes in front of each later word: two words
                // arrive as "Guten" and " Tag", with nothing trailing.
                while (in >> word) {
                    writer.push((first ? "" : " ") + word);
                    first = false;
                }
                // Comes after the last word, since the writer has no other way here to mark the
                // text as complete.
                writer.close();
            } catch (const std::exception& e) {
                std::cerr << "tts-qwen-tool: " << e.what() << "\n";
            }
        });
    }
    const auto emit = [&out](const std::string& pcm) { out.write(pcm.data(), static_cast<std::streamsize>(pcm.size())); };
    try {
        tts->stream(source, speaker, language, std::nullopt, emit, [] { return false; }, 1.0, rate, options);
    } catch (...) {
        // Destroying a joinable thread calls std::terminate, so the producer must be joined before
        // the exception moves on. Without --feed no thread was started and joinable is false.
        if (producer.joinable()) producer.join();
        throw;
    }
    // The same duty on the normal path; it also lets any message from the producer appear before
    // the summary.
    if (producer.joinable()) producer.join();
    std::cout << "chunks";
    for (const int64_t n : chunks) std::cout << " " << n;
    std::cout << "\n";
    // A write that failed during streaming shows up here as exit status 1.
    return out.flush() ? 0 : 1;
}

}  // namespace

// The encode, decode and say commands parse their own arguments from argv[2] on, while frame is
// handled inline. The try block surrounds them all, so a std::exception from loading, number
// parsing or writing becomes one line on standard error and status 1.
int main(int argc, char** argv) {
    try {
        if (argc >= 2 && std::string(argv[1]) == "encode") return encode_command(argc, argv);
        if (argc >= 2 && std::string(argv[1]) == "decode") return decode_command(argc, argv);
        if (argc >= 2 && std::string(argv[1]) == "say") return say_command(argc, argv);
        // Tested last, so that a missing or unknown command ends in the usage text.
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
        // Same rule as in say_command: one of the two modes, not both and not neither.
        if (model_dir.empty() || greedy == seed.has_value()) return usage();
        const orvane::tts::qwen::Engine engine(orvane::tts::qwen::QwenModel::load(model_dir));
        // The greedy flag is not passed on; an empty seed stands for it. The check above
        // guarantees that the seed is empty exactly when --greedy was given.
        const auto codes = orvane::tts::qwen::first_frame(engine, orvane::tts::qwen::codec_bos_input(engine), seed);
        for (size_t i = 0; i < codes.size(); ++i) std::cout << (i ? " " : "") << codes[i];
        std::cout << "\n";
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "tts-qwen-tool: " << e.what() << "\n";
        return 1;
    }
}
