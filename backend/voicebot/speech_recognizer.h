#pragma once
// Speech recognition of recorded call audio, in-process. Production goes to
// the speech server's own PCM16 transcription; tests put a stand-in here.
#include <string>
#include <string_view>

namespace hubrin {
class Transcriber;
}

namespace parlon {

class SpeechRecognizer {
public:
    virtual ~SpeechRecognizer() = default;
    // The recognised text of PCM16 mono `audio` at `rate`. Thread-safe;
    // failures are thrown to the caller.
    virtual std::string transcribe_pcm16(std::string_view audio, int rate, const std::string& language,
                                         const std::string& prompt) = 0;
};

// The speech server's transcriber, with the engine's default VAD settings.
class ServerSpeechRecognizer final : public SpeechRecognizer {
public:
    explicit ServerSpeechRecognizer(const hubrin::Transcriber& transcriber) : transcriber_(transcriber) {}
    std::string transcribe_pcm16(std::string_view audio, int rate, const std::string& language,
                                 const std::string& prompt) override;

private:
    const hubrin::Transcriber& transcriber_;
};

}  // namespace parlon
