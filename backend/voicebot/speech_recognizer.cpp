/*
 * Passes recognition and engine start straight on to the speech server's objects, with no locking,
 * caching or catching here, so their exceptions reach the caller unchanged.
 */
#include "voicebot/speech_recognizer.h"

#include "speech_server/engine.h"
#include "speech_server/transcription.h"

namespace orvane::voicebot {

std::string ServerSpeechRecognizer::transcribe_pcm16(std::string_view audio, int rate, const std::string& language,
                                                     const std::string& prompt) {
    return transcriber_.transcribe_pcm16(audio, rate, language, prompt, nullptr);
}

void ServerSpeechRecognizer::ensure_engine_ready() {
    if (engine_ != nullptr) engine_->ensure_engine_ready();
}

}  // namespace orvane::voicebot
