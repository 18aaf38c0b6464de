/*
 * Replaces the speech engines and the custom-voice model with scripted ones that need no model
 * files. A test sets the public fields first, lets the manager call the engine, and then reads
 * what was recorded. A call is noted before the `during` callback runs, so it is on record even if
 * that callback blocks or throws, and cancellation is polled after it, so the callback can request
 * a cancel at an exact point. The recording fields have no lock: read them when no call is
 * running.
 */
#pragma once
// Stand-ins for the three engine kinds: each records how it was called and
// plays back a small script, so the manager's routes, locks, resets and
// cancellation can be watched from outside.
#include "voicebot/tts_engines.h"

#include "tts/shaping/audio_stream_cancelled.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane::voicebot::testing {

inline Waveform mono(std::vector<float> samples) { return Waveform{std::move(samples), {}}; }
// A square wave with a period of 48 samples, 500 Hz at 24000 Hz; 2400 samples are 0.1 s. It is
// never zero at a nonzero level, so it can be told from padded silence.
inline std::vector<float> tone(std::size_t n, float level = 0.3f) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = level * static_cast<float>((i % 48) < 24 ? 1 : -1);
    return v;
}

struct FakeStreamingEngine : StreamingTtsEngine {
    struct Call {
        std::string what;  // "synthesize" or "stream"
        std::string text;
        bool feed = false;
        std::string speaker, language;
        std::optional<std::string> instruct;
        bool greedy = false;
        double speed = 0;
        int target_rate = 0;
    };
    std::vector<std::string> speakers = {"serena", "ryan", "vivian"};
    std::vector<Call> calls;
    SynthesizedAudio audio{mono(tone(2400)), 24000};
    // What stream hands `emit`.
    std::vector<std::string> pieces = {"ab", "cd"};
    std::function<void()> during;  // runs inside synthesize and stream
    std::shared_ptr<MeasuredThroughput> speed;  // what the warm-up measured

    std::vector<std::string> get_supported_speakers() override { return speakers; }
    std::shared_ptr<const StreamThroughput> throughput() const override { return speed; }
    std::shared_ptr<tts::qwen::TextFeed> new_feed() override {
        // One token per byte, each with the id 1: "abc" gives three, and an umlaut in UTF-8 two.
        return std::make_shared<tts::qwen::TextFeed>([](const std::string& t) {
            return std::vector<int64_t>(t.size(), 1);
        });
    }
    SynthesizedAudio synthesize(const std::string& text, const std::string& speaker, const std::string& language,
                                const std::optional<std::string>& instruct, const CancelTest& cancelled,
                                bool greedy) override {
        calls.push_back({"synthesize", text, false, speaker, language, instruct, greedy, 0, 0});
        if (during) during();
        // Polled once, after the callback; the audio is returned whole or not at all.
        if (cancelled && cancelled()) throw tts::shaping::AudioStreamCancelled();
        return audio;
    }
    void stream(const TtsText& source, const std::string& speaker, const std::string& language,
                const std::optional<std::string>& instruct, const tts::shaping::PcmSink& emit, const CancelTest& cancelled,
                double speed, int target_rate) override {
        // A feed is recorded by the flag with an empty text, as its words are not read here.
        const bool feed = !std::holds_alternative<std::string>(source);
        calls.push_back({"stream", feed ? std::string() : std::get<std::string>(source), feed, speaker, language,
                         instruct, false, speed, target_rate});
        if (during) during();
        for (const std::string& p : pieces) {
            // Polled before each piece: a cancel raised while "ab" is handed over lets "ab" stand
            // and keeps "cd" back.
            if (cancelled && cancelled()) throw tts::shaping::AudioStreamCancelled();
            emit(p);
        }
    }
};

// A cancel surfaces as OrpheusCancelled, not as the AudioStreamCancelled of the streaming engine,
// so the caller has to handle both. The default blocks add up to 12000 samples, 0.5 s.
struct FakeOrpheusEngine : OrpheusTtsEngine {
    std::string device_name = "cpu";
    std::vector<std::string> speakers = {"jana"};
    std::vector<std::vector<float>> blocks = {tone(4800), tone(4800), tone(2400)};
    // Blocks pushed before the engine's own check finds `cancelled` true.
    std::vector<std::string> calls;
    std::function<void()> during;

    std::vector<std::string> get_supported_speakers() override { return speakers; }
    std::string device() const override { return device_name; }
    int sample_rate() const override { return 24000; }
    SynthesizedAudio synthesize(const std::string& text, const CancelTest& cancelled) override {
        calls.push_back("synthesize:" + text);
        if (during) during();
        // Polled per token: here once per block.
        std::vector<float> all;
        for (const auto& b : blocks) {
            // A cancel between blocks throws away those gathered so far, whereas stream has
            // already pushed them.
            if (cancelled && cancelled()) throw OrpheusCancelled();
            all.insert(all.end(), b.begin(), b.end());
        }
        return {mono(all), 24000};
    }
    void stream(const std::string& text, const BlockSink& push, const CancelTest& cancelled) override {
        calls.push_back("stream:" + text);
        if (during) during();
        for (const auto& b : blocks) {
            if (cancelled && cancelled()) throw OrpheusCancelled();
            push(b);
        }
    }
};

// Keeps all events in one list, so a test can check their order across methods. With one hook
// around a default run it reads "hook+", "generate", three times "step", "hook-", with "reset"
// wherever the caller asks for it.
struct FakeSentenceQwen : SentenceQwenEngine {
    std::optional<std::string> device = "cpu";
    std::vector<std::string> speakers = {"serena", "ryan", "vivian"};
    // In order: "reset", "hook+", "hook-", "step", "generate".
    std::vector<std::string> events;
    std::optional<CustomVoiceRequest> request;
    GeneratedWaveforms result{{mono(tone(2400))}, 24000.0};
    int talker_steps = 3;
    std::function<void()> during;
    // Borrowed, not owned: the test keeps the model alive. Null by default, which reports that
    // there is none.
    tts::shaping::CustomVoiceModel* decoder_model = nullptr;
    // Back at zero when every registered hook was removed again, also after a cancelled run.
    int hooks_alive = 0;

    std::vector<std::string> get_supported_speakers() override { return speakers; }
    std::optional<std::string> device_type() const override { return device; }
    GeneratedWaveforms generate_custom_voice(const CustomVoiceRequest& r) override {
        events.push_back("generate");
        request = r;
        if (during) during();
        for (int i = 0; i < talker_steps; ++i) {
            events.push_back("step");
            // Hooks run at every step, and one that throws ends the generation there: thrown at
            // the second step, it leaves two "step" events and no result. A hook must not register
            // or remove hooks, as that would change the list being walked.
            for (auto& [id, h] : hooks) h();
        }
        return result;
    }
    std::int64_t register_talker_pre_hook(TalkerPreHook hook) override {
        events.push_back("hook+");
        ++hooks_alive;
        // Ids start at 1 and are not reused, so removing one hook cannot hit a later one.
        hooks.emplace_back(++next_id, std::move(hook));
        return next_id;
    }
    void remove_talker_pre_hook(std::int64_t id) override {
        events.push_back("hook-");
        --hooks_alive;
        std::erase_if(hooks, [id](const auto& h) { return h.first == id; });
    }
    void reset_generation_state() override { events.push_back("reset"); }
    tts::shaping::CustomVoiceModel* custom_voice_model() override { return decoder_model; }

    int count(const std::string& e) const { return static_cast<int>(std::count(events.begin(), events.end(), e)); }

private:
    std::vector<std::pair<std::int64_t, TalkerPreHook>> hooks;
    std::int64_t next_id = 0;
};

// A 12 Hz custom-voice model for the incremental decoder: `frames` frames
// of two code groups, each decoded into `hop` samples of a square wave.
class FakeCustomVoice : public tts::shaping::CustomVoiceModel {
public:
    std::size_t frames = 8;
    std::int64_t hop = 480;
    std::function<void()> during;

    std::string tts_model_type() const override { return "custom_voice"; }
    std::string tts_model_size() const override { return "1b7"; }
    std::int64_t codec_eos_token_id() const override { return 99; }
    std::int64_t num_code_groups() const override { return 2; }
    std::string tokenizer_model_type() const override { return "qwen3_tts_tokenizer_12hz"; }
    std::int64_t tokenizer_output_sample_rate() const override { return 24000; }
    std::int64_t codec_decode_upsample_rate() const override { return hop; }
    // Just the number of frames counts, not the codes: 8 frames at a hop of 480 give 3840 samples.
    // As 480 is a multiple of the wave's 48, pieces decoded apart join without a jump.
    std::vector<float> codec_decode(const tts::shaping::CodeTensor& codes) override {
        return tone(codes.shape.at(2) * static_cast<std::size_t>(hop));
    }
    void validate_languages(const std::vector<std::string>&) override {}
    void validate_speakers(const std::vector<std::string>&) override {}
    std::string build_assistant_text(const std::string& t) override { return t; }
    std::string build_instruct_text(const std::string& t) override { return t; }
    // Two tokens for each text, whatever it says.
    tts::shaping::TokenIds tokenize_texts(const std::vector<std::string>& texts) override {
        return tts::shaping::TokenIds(texts.size(), std::vector<std::int64_t>{1, 2});
    }
    tts::shaping::GenerateOptions merge_generate_kwargs(const tts::shaping::GenerateOptions& given) override { return given; }
    // There is one slot, so a second hook replaces the first. That is why the id is fixed and
    // removing ignores it.
    std::int64_t register_talker_forward_hook(tts::shaping::TalkerForwardHook h) override {
        hook_ = std::move(h);
        return 1;
    }
    void remove_talker_forward_hook(std::int64_t) override { hook_ = nullptr; }
    std::vector<tts::shaping::CodeSequence> generate(const tts::shaping::GenerateRequest&) override {
        if (during) during();
        tts::shaping::CodeSequence seq;
        for (std::size_t t = 0; t < frames; ++t) {
            // Both groups carry the frame's index, so order and gaps can be seen in the codes.
            // Keep `frames` at 99 or below, or a frame would hold the end code 99.
            std::vector<std::int64_t> codes = {static_cast<std::int64_t>(t), static_cast<std::int64_t>(t)};
            seq.push_back(codes);
            if (hook_) hook_(tts::shaping::TalkerOutput{2, tts::shaping::CodeTensor{{1, 2}, codes}});
        }
        // The end frame goes to the hook but not into the returned sequence: with 8 frames the
        // hook is called 9 times and the result holds 8.
        if (hook_) hook_(tts::shaping::TalkerOutput{2, tts::shaping::CodeTensor{{1, 2}, {99, 99}}});
        return {seq};
    }

private:
    tts::shaping::TalkerForwardHook hook_;
};

}  // namespace orvane::voicebot::testing
