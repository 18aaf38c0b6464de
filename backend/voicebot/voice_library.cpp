/*
 * Turns TTS settings and the known voices into the text of the library record, and puts a finished
 * text on disk.
 */
#include "voicebot/voice_library.h"

#include "orvane/common/atomic_file.h"
#include "orvane/common/json_text.h"

namespace orvane::voicebot {

std::string library_json_text(const tts::frontend::TtsSettings& settings, const nlohmann::ordered_json& known_voices) {
    // Only the TTS part counts, whatever record carries it.
    nlohmann::ordered_json out = settings.tts::frontend::TtsSettings::model_dump();
    // Added after the dump, so it stands last in the ordered object.
    out["knownVoices"] = known_voices;
    orvane::common::PyJsonOptions options;
    options.ensure_ascii = false;
    return orvane::common::py_json_dumps(out, options);
}

void write_library_file(const std::filesystem::path& folder, const std::string& text) {
    // An existing folder is no error; a failure throws before the file is touched.
    std::filesystem::create_directories(folder);
    orvane::common::write_file_atomic(folder / kLibraryFileName, text);
}

}  // namespace orvane::voicebot
