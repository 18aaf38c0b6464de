#pragma once
// The Orpheus text-to-speech engine: a Llama-style language model writes
// SNAC audio codes as tokens, and the SNAC 24 kHz decoder turns them into
// samples. Whole-utterance synthesis retries once; streaming decodes each
// chunk with a few context frames around it. Both poll a cancel predicate
// once per generated token and raise OrpheusCancelled.
//
// The engine starts no threads and takes no locks: every call, and every
// call of the caller's callables, runs on the calling thread. One engine is
// used by one thread at a time.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tts/orpheus/causal_lm.h"
#include "tts/orpheus/orpheus_codes.h"

namespace orvane::tts::orpheus {

// Raised without a message when the caller's cancel predicate returned true.
class OrpheusCancelled : public std::exception {
public:
    const char* what() const noexcept override { return ""; }
};

inline constexpr const char* kEmptyTtsText = "TTS-Text ist leer.";
inline constexpr const char* kNoAudioCodes = "Orpheus-TTS lieferte keine Audio-Codes.";

// True asks the engine to stop. An empty function means "never".
using Cancelled = std::function<bool()>;
// All frames generated so far, reported while generating.
using OnFrames = std::function<void(const std::vector<Frame>&)>;
// One non-empty chunk of 24 kHz float samples, in order.
using Emit = std::function<void(const std::vector<float>&)>;

// The model's text tokenizer: token ids of a text, with the model's own
// template tokens (its BOS) around them.
class PromptTokenizer {
public:
    virtual ~PromptTokenizer() = default;
    virtual std::vector<int64_t> encode(std::string_view text) const = 0;
};

// The tokenizer of a model folder (tokenizer.json, or vocab.json and
// merges.txt), loaded once; ModelLoadError when it cannot be read.
std::shared_ptr<PromptTokenizer> load_prompt_tokenizer(const std::filesystem::path& model_path);

// The audio decoder: the three SNAC code levels (coarsest first) to
// 2048 samples per frame.
class SpeechDecoder {
public:
    virtual ~SpeechDecoder() = default;
    virtual std::vector<float> decode(const SnacLevels& levels) = 0;
};

// A stopping criterion made anew for each generation: polls `cancelled` on
// every generated token and reports a grown frame list to `on_frames` on
// every seventh one. It never ends generation by itself.
class Watch {
public:
    Watch(Cancelled cancelled, OnFrames on_frames, int64_t prompt_length);
    // Throws OrpheusCancelled; otherwise false.
    bool operator()(const std::vector<int64_t>& ids);

    int64_t prompt_length() const { return prompt_length_; }
    int64_t seen_frames() const { return seen_frames_; }

private:
    Cancelled cancelled_;
    OnFrames on_frames_;
    int64_t prompt_length_;
    int64_t seen_frames_ = 0;
};

class Engine {
public:
    static constexpr int sample_rate = SAMPLE_RATE;

    Engine(std::shared_ptr<CausalLanguageModel> model, std::shared_ptr<PromptTokenizer> tokenizer,
           std::shared_ptr<SpeechDecoder> snac, std::string device);

    // Loads the language model and its tokenizer from `model_path` and the
    // SNAC decoder from `snac_path`. Only the device "cpu" exists here
    // (std::invalid_argument for any other); `dtype` is accepted as given and
    // computation runs in float32 over the weights as stored. `seed` seeds
    // token sampling and the decoder's noise; absent, both are seeded from
    // the system's entropy source.
    static std::unique_ptr<Engine> from_pretrained(const std::filesystem::path& model_path,
                                                   const std::filesystem::path& snac_path, const std::string& device,
                                                   const std::string& dtype,
                                                   std::optional<uint64_t> seed = std::nullopt);

    // A new list of the one preset voice each time.
    std::vector<std::string> get_supported_speakers() const;

    // START_OF_HUMAN, the ids of "— " + the trimmed text, END_OF_TEXT,
    // END_OF_HUMAN.
    std::vector<int64_t> _input_ids(std::string_view text) const;
    // n × FRAME_SAMPLES samples for n frames; no decoder call for none.
    std::vector<float> decode(const std::vector<Frame>& frames) const;
    // Frames of the text: two attempts without `on_frames` (the second when
    // the first gave no frames or did not finish), one with it.
    // std::invalid_argument kEmptyTtsText for a blank text, before anything
    // is tokenised; std::runtime_error kNoAudioCodes when no attempt gave
    // frames; OrpheusCancelled at once, with no further attempt.
    std::vector<Frame> generate(std::string_view text, const Cancelled& cancelled = {}, const OnFrames& on_frames = {},
                                std::optional<int64_t> max_new_tokens = std::nullopt);
    // One sampled generation: (frames, whether END_OF_SPEECH was written).
    std::pair<std::vector<Frame>, bool> _generate_once(std::string_view text, const Cancelled& cancelled,
                                                       const OnFrames& on_frames, int64_t max_new_tokens);
    // (samples, 24000).
    std::pair<std::vector<float>, int> synthesize(std::string_view text, const Cancelled& cancelled = {});
    // Hands the speech to `emit` in chunks while it is generated: the first
    // once 5 frames exist (4 frames), later ones of at least 8 frames, the
    // rest after generation. Each chunk is decoded with up to 4 frames before
    // it and 1 after it.
    void stream(std::string_view text, const Emit& emit, const Cancelled& cancelled = {});

    // The default token limit: min(4096, max(420, 12 × code points of text)).
    static int64_t default_max_new_tokens(std::string_view text);

    std::shared_ptr<CausalLanguageModel> model;
    std::shared_ptr<PromptTokenizer> tokenizer;
    std::shared_ptr<SpeechDecoder> snac;
    std::string device;
};

}  // namespace orvane::tts::orpheus
