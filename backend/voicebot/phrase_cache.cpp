/*
 * Maps a phrase to a file name derived from the configuration, the rate and the text, and fills
 * that file on demand. precache_phrase makes one utterance serve all missing rates, while
 * get_cached_audio synthesises for a single rate when its file holds nothing. Both find files
 * through the same key, so what one stores the other can read.
 */
#include "voicebot/phrase_cache.h"

#include "voicebot/pcm16_audio.h"
#include "voicebot/voicebot_manager.h"

#include "orvane/common/atomic_file.h"
#include "orvane/common/json_text.h"
#include "orvane/common/unicode_text.h"
#include "tts/frontend/preview_cache.h"
#include "tts/frontend/voice_identity.h"
#include "tts/shaping/time_scaler.h"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace orvane::voicebot {
namespace {

namespace fs = std::filesystem;

// A file that holds audio. An empty file (a write cut short by a full disk
// elsewhere, or one made by hand) counts as missing, as it does for a call.
bool holds_audio(const fs::path& path) {
    // The error-code overloads turn a missing or unreadable path into false instead of an
    // exception.
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return false;
    const auto size = fs::file_size(path, ec);
    return !ec && size > 0;
}

std::string read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("Sprachbaustein nicht lesbar: " + path.string());
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::runtime_error("Sprachbaustein nicht lesbar: " + path.string());
    return bytes;
}

void store(const fs::path& path, const tts::shaping::PcmBytes& data) {
    // The folder may not exist before the first phrase is stored.
    fs::create_directories(path.parent_path());
    orvane::common::write_file_atomic(path, data);
}

}  // namespace

std::string phrase_cache_key(const VoiceBotConfigModel& config, const std::string& text, int target_rate) {
    nlohmann::ordered_json tts = nlohmann::ordered_json::object();
    const nlohmann::ordered_json dump = config.model_dump();
    for (const auto& [key, value] : dump.items()) {
        if (key.starts_with("tts")) tts[key] = value;
    }
    orvane::common::PyJsonOptions options;
    // Sorted keys make the hash independent of the order in which the configuration lists its
    // fields.
    options.sort_keys = true;
    // For language de, rate 8000 and text Hallo, the sorted JSON is followed by
    // de|pcm16-8000-v2|Hallo. Changing any part of this layout renames every phrase, so stored
    // files would no longer be found.
    const std::string material = orvane::common::py_json_dumps(tts, options) + config.sttLanguage + "|pcm16-" +
                                 std::to_string(target_rate) + "-v2|" + text;
    return tts::frontend::sha256_hex(material);
}

// Only a reference to the manager is kept, so the manager must outlive the cache.
PhraseCache::PhraseCache(VoiceBotManager& manager, fs::path directory)
    : manager_(manager), directory_(std::move(directory)) {}

fs::path PhraseCache::folder() const {
    return directory_.empty() ? tts::frontend::default_preview_directory() : directory_;
}

fs::path PhraseCache::path_for(const VoiceBotConfigModel& config, const std::string& text, int rate) const {
    return folder() / ("static_" + phrase_cache_key(config, text, rate) + ".raw");
}

std::string PhraseCache::greeting_cache_key(const std::string& text, int target_rate) const {
    return phrase_cache_key(*manager_.config(), text, target_rate);
}

fs::path PhraseCache::cache_file_path(const std::string& text, int target_rate) {
    return path_for(*manager_.config(), text, target_rate);
}

void PhraseCache::precache_phrase(const std::string& text) {
    if (orvane::common::py_strip(text).empty()) return;
    // One reading of the configuration names every file and gives the speed,
    // so both rates belong to the same set-up.
    const auto config = manager_.config();
    // If the 8000 file holds audio and the 16000 file is empty, only the 16000 entry is listed and
    // written.
    std::vector<std::pair<int, fs::path>> missing;
    for (const int rate : kPhraseRates) {
        fs::path path = path_for(*config, text, rate);
        if (!holds_audio(path)) missing.emplace_back(rate, std::move(path));
    }
    // Leaving here spares the synthesis when both files are already filled.
    if (missing.empty()) return;
    // One synthesis and one stretch: both files hold the same utterance.
    const SynthesizedAudio audio = manager_.synthesize_waveform(text);
    // mono_samples returns a view into audio.waveform, so audio has to stay alive until the
    // stretch has read it.
    const std::vector<float> scaled =
        tts::shaping::stretch_audio(mono_samples(audio.waveform), audio.sample_rate, config->ttsSpeed);
    // Each rate is resampled from the same stretched samples at the engine's rate, not from the
    // other file. If a write throws, files already stored remain and a later call makes only the
    // rest.
    for (const auto& [rate, path] : missing) store(path, voicebot::pcm16_audio(scaled, audio.sample_rate, rate));
}

tts::shaping::PcmBytes PhraseCache::get_cached_audio(const std::string& text, int target_rate) {
    if (orvane::common::py_strip(text).empty()) return {};
    // The path is fixed before synthesis, so the audio is stored under the name that was looked
    // up.
    const fs::path path = cache_file_path(text, target_rate);
    if (holds_audio(path)) return read_whole(path);
    tts::shaping::PcmBytes audio = manager_.synthesize_audio(text, std::nullopt, std::nullopt, std::nullopt, target_rate);
    store(path, audio);
    return audio;
}

}  // namespace orvane::voicebot
