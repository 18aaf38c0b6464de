/*
 * Generates one utterance in a blocking call and sends its audio out while the model is still
 * working. The talker hook feeds a per-call state object, which checks and windows the codec
 * frames, decodes them in chunks and pushes the new samples through the line shaper. After
 * generation returns, the same object checks its frame count against the result, decodes the
 * remainder and flushes the shaper. Cancellation and contract errors leave the hook as exceptions,
 * so they reach the caller through the model's generate call.
 */
#include "tts/shaping/custom_voice_stream.h"

#include <array>
#include <climits>
#include <deque>
#include <stdexcept>

#include "tts/shaping/audio_stream_cancelled.h"
#include "tts/shaping/line_audio_shaper.h"

namespace orvane::tts::shaping {
namespace {

// The per-call state shared by the body, the talker hook and the chunk
// decoder; it lives exactly as long as one call.
class CustomVoiceStream {
public:
  CustomVoiceStream(CustomVoiceModel& model, const CancelTest& cancelled, std::int64_t hop, int sample_rate,
                    double speed, int target_rate, const PcmSink& emit)
      : model_(model),
        cancelled_(cancelled),
        hop_(static_cast<std::size_t>(hop)),
        shaper_(sample_rate, speed, target_rate, emit),
        eos_(model.codec_eos_token_id()),
        groups_(model.num_code_groups()) {}

  void check_cancelled() const {
    if (cancelled_()) throw AudioStreamCancelled();
  }

  void on_forward(const TalkerOutput& output) {
    check_cancelled();
    if (output.hidden_state_count != 2) {
      throw std::runtime_error("Qwen-Talker-Ausgabe ist nicht mit Audio-Streaming kompatibel.");
    }
    if (!output.codec_frame) return;  // a pass that produced no frame
    const CodeTensor& frame = *output.codec_frame;
    // The sign test precedes the cast because a negative group count would become a huge size_t.
    // Rejecting empty codes also protects the read of codes[0] below.
    if (frame.shape.size() != 2 || frame.shape[0] != 1 || groups_ < 0 ||
        frame.shape[1] != static_cast<std::size_t>(groups_) || frame.codes.size() != frame.shape[1] ||
        frame.codes.empty()) {
      throw std::runtime_error("Streaming-TTS erwartet genau einen vollstaendigen Codec-Frame.");
    }
    // The end-of-speech frame is neither kept nor counted.
    if (frame.codes[0] == eos_) return;
    frames_.push_back(frame.codes);
    // Pending frames never exceed 12 and the window holds 37, so only frames whose audio was
    // already pushed drop out here.
    if (frames_.size() > kFrameWindow) frames_.pop_front();
    ++pending_;
    ++total_;
    // Twenty frames, for example, are decoded as 6, then 12, and the last 2 are left for finish().
    if ((first_ && pending_ >= kFirstChunkFrames) || (!first_ && pending_ >= kChunkFrames)) decode_pending();
  }

  void decode_pending() {
    check_cancelled();
    // Older frames are decoded again only to give the codec its left context.
    const std::size_t n = frames_.size();
    // With 37 frames held and 12 pending, the context is 25; the first chunk has none.
    const std::size_t context = n - pending_;
    const auto groups = static_cast<std::size_t>(groups_);
    CodeTensor codes{{1, groups, n}, std::vector<std::int64_t>(groups * n)};
    // Transposes frame-by-frame storage into rows per group: with n = 6, group 2 of frame 3 lands
    // at index 15.
    for (std::size_t t = 0; t < n; ++t) {
      for (std::size_t g = 0; g < groups; ++g) codes.codes[g * n + t] = frames_[t][g];
    }
    const std::vector<float> waveform = model_.codec_decode(codes);
    const std::size_t skip = context * hop_;
    // The first comparison keeps the unsigned subtraction from wrapping when the codec returns
    // less than the context.
    if (waveform.size() < skip || waveform.size() - skip != pending_ * hop_) {
      throw std::runtime_error("Streaming-Decoder lieferte eine unerwartete Audiolaenge.");
    }
    // Polled again because a cancel may arrive during the decode; the finished samples are then
    // dropped.
    check_cancelled();
    shaper_.push(std::span<const float>(waveform).subspan(skip));
    emitted_ += pending_;
    pending_ = 0;
    first_ = false;
  }

  void finish(const std::vector<CodeSequence>& result) {
    // total_ excludes the end-of-speech frame, so the returned sequence must exclude it too or the
    // counts differ.
    if (result.size() != 1 || result[0].size() != total_ || total_ == 0) {
      throw std::runtime_error("Streaming-TTS: Codec-Frames fehlen oder die Ausgabe ist leer.");
    }
    if (pending_ > 0) decode_pending();
    if (emitted_ != total_) throw std::runtime_error("Streaming-TTS: Nicht alle Codec-Frames wurden ausgegeben.");
    shaper_.finish();
  }

private:
  CustomVoiceModel& model_;
  const CancelTest& cancelled_;
  std::size_t hop_;
  LineAudioShaper shaper_;
  std::int64_t eos_;
  std::int64_t groups_;
  std::deque<std::vector<std::int64_t>> frames_;
  std::size_t pending_ = 0;
  std::size_t total_ = 0;
  std::size_t emitted_ = 0;
  bool first_ = true;
};

}  // namespace

void stream_custom_voice(CustomVoiceModel& model, const std::string& text, const std::string& speaker,
                         const std::string& language, const std::string& instruct, const PcmSink& emit,
                         const CancelTest& cancelled, double speed, int target_rate) {
  if (model.tts_model_type() != "custom_voice" || model.tokenizer_model_type() != "qwen3_tts_tokenizer_12hz") {
    throw std::invalid_argument("Audio-Streaming benoetigt ein Qwen3-TTS-12Hz-CustomVoice-Modell.");
  }
  const std::int64_t hop = model.codec_decode_upsample_rate();
  const std::int64_t rate = model.tokenizer_output_sample_rate();
  // Rates beyond int cannot be audio rates; they are refused like zero.
  if (hop <= 0 || rate <= 0 || rate > INT_MAX || hop > INT_MAX) {
    throw std::invalid_argument("Ungueltige Streaming-Codec-Konfiguration.");
  }
  // The range check above makes the narrowing to int lossless. Constructing the shaper here also
  // lets an unsupported rate pair fail before any generation starts.
  CustomVoiceStream stream(model, cancelled, hop, static_cast<int>(rate), speed, target_rate, emit);

  model.validate_languages({language});
  model.validate_speakers({speaker});

  stream.check_cancelled();
  GenerateRequest request;
  request.input_ids = model.tokenize_texts({model.build_assistant_text(text)});
  // The smallest model size takes no style instruction.
  if (model.tts_model_size() != "0b6" && !instruct.empty()) {
    request.instruct_ids = model.tokenize_texts({model.build_instruct_text(instruct)});
  }
  request.options = model.merge_generate_kwargs({{"do_sample", true}, {"subtalker_dosample", true}});
  static constexpr std::array<const char*, 5> kNamedArguments = {"input_ids", "instruct_ids", "languages",
                                                                  "speakers", "non_streaming_mode"};
  // A merged option with one of these names would compete with the request's own field, so it is
  // refused.
  for (const char* name : kNamedArguments) {
    if (request.options.contains(name)) {
      throw std::invalid_argument(std::string("Streaming-TTS: Generierungsoption doppelt angegeben: ") + name);
    }
  }
  request.languages = {language};
  request.speakers = {speaker};
  request.non_streaming_mode = true;

  // The lambda holds a reference to the local stream, so the hook must be gone before this
  // function exits, by return or by exception.
  const std::int64_t hook = model.register_talker_forward_hook(
      [&stream](const TalkerOutput& output) { stream.on_forward(output); });
  std::vector<CodeSequence> result;
  try {
    result = model.generate(request);
  } catch (...) {
    model.remove_talker_forward_hook(hook);
    throw;
  }
  model.remove_talker_forward_hook(hook);

  // With no frames pending, finish() would not poll and would still emit the shaper's tail after a
  // late cancel.
  stream.check_cancelled();
  stream.finish(result);
}

}  // namespace orvane::tts::shaping
