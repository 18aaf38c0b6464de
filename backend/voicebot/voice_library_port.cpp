/*
 * Provides a port that does no library work: both requests ignore their arguments and log the same
 * fixed line.
 */
#include "voicebot/voice_library_port.h"

#include <utility>

namespace orvane::voicebot {
namespace {

class UnavailableVoiceLibrary final : public VoiceLibraryPort {
public:
    // `log` must hold a function, as calling an empty one throws, and what it captures must
    // outlive the port.
    explicit UnavailableVoiceLibrary(std::function<void(const std::string&)> log) : log_(std::move(log)) {}
    void configure_library(const tts::frontend::TtsSettings&, bool) override { log_(kVoiceLibraryUnavailable); }
    void prepare_previews(const tts::frontend::TtsSettings&) override { log_(kVoiceLibraryUnavailable); }

private:
    std::function<void(const std::string&)> log_;
};

}  // namespace

std::shared_ptr<VoiceLibraryPort> unavailable_voice_library(std::function<void(const std::string&)> log) {
    return std::make_shared<UnavailableVoiceLibrary>(std::move(log));
}

}  // namespace orvane::voicebot
