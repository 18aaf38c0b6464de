#pragma once
// Streams one custom-voice generation to the telephone line while the model
// is still generating: codec frames are collected from the talker's forward
// hook and decoded in chunks (the first after 6 frames, then every 12) with up
// to 25 frames of left context, stretched, resampled and handed to `emit`.
#include <string>

#include "tts/shaping/custom_voice_model.h"
#include "tts/shaping/pcm_bytes.h"

namespace orvane::tts::shaping {

inline constexpr std::size_t kFirstChunkFrames = 6;
inline constexpr std::size_t kChunkFrames = 12;
inline constexpr std::size_t kFrameWindow = 37;

// `emit` gets every non-empty PCM16 chunk at `target_rate`, on the calling
// thread, mostly from inside the generation. `cancelled` is polled before and
// after every decode and on every talker pass; true ends the call with
// AudioStreamCancelled and nothing emitted after it. Only one call may use a
// model at a time (the hook sits on its shared talker).
//
// Throws std::invalid_argument for a model that is not a 12 Hz CustomVoice
// model or a codec with a non-positive hop or rate; std::runtime_error
// ("Streaming-TTS ..." and related texts) when the model breaks the frame
// contract; the model's and `emit`'s own errors pass through unchanged. The
// hook is removed on every path.
void stream_custom_voice(CustomVoiceModel& model, const std::string& text, const std::string& speaker,
                         const std::string& language, const std::string& instruct, const PcmSink& emit,
                         const CancelTest& cancelled, double speed = 1.0, int target_rate = 8000);

}  // namespace orvane::tts::shaping
