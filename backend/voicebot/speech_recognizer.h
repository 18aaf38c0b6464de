#pragma once
// Speech recognition of recorded call audio, in-process. Production goes to
// the speech server's own PCM16 transcription; tests put a stand-in here.
#include <memory>
#include <string>
#include <string_view>

namespace orvane::speech_server {
class Transcriber;
class WhisperEngine;
}

namespace orvane::voicebot {

class SpeechRecognizer {
public:
    virtual ~SpeechRecognizer() = default;
    // The recognised text of PCM16 mono `audio` at `rate`. Thread-safe;
    // failures are thrown to the caller.
    virtual std::string transcribe_pcm16(std::string_view audio, int rate, const std::string& language,
                                         const std::string& prompt) = 0;
    // Makes sure the engine runs (the bot calls it before it registers);
    // throws when it cannot be started. Nothing to start by default.
    virtual void ensure_engine_ready() {}
};

// The speech server's transcriber, with the engine's default VAD settings.
// The owning form keeps both alive; the plain one refers to them.
class ServerSpeechRecognizer final : public SpeechRecognizer {
public:
    // `engine`: the engine behind `transcriber`, started by
    // ensure_engine_ready (null: nothing to start).
    explicit ServerSpeechRecognizer(const speech_server::Transcriber& transcriber, speech_server::WhisperEngine* engine = nullptr)
        : transcriber_(transcriber), engine_(engine) {}
    ServerSpeechRecognizer(std::shared_ptr<const speech_server::Transcriber> transcriber,
                           std::shared_ptr<speech_server::WhisperEngine> engine)
        : transcriber_(*transcriber), engine_(engine.get()), owned_transcriber_(std::move(transcriber)),
          owned_engine_(std::move(engine)) {}
    std::string transcribe_pcm16(std::string_view audio, int rate, const std::string& language,
                                 const std::string& prompt) override;
    // The engine's own start with its default VAD settings.
    void ensure_engine_ready() override;

private:
    const speech_server::Transcriber& transcriber_;
    speech_server::WhisperEngine* const engine_;
    std::shared_ptr<const speech_server::Transcriber> owned_transcriber_;
    std::shared_ptr<speech_server::WhisperEngine> owned_engine_;
};

}  // namespace orvane::voicebot
