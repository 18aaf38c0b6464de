#pragma once
// What the incremental custom-voice decoder needs of a loaded 12 Hz
// CustomVoice model: its identity, its prompt helpers, generation with a hook
// on every talker forward pass, and the codec's decoder. The engine that owns
// the real model implements it; tests use a scripted fake.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace orvane::tts::shaping {

// An integer code tensor, row-major.
struct CodeTensor {
  std::vector<std::size_t> shape;
  std::vector<std::int64_t> codes;
};

// One talker forward pass as the hook sees it: the number of entries of its
// hidden-state output (the decoder needs a pair) and the pair's second entry,
// the codec frame of this step (1 x groups), absent on a pass without one.
struct TalkerOutput {
  std::size_t hidden_state_count = 2;
  std::optional<CodeTensor> codec_frame;
};

// Called after every talker forward pass, on the generating thread. An
// exception thrown by the hook must abort the generation and leave
// `generate` unchanged.
using TalkerForwardHook = std::function<void(const TalkerOutput&)>;

using GenerateOption = std::variant<bool, std::int64_t, double, std::string>;
using GenerateOptions = std::map<std::string, GenerateOption>;
using TokenIds = std::vector<std::vector<std::int64_t>>;  // one row per text

struct GenerateRequest {
  TokenIds input_ids;
  std::optional<TokenIds> instruct_ids;
  std::vector<std::string> languages;
  std::vector<std::string> speakers;
  bool non_streaming_mode = true;
  GenerateOptions options;  // never repeats one of the names above
};

// The generated codec frames of one input text, each 1 x groups codes.
using CodeSequence = std::vector<std::vector<std::int64_t>>;

class CustomVoiceModel {
public:
  virtual ~CustomVoiceModel() = default;

  // The generation model: "custom_voice" for a usable model; its size, of
  // which "0b6" takes no instruction; end-of-speech code; codes per frame.
  virtual std::string tts_model_type() const = 0;
  virtual std::string tts_model_size() const = 0;
  virtual std::int64_t codec_eos_token_id() const = 0;
  virtual std::int64_t num_code_groups() const = 0;

  // The speech tokenizer: "qwen3_tts_tokenizer_12hz" for a usable model.
  virtual std::string tokenizer_model_type() const = 0;
  virtual std::int64_t tokenizer_output_sample_rate() const = 0;

  // The codec: samples per frame, and the decoder of a 1 x groups x n code
  // tensor into the samples of channel 0 (hop samples per frame).
  virtual std::int64_t codec_decode_upsample_rate() const = 0;
  virtual std::vector<float> codec_decode(const CodeTensor& codes) = 0;

  // Prompt helpers; the validators throw for what the model does not offer.
  virtual void validate_languages(const std::vector<std::string>& languages) = 0;
  virtual void validate_speakers(const std::vector<std::string>& speakers) = 0;
  virtual std::string build_assistant_text(const std::string& text) = 0;
  virtual std::string build_instruct_text(const std::string& instruct) = 0;
  virtual TokenIds tokenize_texts(const std::vector<std::string>& texts) = 0;
  // The model's generation options merged with the given ones.
  virtual GenerateOptions merge_generate_kwargs(const GenerateOptions& given) = 0;

  // Hook on the shared talker; the returned id removes it again.
  virtual std::int64_t register_talker_forward_hook(TalkerForwardHook hook) = 0;
  virtual void remove_talker_forward_hook(std::int64_t id) = 0;
  // One sequence of codec frames per input text.
  virtual std::vector<CodeSequence> generate(const GenerateRequest& request) = 0;
};

}  // namespace orvane::tts::shaping
