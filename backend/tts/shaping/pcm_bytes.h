#pragma once
// Line audio as it leaves the shaping stage: mono signed 16-bit little-endian
// PCM, two bytes per sample, no header.
#include <functional>
#include <string>

namespace orvane::tts::shaping {

using PcmBytes = std::string;
// Receives one non-empty chunk of line PCM.
using PcmSink = std::function<void(const PcmBytes&)>;
// Polled often; true asks the stream to stop with AudioStreamCancelled.
using CancelTest = std::function<bool()>;

}  // namespace orvane::tts::shaping
