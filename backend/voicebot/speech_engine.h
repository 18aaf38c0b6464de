#pragma once
// What speaking on a call needs of the TTS engine, and of the phrase cache.
// The manager's own engine slot serves the first by default; tests and
// benchmarks put a paced stand-in in its place.
#include "voicebot/tts_engines.h"

#include "tts/shaping/pcm_bytes.h"

#include <filesystem>
#include <memory>
#include <string>

namespace orvane::voicebot {

// Seconds of audio held back before an utterance starts to play: short for
// the streaming engine, long for every engine that may fall behind real
// time. Audio still queued from the utterance before counts towards it.
inline constexpr double MLX_PRE_ROLL_SECONDS = 0.2;
inline constexpr double TORCH_PRE_ROLL_SECONDS = 1.5;
class SpeechEngine {
public:
    virtual ~SpeechEngine() = default;
    // The engine that starts speaking quickly is loaded (the streaming
    // engine): speaking then holds back only a short pre-roll, as long as
    // its throughput keeps one more utterance ahead of playback.
    virtual bool low_latency() const = 0;
    // The loaded engine's speed with several utterances at once; null: not
    // known (a low-latency engine then always streams).
    virtual std::shared_ptr<const StreamThroughput> throughput() const { return nullptr; }
    // The whole text as PCM16 at `target_rate`. Cancellation:
    // tts::shaping::AudioStreamCancelled.
    virtual tts::shaping::PcmBytes synthesize(const std::string& text, int target_rate, const CancelTest& cancelled) = 0;
    // PCM16 at `target_rate` to `emit` while synthesising, on the calling
    // thread; returns once the text (a feed: up to its closing) is spoken.
    // Cancellation: tts::shaping::AudioStreamCancelled.
    virtual void stream(const TtsText& text, const tts::shaping::PcmSink& emit, const CancelTest& cancelled,
                        int target_rate) = 0;
};

// Recordings of fixed phrases (greeting, think and wait texts), stored as raw
// PCM16 at one rate per file.
class PhraseCachePort {
public:
    virtual ~PhraseCachePort() = default;
    // Where the recording of `text` at `rate` lives; the file may be absent.
    // May throw; speaking then synthesises the text.
    virtual std::filesystem::path cache_file_path(const std::string& text, int rate) = 0;
    // Records `text` at both telephone rates unless stored already; a blank
    // text is skipped. Runs while the bot starts, before it registers;
    // errors end that start. Without recordings there is nothing to make.
    virtual void precache_phrase(const std::string& text) { (void)text; }
};

// Until phrases are recorded: a path that never names a file.
class NoPhraseCache final : public PhraseCachePort {
public:
    std::filesystem::path cache_file_path(const std::string&, int) override { return {}; }
};

}  // namespace orvane::voicebot
