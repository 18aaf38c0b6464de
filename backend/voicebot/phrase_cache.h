#pragma once
// The bot's fixed phrases (greeting, wait, think and success texts) as
// telephone-ready audio on disk, so that a call plays them without waiting
// for synthesis. One raw PCM16 file per (TTS set-up, language, text, rate)
// in the preview folder; the files outlive the process, so a restarted
// backend with an unchanged configuration starts without synthesising.
//
// A file is never rewritten once it holds audio: a changed voice, model,
// speed, preview text or language gives every phrase a new name, and the
// old files are simply no longer read.
#include "voicebot/speech_engine.h"
#include "voicebot/voicebot_config.h"

#include "tts/shaping/pcm_bytes.h"

#include <array>
#include <filesystem>
#include <string>

namespace orvane::voicebot {

class VoiceBotManager;

// The two line rates: narrow-band and wide-band (G.722) calls.
inline constexpr std::array<int, 2> kPhraseRates = {8000, 16000};

// SHA-256 (lower-case hex) of: the configuration's fields whose names begin
// with "tts" as Python's json.dumps writes them with sorted keys, then
// sttLanguage, "|pcm16-", the rate, "-v2|" and `text` exactly as given.
// Stored file names depend on these bytes.
std::string phrase_cache_key(const VoiceBotConfigModel& config, const std::string& text, int target_rate = 8000);

class PhraseCache final : public PhraseCachePort {
public:
    // `directory` empty: the preview cache's default folder, read anew at
    // every use (it follows LOCALAPPDATA).
    explicit PhraseCache(VoiceBotManager& manager, std::filesystem::path directory = {});

    // The key of `text` at `target_rate` under the manager's current
    // configuration.
    std::string greeting_cache_key(const std::string& text, int target_rate = 8000) const;
    // <folder>/static_<key>.raw; creates nothing and tests nothing.
    std::filesystem::path cache_file_path(const std::string& text, int target_rate) override;
    // For a text that is not blank: synthesises it once, stretches it to
    // ttsSpeed once and writes the PCM16 of every rate whose file is missing
    // or empty. Each file is written whole (temporary name and rename), so a
    // crash leaves no half phrase for a call to play.
    void precache_phrase(const std::string& text) override;
    // The stored phrase, or (missing or empty file) the phrase synthesised at
    // `target_rate` and stored; empty bytes for a blank text. Errors of
    // synthesis and writing reach the caller.
    tts::shaping::PcmBytes get_cached_audio(const std::string& text, int target_rate = 8000);

private:
    std::filesystem::path folder() const;
    std::filesystem::path path_for(const VoiceBotConfigModel& config, const std::string& text, int rate) const;

    VoiceBotManager& manager_;
    const std::filesystem::path directory_;
};

}  // namespace orvane::voicebot
