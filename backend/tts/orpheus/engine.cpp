/*
 * Turns a text into Orpheus speech. The text is wrapped into a token prompt, the language model
 * samples audio tokens after it, these are grouped into frames, and the SNAC decoder turns the
 * frames into samples. synthesize decodes all frames at once, while stream decodes overlapping
 * windows during generation, driven by the Watch object that the model calls after each token.
 * Cancelling leaves generation as an OrpheusCancelled exception, and unreadable tokenizer or
 * decoder files surface as ModelLoadError.
 */
#include "tts/orpheus/engine.h"

#include <algorithm>
#include <random>
#include <span>
#include <stdexcept>

#include "orvane/common/unicode_text.h"
#include "tts/orpheus/llama_generation.h"
#include "tts/orpheus/llama_model.h"
#include "tts/orpheus/sampler.h"
#include "tts/neural/bpe_tokenizer.h"
#include "tts/neural/snac.h"

namespace orvane::tts::orpheus {
namespace {

// The model folder's tokenizer.json (or its three-file form), loaded once.
class BpePromptTokenizer : public PromptTokenizer {
public:
    explicit BpePromptTokenizer(std::shared_ptr<tts::neural::BpeTokenizer> tokenizer) : tokenizer_(std::move(tokenizer)) {}
    std::vector<int64_t> encode(std::string_view text) const override { return tokenizer_->encode(text); }

private:
    std::shared_ptr<tts::neural::BpeTokenizer> tokenizer_;
};

// Our SNAC decoder with its noise blocks fed from a seeded source, so a
// seeded engine decodes the same codes to the same samples.
class SnacSpeechDecoder : public SpeechDecoder {
public:
    // The noise source lives as long as the decoder and runs on from call to call, so repeating a
    // result takes the same seed and the same sequence of decodes.
    SnacSpeechDecoder(tts::neural::SnacDecoder decoder, uint64_t seed) : decoder_(std::move(decoder)), noise_(seed) {}
    std::vector<float> decode(const SnacLevels& levels) override {
        return decoder_.decode({levels.first, levels.second, levels.third}, noise_);
    }

private:
    tts::neural::SnacDecoder decoder_;
    tts::neural::SeededNoise noise_;
};

}  // namespace

// Only TokenizerError is translated into ModelLoadError; other exceptions pass through unchanged.
std::shared_ptr<PromptTokenizer> load_prompt_tokenizer(const std::filesystem::path& model_path) {
    try {
        return std::make_shared<BpePromptTokenizer>(tts::neural::BpeTokenizer::load(model_path));
    } catch (const tts::neural::TokenizerError& e) {
        throw ModelLoadError(std::string("Orpheus-Tokenizer unlesbar: ") + e.what());
    }
}

Watch::Watch(Cancelled cancelled, OnFrames on_frames, int64_t prompt_length)
    : cancelled_(std::move(cancelled)), on_frames_(std::move(on_frames)), prompt_length_(prompt_length) {}

bool Watch::operator()(const std::vector<int64_t>& ids) {
    // Throwing, unlike returning true, leaves generate without a result, so a cancelled run cannot
    // be taken for a finished one.
    if (cancelled_ && cancelled_()) throw OrpheusCancelled();
    // The clamp keeps the unsigned subtraction below from wrapping if there are fewer ids than the
    // prompt had.
    const auto begin = std::min<size_t>(static_cast<size_t>(prompt_length_), ids.size());
    const std::span<const int64_t> generated(ids.data() + begin, ids.size() - begin);
    // All new tokens are parsed again each time, so this is done only once per FRAME_TOKENS
    // tokens, and not at all without a listener.
    if (on_frames_ && generated.size() % FRAME_TOKENS == 0) {
        std::vector<Frame> frames = frames_from_tokens(generated);
        // Reports only when the count passes its highest value so far. If the parsed list gets
        // shorter, the listener hears nothing until it has grown past that mark.
        if (static_cast<int64_t>(frames.size()) > seen_frames_) {
            seen_frames_ = static_cast<int64_t>(frames.size());
            on_frames_(frames);
        }
    }
    // Never asks for a stop: generation ends by the end token, the token limit or the exception
    // above.
    return false;
}

Engine::Engine(std::shared_ptr<CausalLanguageModel> m, std::shared_ptr<PromptTokenizer> t,
               std::shared_ptr<SpeechDecoder> s, std::string d)
    : model(std::move(m)), tokenizer(std::move(t)), snac(std::move(s)), device(std::move(d)) {
    // The other methods use these pointers without a check, so null is refused here.
    if (!model || !tokenizer || !snac) throw std::invalid_argument("Orpheus engine without a model, tokenizer or decoder");
}

std::unique_ptr<Engine> Engine::from_pretrained(const std::filesystem::path& model_path,
                                                const std::filesystem::path& snac_path, const std::string& device,
                                                const std::string& dtype, std::optional<uint64_t> seed) {
    // Weights are used as stored and computed in float32, whatever dtype
    // the caller asked for.
    (void)dtype;
    if (device != "cpu") {
        throw std::invalid_argument("Orpheus-TTS läuft hier nur auf dem Gerät \"cpu\", nicht auf \"" + device + "\".");
    }
    // Without a seed, two 32-bit draws are combined into 64 bits, the first one in the upper half.
    const uint64_t s = seed ? *seed : (static_cast<uint64_t>(std::random_device{}()) << 32) ^ std::random_device{}();
    std::shared_ptr<PromptTokenizer> tokenizer = load_prompt_tokenizer(model_path);
    auto lm = std::make_shared<LlamaGenerator>(LlamaModel::load(model_path), std::make_shared<SeededRandom>(s));
    std::shared_ptr<SpeechDecoder> decoder;
    // A bad decoder folder can fail in its configuration or weights (SnacError) or in reading the
    // weight file (PickleError); callers see one type for both.
    try {
        // The xor gives the noise a different seed from the token sampler's, yet one that still
        // follows from s, so a single seed fixes both.
        decoder = std::make_shared<SnacSpeechDecoder>(tts::neural::SnacDecoder::load(snac_path), s ^ 0x5eed5eed5eed5eedull);
    } catch (const tts::neural::SnacError& e) {
        throw ModelLoadError(std::string("SNAC-Audiodecoder unlesbar: ") + e.what());
    } catch (const tts::neural::PickleError& e) {
        throw ModelLoadError(std::string("SNAC-Audiodecoder unlesbar: ") + e.what());
    }
    return std::make_unique<Engine>(std::move(lm), std::move(tokenizer), std::move(decoder), device);
}

std::vector<std::string> Engine::get_supported_speakers() const {
    return {ORPHEUS_VOICES.begin(), ORPHEUS_VOICES.end()};
}

// Lays out the prompt as START_OF_HUMAN, the text's tokens, END_OF_TEXT, END_OF_HUMAN; the three
// markers are the 3 extra places reserved. The text is stripped and put after a dash and a space
// before it is encoded.
std::vector<int64_t> Engine::_input_ids(std::string_view text) const {
    const std::vector<int64_t> ids = tokenizer->encode("\u2014 " + orvane::common::py_strip(text));
    std::vector<int64_t> out;
    out.reserve(ids.size() + 3);
    out.push_back(START_OF_HUMAN);
    out.insert(out.end(), ids.begin(), ids.end());
    out.push_back(END_OF_TEXT);
    out.push_back(END_OF_HUMAN);
    return out;
}

std::vector<float> Engine::decode(const std::vector<Frame>& frames) const {
    if (frames.empty()) return {};
    std::vector<float> audio = snac->decode(snac_layers(frames));
    const size_t want = frames.size() * FRAME_SAMPLES;
    // stream cuts the audio at multiples of FRAME_SAMPLES, so a result of another length would
    // shift every cut.
    if (audio.size() != want) {
        throw std::runtime_error("SNAC-Audiodecoder lieferte " + std::to_string(audio.size()) + " Samples statt " +
                                 std::to_string(want) + ".");
    }
    return audio;
}

// Allows 12 tokens per character, within 420 to 4096: 10 characters give 420, 100 give 1200, 400
// give 4096 in place of 4800. Code points are counted, so an umlaut stored as one code point
// counts once, not by its bytes.
int64_t Engine::default_max_new_tokens(std::string_view text) {
    const auto chars = static_cast<int64_t>(orvane::common::codepoint_length(text));
    return std::min<int64_t>(4096, std::max<int64_t>(420, 12 * chars));
}

std::vector<Frame> Engine::generate(std::string_view text, const Cancelled& cancelled, const OnFrames& on_frames,
                                    std::optional<int64_t> max_new_tokens) {
    if (orvane::common::py_strip(text).empty()) throw std::invalid_argument(kEmptyTtsText);
    const int64_t limit = max_new_tokens ? *max_new_tokens : default_max_new_tokens(text);
    // With a listener there is only one attempt, as frames already passed on cannot be taken back
    // by a second run.
    const int attempts = on_frames ? 1 : 2;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        auto [frames, finished] = _generate_once(text, cancelled, on_frames, limit);
        // A first run that hit the token limit is dropped and repeated if a second attempt is
        // allowed. The last attempt is accepted even if cut off, as long as it has frames.
        if (!frames.empty() && (finished || attempt == attempts)) return std::move(frames);
    }
    throw std::runtime_error(kNoAudioCodes);
}

std::pair<std::vector<Frame>, bool> Engine::_generate_once(std::string_view text, const Cancelled& cancelled,
                                                           const OnFrames& on_frames, int64_t max_new_tokens) {
    const std::vector<int64_t> input_ids = _input_ids(text);
    const auto prompt_length = static_cast<int64_t>(input_ids.size());
    Watch watch(cancelled, on_frames, prompt_length);
    GenerationSettings settings;
    settings.do_sample = true;
    settings.temperature = 0.6f;
    settings.top_p = 0.95f;
    settings.repetition_penalty = 1.1f;
    settings.max_new_tokens = max_new_tokens;
    settings.eos_token_id = END_OF_SPEECH;
    settings.pad_token_id = END_OF_SPEECH;
    // The lambda refers to `watch` and does not copy it, so there is one count of seen frames
    // however often the function object is copied. It is valid only during this call, as `watch`
    // is a local.
    const std::vector<int64_t> output =
        model->generate(input_ids, settings, [&watch](const std::vector<int64_t>& ids) { return watch(ids); });
    // Catches a cancellation that came after the last token, when Watch is no longer called.
    if (cancelled && cancelled()) throw OrpheusCancelled();
    const auto begin = std::min(output.size(), input_ids.size());
    const std::span<const int64_t> generated(output.data() + begin, output.size() - begin);
    // The end token stays in the output, so its absence means that generation ran into the token
    // limit.
    const bool finished = std::find(generated.begin(), generated.end(), END_OF_SPEECH) != generated.end();
    return {frames_from_tokens(generated), finished};
}

// Passes no listener, so a run that was cut off or gave no frames is tried a second time.
std::pair<std::vector<float>, int> Engine::synthesize(std::string_view text, const Cancelled& cancelled) {
    const std::vector<Frame> frames = generate(text, cancelled);
    return {decode(frames), SAMPLE_RATE};
}

void Engine::stream(std::string_view text, const Emit& emit, const Cancelled& cancelled) {
    // Number of frames whose audio has been handed out; both lambdas below share it.
    int64_t emitted = 0;
    // Hands out the audio of the frames from `emitted` up to `end`, decoded with neighbours on
    // both sides so that the cuts fall inside a longer stretch. If both contexts were 2, emitted 4
    // and end 12 of 14 frames would decode frames 2 to 13 and keep the samples of 4 to 11.
    auto decode_until = [&](const std::vector<Frame>& frames, int64_t end) {
        if (end <= emitted) {  // a list that shrank (a new start of speech): nothing new to hand out
            emitted = end;
            return;
        }
        const auto count = static_cast<int64_t>(frames.size());
        const int64_t start = std::min(count, std::max<int64_t>(0, emitted - LEFT_CONTEXT_FRAMES));
        // Near the end of the list there may be fewer following frames than wanted; the window
        // then stops at the last one.
        const int64_t stop = std::max(start, std::min<int64_t>(count, end + RIGHT_CONTEXT_FRAMES));
        const std::vector<Frame> window(frames.begin() + start, frames.begin() + stop);
        const std::vector<float> audio = decode(window);
        // Offsets count from the start of the window, so the left context's samples are skipped
        // here and the right context's are cut off by `to`.
        const auto from = static_cast<size_t>((emitted - start) * FRAME_SAMPLES);
        const auto to = std::min(audio.size(), static_cast<size_t>((end - start) * FRAME_SAMPLES));
        emitted = end;
        if (to > from) emit(std::vector<float>(audio.begin() + static_cast<std::ptrdiff_t>(from),
                                               audio.begin() + static_cast<std::ptrdiff_t>(to)));
    };
    auto on_frames = [&](const std::vector<Frame>& frames) {
        // The newest frames are held back until the frames that serve as their right context
        // exist.
        const int64_t ready = static_cast<int64_t>(frames.size()) - RIGHT_CONTEXT_FRAMES;
        const int64_t pending = ready - emitted;
        // The first piece goes out at 4 ready frames and later ones at 8, so sound starts early
        // and the rest takes fewer decodes.
        if ((emitted == 0 && pending >= 4) || (emitted > 0 && pending >= 8)) decode_until(frames, ready);
    };
    const std::vector<Frame> frames = generate(text, cancelled, on_frames);
    // Hands out the frames that were held back or too few for a piece. No more will follow, so the
    // last ones are decoded without right context.
    if (emitted < static_cast<int64_t>(frames.size())) decode_until(frames, static_cast<int64_t>(frames.size()));
}

}  // namespace orvane::tts::orpheus
