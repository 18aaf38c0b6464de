/*
 * Runs stream_custom_voice against a scripted model and checks when it decodes, what audio reaches
 * the line and how it ends on cancellation or errors. The fake's generate calls the registered
 * hook for every talker pass, and decoding happens inside that hook or after generation, so the
 * fake can note how many frames existed at each decode. Emitted chunks are collected in a
 * StreamRun, whose cancel flag is read live. Because each frame decodes to its own constant level,
 * a lost, repeated or reordered frame shows up in the joined bytes.
 */
#include "tts/shaping/custom_voice_stream.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "audio_test_support.h"
#include "tts/shaping/audio_stream_cancelled.h"
#include "tts/shaping/telephone_audio_stream.h"
#include "tts/shaping/time_scaler.h"

namespace {

using orvane::tts::shaping::CodeTensor;
using orvane::tts::shaping::PcmBytes;
using orvane::tts::shaping::TalkerOutput;

// The scripted codes are frame number plus group, at most 63 for the 60 frames of the longest run
// here, so no normal frame can be taken for the end frame.
constexpr std::int64_t kEos = 2150;
constexpr std::int64_t kGroups = 4;

// A scripted CustomVoice model: generation runs `frames` talker passes (each
// preceded by a pass without a frame), then the end frame; the codec decodes
// frame t into `hop` samples of value code0(t) / 1000 and records each call.
class FakeModel : public orvane::tts::shaping::CustomVoiceModel {
public:
  struct Decode {
    std::size_t frames;          // frames in the tensor
    std::int64_t first_code;     // code 0 of its oldest frame (= its frame number)
    std::size_t frames_so_far;   // frames generated when it ran
  };

  std::string model_type = "custom_voice";
  std::string tokenizer_type = "qwen3_tts_tokenizer_12hz";
  std::string model_size = "1b7";
  std::int64_t hop = 40;
  std::int64_t rate = 8000;
  std::size_t frames = 0;
  // A separate count lets generate return a sequence that disagrees with the frames the hook has
  // seen.
  std::size_t reported_frames = SIZE_MAX;  // what generate returns; SIZE_MAX: frames
  std::size_t extra_decoded_samples = 0;
  std::size_t hidden_state_count = 2;
  std::vector<std::size_t> frame_shape = {1, kGroups};
  // One default option. Together with the two sampling flags of the caller it makes the three
  // options the prompt test counts.
  orvane::tts::shaping::GenerateOptions merged = {{"temperature", 0.9}};
  std::function<void(std::size_t)> on_frame;  // called before the hook sees frame t (1-based)

  std::vector<Decode> decodes;
  std::optional<orvane::tts::shaping::GenerateRequest> request;
  std::vector<std::string> tokenized;
  // Goes up on registration and down on removal, so 0 after a run means the hook was taken off
  // again, also when the run ended with an exception.
  int hooks_alive = 0;
  // Number of the latest frame made. It is set before the hook sees that frame, so a decode
  // running in the hook records the right count.
  std::size_t generated = 0;

  std::string tts_model_type() const override { return model_type; }
  std::string tts_model_size() const override { return model_size; }
  std::int64_t codec_eos_token_id() const override { return kEos; }
  std::int64_t num_code_groups() const override { return kGroups; }
  std::string tokenizer_model_type() const override { return tokenizer_type; }
  std::int64_t tokenizer_output_sample_rate() const override { return rate; }
  std::int64_t codec_decode_upsample_rate() const override { return hop; }

  std::vector<float> codec_decode(const CodeTensor& codes) override {
    EXPECT_EQ(codes.shape.size(), 3u);
    EXPECT_EQ(codes.shape[1], static_cast<std::size_t>(kGroups));
    const std::size_t n = codes.shape[2];
    // Codes are stored group by group, so element 0 is group 0 of the oldest frame, which equals
    // that frame's number.
    decodes.push_back({n, codes.codes[0], generated});
    std::vector<float> out;
    for (std::size_t t = 0; t < n; ++t) {
      // Group g of frame t holds code0 + g: the tensor is 1 x groups x n.
      EXPECT_EQ(codes.codes[1 * n + t], codes.codes[t] + 1);
      // Each frame becomes `hop` equal samples: frame 6 gives 40 samples of 0.006 with the default
      // hop.
      out.insert(out.end(), static_cast<std::size_t>(hop), static_cast<float>(codes.codes[t]) / 1000.0f);
    }
    // Any extra sample makes the audio longer than frames times hop, which the stream has to
    // reject.
    out.insert(out.end(), extra_decoded_samples, 0.0f);
    return out;
  }

  void validate_languages(const std::vector<std::string>& l) override {
    if (l != std::vector<std::string>{"german"}) throw std::invalid_argument("language");
  }
  void validate_speakers(const std::vector<std::string>& s) override {
    if (s != std::vector<std::string>{"vivian"}) throw std::invalid_argument("speaker");
  }
  std::string build_assistant_text(const std::string& t) override { return "<a>" + t; }
  std::string build_instruct_text(const std::string& t) override { return "<i>" + t; }
  orvane::tts::shaping::TokenIds tokenize_texts(const std::vector<std::string>& texts) override {
    EXPECT_EQ(texts.size(), 1u);
    tokenized.push_back(texts[0]);
    // The single token id is the length of the text: "<a>Guten Tag" becomes 12.
    return {{static_cast<std::int64_t>(texts[0].size())}};
  }
  orvane::tts::shaping::GenerateOptions merge_generate_kwargs(const orvane::tts::shaping::GenerateOptions& given) override {
    EXPECT_EQ(std::get<bool>(given.at("do_sample")), true);
    EXPECT_EQ(std::get<bool>(given.at("subtalker_dosample")), true);
    auto all = merged;
    // insert keeps keys that are already there, so on a clash the value from `merged` stays.
    all.insert(given.begin(), given.end());
    return all;
  }
  std::int64_t register_talker_forward_hook(orvane::tts::shaping::TalkerForwardHook h) override {
    hook = std::move(h);
    ++hooks_alive;
    // A fixed id, so that removal can check that it gets back the very id handed out here.
    return 77;
  }
  void remove_talker_forward_hook(std::int64_t id) override {
    EXPECT_EQ(id, 77);
    hook = nullptr;
    --hooks_alive;
  }

  // Plays the script: for each frame a pass without codes, then on_frame, then the pass with the
  // frame, and the end frame last. An exception from the hook leaves this function at once, so
  // `generated` stays at the frame where the run was stopped.
  std::vector<orvane::tts::shaping::CodeSequence> generate(const orvane::tts::shaping::GenerateRequest& r) override {
    request = r;
    orvane::tts::shaping::CodeSequence seq;
    const auto pass = [&](std::optional<CodeTensor> frame) {
      // Without a registered hook the passes go unseen, but the sequence is still built.
      if (hook) hook(TalkerOutput{hidden_state_count, std::move(frame)});
    };
    for (std::size_t t = 1; t <= frames; ++t) {
      pass(std::nullopt);
      if (on_frame) on_frame(t);
      std::vector<std::int64_t> codes;
      for (std::int64_t g = 0; g < kGroups; ++g) codes.push_back(static_cast<std::int64_t>(t) + g);
      seq.push_back(codes);
      // Must come before the pass below, since the hook may decode at once and codec_decode
      // records this number.
      generated = t;
      pass(CodeTensor{frame_shape, codes});
    }
    std::vector<std::int64_t> end(kGroups, kEos);
    // The end frame has the correct shape even when frame_shape is set wrong, so a shape error
    // comes from the normal frames.
    pass(CodeTensor{{1, kGroups}, end});
    // The end frame is not part of the sequence. With 8 frames and reported_frames 7 the last one
    // is cut off here.
    if (reported_frames != SIZE_MAX) seq.resize(reported_frames);
    return {seq};
  }

private:
  orvane::tts::shaping::TalkerForwardHook hook;
};

struct StreamRun {
  std::vector<PcmBytes> chunks;
  bool cancel = false;
};

// Starts one run with the fixed text, speaker and language the fake accepts. Both callbacks hold
// `run` by reference, so a test can set run.cancel while generation is under way and the next
// query sees it.
void stream(FakeModel& m, StreamRun& run, const std::string& instruct = "", double speed = 1.0, int target = 8000) {
  orvane::tts::shaping::stream_custom_voice(
      m, "Guten Tag", "vivian", "german", instruct, [&](const PcmBytes& b) { run.chunks.push_back(b); },
      [&] { return run.cancel; }, speed, target);
}

// Joins the chunks so that tests can compare the audio without depending on where it was cut.
PcmBytes joined(const StreamRun& run) {
  PcmBytes all;
  for (const auto& c : run.chunks) all += c;
  return all;
}

// What the line must receive for frames 1..n at equal rates and speed 1.
PcmBytes expected_line(std::size_t n, std::int64_t hop) {
  std::vector<float> x;
  for (std::size_t t = 1; t <= n; ++t) x.insert(x.end(), static_cast<std::size_t>(hop), static_cast<float>(t) / 1000.0f);
  // At equal rates the filter has a single tap and finish releases nothing, so convert alone gives
  // the complete audio.
  orvane::tts::shaping::TelephoneAudioStream s(8000, 8000);
  return s.convert(x);
}

TEST(CustomVoiceStream, DecodesAfterSixThenEveryTwelveFramesWithLeftContext) {
  struct Expect {
    std::size_t frames;
    std::int64_t first_code;
    std::size_t frames_so_far;
  };
  struct Row {
    std::size_t frames;
    std::vector<Expect> decodes;
  };
  // Decodes are due at frames 6, 18, 30 and 42. The one at 42 holds 12 new frames and 25 of
  // context, 37 in all, so it starts at frame 6. With 43 frames the final decode still takes the
  // latest 37, now from frame 7, although just one of them is new.
  const Row rows[] = {
      {5, {{5, 1, 5}}},                                                // all after generation, no context
      {18, {{6, 1, 6}, {18, 1, 18}}},                                  // nothing left at the end
      {42, {{6, 1, 6}, {18, 1, 18}, {30, 1, 30}, {37, 6, 42}}},        // frames 1-5 dropped: 25 context
      {43, {{6, 1, 6}, {18, 1, 18}, {30, 1, 30}, {37, 6, 42}, {37, 7, 43}}},  // final decode of one frame
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.frames);
    FakeModel m;
    m.frames = r.frames;
    StreamRun run;
    stream(m, run);
    // Has to be fatal, because the loop below indexes both lists.
    ASSERT_EQ(m.decodes.size(), r.decodes.size());
    for (std::size_t i = 0; i < r.decodes.size(); ++i) {
      EXPECT_EQ(m.decodes[i].frames, r.decodes[i].frames) << i;
      EXPECT_EQ(m.decodes[i].first_code, r.decodes[i].first_code) << i;
      EXPECT_EQ(m.decodes[i].frames_so_far, r.decodes[i].frames_so_far) << i;
    }
    // Context audio is dropped: the line gets every frame exactly once.
    EXPECT_EQ(joined(run), expected_line(r.frames, m.hop));
    EXPECT_EQ(m.hooks_alive, 0);
    for (const auto& c : run.chunks) EXPECT_FALSE(c.empty());
  }
}

TEST(CustomVoiceStream, PromptAndGenerationArguments) {
  struct Row {
    std::string size;
    std::string instruct;
    bool instruct_ids;
  };
  // Instruction ids are expected when the size is "1b7" and the text is not empty. The other two
  // rows each break one of these conditions.
  const Row rows[] = {{"1b7", "freundlich", true}, {"0b6", "freundlich", false}, {"1b7", "", false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.size + "/" + r.instruct);
    FakeModel m;
    m.frames = 3;
    m.model_size = r.size;
    StreamRun run;
    stream(m, run, r.instruct);
    // Fatal, since the lines below dereference the optional.
    ASSERT_TRUE(m.request);
    EXPECT_EQ(m.request->instruct_ids.has_value(), r.instruct_ids);
    // The assistant text is tokenized first and the instruction, if used, last, which is why front
    // and back are compared.
    EXPECT_EQ(m.tokenized.front(), "<a>Guten Tag");
    if (r.instruct_ids) {
      EXPECT_EQ(m.tokenized.back(), "<i>freundlich");
    }
    EXPECT_EQ(m.request->languages, std::vector<std::string>{"german"});
    EXPECT_EQ(m.request->speakers, std::vector<std::string>{"vivian"});
    EXPECT_TRUE(m.request->non_streaming_mode);
    EXPECT_EQ(m.request->options.size(), 3u);
  }
}

TEST(CustomVoiceStream, StretchedAndResampledChunksAreNeverEmpty) {
  // 24 kHz codec, speed 0.8 to the 8 kHz line: the stretcher holds the first
  // chunks back (6 frames of 40 samples are less than one window), and the
  // line still gets only non-empty, whole samples.
  FakeModel m;
  // 60 frames of 40 samples are 2400 samples at 24 kHz. The decodes at frames 6 and 18 bring the
  // total to 240 and 720, and only the one at frame 30, with 1200, passes the window of 960.
  m.frames = 60;
  m.rate = 24000;
  StreamRun run;
  stream(m, run, "", 0.8, 8000);
  ASSERT_FALSE(run.chunks.empty());
  std::size_t bytes = 0;
  for (const auto& c : run.chunks) {
    EXPECT_FALSE(c.empty());
    EXPECT_EQ(c.size() % 2, 0u);
    bytes += c.size();
  }
  // The same as stretching and resampling the whole utterance at once (the
  // analysis hop 480 x 0.8 is a whole number, so the stretch is chunk-invariant).
  std::vector<float> all;
  for (std::size_t t = 1; t <= 60; ++t) all.insert(all.end(), 40, static_cast<float>(t) / 1000.0f);
  orvane::tts::shaping::TelephoneAudioStream line(24000, 8000);
  // The order matters: the audio is stretched at the codec rate first and then resampled. The
  // resampler's tail from finish belongs to the expected bytes as well.
  EXPECT_EQ(joined(run), line.convert(orvane::tts::shaping::stretch_audio(all, 24000, 0.8)) + line.finish());
  EXPECT_EQ(bytes, joined(run).size());
}

TEST(CustomVoiceStream, CancelStopsGenerationAndNothingFollows) {
  FakeModel m;
  m.frames = 40;
  StreamRun run;
  // Runs before the hook gets the frame, so the hook call for frame 9 is the first to find the
  // flag set. The next decode would have been due at frame 18.
  m.on_frame = [&](std::size_t t) {
    if (t == 9) run.cancel = true;
  };
  EXPECT_THROW(stream(m, run), orvane::tts::shaping::AudioStreamCancelled);
  EXPECT_EQ(m.generated, 9u);  // the hook call of frame 9 stopped the generation
  EXPECT_EQ(m.hooks_alive, 0);
  ASSERT_EQ(run.chunks.size(), 1u);  // the first chunk of six frames, nothing after
  EXPECT_EQ(run.chunks[0], expected_line(6, m.hop));
}

TEST(CustomVoiceStream, CancelBeforeGenerationEmitsNothing) {
  FakeModel m;
  m.frames = 10;
  StreamRun run;
  run.cancel = true;
  EXPECT_THROW(stream(m, run), orvane::tts::shaping::AudioStreamCancelled);
  // An empty request shows that generate was not called at all.
  EXPECT_FALSE(m.request);
  EXPECT_TRUE(run.chunks.empty());
}

TEST(CustomVoiceStream, BrokenModelContractsFailWithTheirTexts) {
  struct Row {
    const char* name;
    std::function<void(FakeModel&)> setup;
    // Tells the two error types apart: true expects std::invalid_argument, false
    // std::runtime_error. Neither derives from the other, so the order of the handlers below does
    // not matter.
    bool value_error;
    const char* message;
  };
  // Each row breaks one thing and leaves the rest valid. The frame shape row, for example, turns
  // {1, 4} into {2, 2}, which still holds four codes, so only a check of the shape itself can
  // notice it.
  const Row rows[] = {
      {"model type", [](FakeModel& m) { m.model_type = "voice_design"; }, true,
       "Audio-Streaming benoetigt ein Qwen3-TTS-12Hz-CustomVoice-Modell."},
      {"tokenizer", [](FakeModel& m) { m.tokenizer_type = "qwen3_tts_tokenizer_25hz"; }, true,
       "Audio-Streaming benoetigt ein Qwen3-TTS-12Hz-CustomVoice-Modell."},
      {"hop", [](FakeModel& m) { m.hop = 0; }, true, "Ungueltige Streaming-Codec-Konfiguration."},
      {"rate", [](FakeModel& m) { m.rate = -24000; }, true, "Ungueltige Streaming-Codec-Konfiguration."},
      {"only the end frame", [](FakeModel& m) { m.frames = 0; }, false,
       "Streaming-TTS: Codec-Frames fehlen oder die Ausgabe ist leer."},
      {"sequence length", [](FakeModel& m) { m.reported_frames = 7; }, false,
       "Streaming-TTS: Codec-Frames fehlen oder die Ausgabe ist leer."},
      {"hidden states", [](FakeModel& m) { m.hidden_state_count = 3; }, false,
       "Qwen-Talker-Ausgabe ist nicht mit Audio-Streaming kompatibel."},
      {"frame shape", [](FakeModel& m) { m.frame_shape = {2, kGroups / 2}; }, false,
       "Streaming-TTS erwartet genau einen vollstaendigen Codec-Frame."},
      {"decoded length", [](FakeModel& m) { m.extra_decoded_samples = 1; }, false,
       "Streaming-Decoder lieferte eine unerwartete Audiolaenge."},
      {"option clash", [](FakeModel& m) { m.merged["speakers"] = std::string("x"); }, true,
       "Streaming-TTS: Generierungsoption doppelt angegeben: speakers"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    FakeModel m;
    m.frames = 8;
    // Runs after the default of 8 frames is set, so a row can replace it, as the one with 0 frames
    // does.
    r.setup(m);
    StreamRun run;
    try {
      stream(m, run);
      // Reached when the broken model was accepted. An exception of another type leaves the test
      // body and fails it too.
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_TRUE(r.value_error);
      EXPECT_STREQ(e.what(), r.message);
    } catch (const std::runtime_error& e) {
      EXPECT_FALSE(r.value_error);
      EXPECT_STREQ(e.what(), r.message);
    }
    EXPECT_EQ(m.hooks_alive, 0);
    // Other rows may already have sent audio. A wrong sequence length, for instance, is known only
    // once generate returns, long after the first decode at frame 6.
    if (std::string(r.name) == "only the end frame") {
      EXPECT_TRUE(run.chunks.empty());
    }
  }
}

TEST(CustomVoiceStream, ValidationAndEmitErrorsPassThrough) {
  FakeModel m;
  m.frames = 8;
  StreamRun run;
  // "otto" is refused by validate_speakers. The exception has to arrive unchanged and before
  // generation, which the empty request below confirms.
  EXPECT_THROW(orvane::tts::shaping::stream_custom_voice(m, "x", "otto", "german", "", [](const PcmBytes&) {}, [] { return false; }),
               std::invalid_argument);
  EXPECT_FALSE(m.request);
  EXPECT_THROW(orvane::tts::shaping::stream_custom_voice(
                   m, "x", "vivian", "german", "", [](const PcmBytes&) { throw std::logic_error("line gone"); },
                   [] { return false; }),
               std::logic_error);
  // Checked after an exception thrown by the emit callback, which travels through the hook and
  // generate before the hook is removed.
  EXPECT_EQ(m.hooks_alive, 0);
  EXPECT_EQ(m.generated, 6u);  // the first chunk's emit aborted the generation
}

}  // namespace
