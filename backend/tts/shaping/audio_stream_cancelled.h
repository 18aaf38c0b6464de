#pragma once
// The one signal that a synthesis stream was stopped on request. Every
// streaming path (custom-voice decoder, the MLX engine, the voice bot's own
// callbacks) throws it without a message; the voice bot's speaking routine
// catches it and drops the audio still queued for the line.
#include <exception>

namespace orvane::tts::shaping {

class AudioStreamCancelled : public std::exception {
public:
  const char* what() const noexcept override { return ""; }
};

}  // namespace orvane::tts::shaping
