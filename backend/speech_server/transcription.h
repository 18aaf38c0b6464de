#pragma once
// The entry points of all transcription in the speech server: a finished WAV
// (uploads) or a PCM16 buffer at any rate (the realtime endpoint and the
// voice bot, which calls it in-process), both ending in one request to the
// internal whisper server.
#include "speech_server/config.h"
#include "speech_server/engine.h"
#include "speech_server/json_body.h"
#include "speech_server/whisper_request.h"

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::speech_server {

// Linear interpolation from `source_rate` to `target_rate` keeping the
// duration: round-half-even(n × target ÷ source) samples, at least 1, whose
// first and last equal the input's. Equal rates or no samples: the input
// itself, moved through untouched. Rates must be positive.
std::vector<float> resample_linear(std::vector<float> samples, double source_rate, double target_rate);

// A 44-byte RIFF/WAVE header (PCM, mono, 16000 Hz, 16 bits) and one data
// chunk. `buffer` is signed 16-bit little-endian mono at `sample_rate`; other
// rates than 16000 are resampled (÷ 32768 in, × 32767 out, half to even, so
// -32768 becomes -32767). No samples: empty bytes. Throws
// std::invalid_argument for an odd byte count or a rate that is not positive.
std::string pcm16_to_wav_bytes(std::string_view buffer, int sample_rate);
// The same for audio held in pieces (read in order, as if joined), resampled
// straight from them: no joined copy, no float copy of the input.
std::string pcm16_to_wav_bytes(std::span<const std::string_view> pieces, int sample_rate);

// Thread-safe and stateless apart from the engine, whose start is serialised
// by its own lock; several threads may transcribe at once. `language` and
// `prompt` go to the whisper server unchanged (null or "" language: "auto";
// "" prompt: left out): call normalize_language first for the configured
// default. `vad_config` is normalised (null: the defaults). Every failure of
// the engine start or the request is thrown (see request_whisper_server).
class Transcriber {
public:
    Transcriber(const ServerConfig& config, WhisperEngine& engine) : config_(config), engine_(engine) {}

    // An empty or malformed WAV is sent as it is: the whisper server decides.
    std::string transcribe_wav_bytes(std::string_view audio_wav, const std::optional<std::string>& language,
                                     const std::optional<std::string>& prompt, const Json& vad_config) const;
    // The same for a WAV file, streamed from disk.
    std::string transcribe_wav_file(const std::filesystem::path& audio_wav, const std::optional<std::string>& language,
                                    const std::optional<std::string>& prompt, const Json& vad_config) const;
    // An empty buffer gives "" at once, without engine start or request.
    std::string transcribe_pcm16(std::string_view buffer, int sample_rate, const std::optional<std::string>& language,
                                 const std::optional<std::string>& prompt, const Json& vad_config) const;
    // The same for audio held in pieces, read in order as if joined.
    std::string transcribe_pcm16(std::span<const std::string_view> pieces, int sample_rate,
                                 const std::optional<std::string>& language, const std::optional<std::string>& prompt,
                                 const Json& vad_config) const;

    const ServerConfig& config() const { return config_; }

private:
    std::string transcribe(const WavSource& wav, const std::optional<std::string>& language,
                           const std::optional<std::string>& prompt, const Json& vad_config) const;
    const ServerConfig& config_;
    WhisperEngine& engine_;
};

}  // namespace orvane::speech_server
