#include "voicebot/speech_recognizer.h"

#include "server/engine.h"
#include "server/transcription.h"

namespace parlon {

std::string ServerSpeechRecognizer::transcribe_pcm16(std::string_view audio, int rate, const std::string& language,
                                                     const std::string& prompt) {
    return transcriber_.transcribe_pcm16(audio, rate, language, prompt, nullptr);
}

void ServerSpeechRecognizer::ensure_engine_ready() {
    if (engine_ != nullptr) engine_->ensure_engine_ready();
}

}  // namespace parlon
