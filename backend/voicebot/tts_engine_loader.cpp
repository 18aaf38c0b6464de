// The engines this build carries, behind the loader seam of tts_engines.h.
// The streaming facade and the Orpheus engine are not part of this build yet:
// their loaders refuse with a clear text, so a Qwen model falls back to the
// whole-sentence model and an Orpheus model fails to load.
#include "voicebot/tts_engines.h"

#include <stdexcept>

namespace parlon {

TtsEngineLoader real_tts_engine_loader() {
    TtsEngineLoader loader;
    loader.load_streaming = [](const std::string&) -> std::shared_ptr<StreamingTtsEngine> {
        throw std::runtime_error("Die Streaming-Engine ist in diesem Build noch nicht enthalten.");
    };
    loader.load_orpheus = [](const std::string&, const std::string&, const std::string&,
                             const std::string&) -> std::shared_ptr<OrpheusTtsEngine> {
        throw std::runtime_error("Die Orpheus-Engine ist in diesem Build noch nicht enthalten.");
    };
    loader.load_sentence_qwen = [](const std::string&, const SentenceQwenLoadOptions&) -> std::shared_ptr<SentenceQwenEngine> {
        throw std::runtime_error("Die Satz-Engine ist in diesem Build noch nicht enthalten.");
    };
    return loader;
}

}  // namespace parlon
