#pragma once
// The one way every streaming synthesis path turns engine chunks into line
// PCM: each chunk through the time-stretch, a non-empty result through the
// resampler, non-empty bytes to the sink; at the end the stretch's tail, then
// the resampler's tail. The sink never sees an empty chunk.
#include <span>

#include "tts/shaping/pcm_bytes.h"
#include "tts/shaping/telephone_audio_stream.h"
#include "tts/shaping/time_scaler.h"

namespace orvane::tts::shaping {

class LineAudioShaper {
public:
  // Errors of TimeScaler and TelephoneAudioStream construction pass through.
  LineAudioShaper(int engine_rate, double speed, int target_rate, PcmSink sink);

  // One decoded chunk at the engine rate; an empty chunk is ignored.
  void push(std::span<const float> samples);
  // The end of the utterance: flushes both stages. Call once.
  void finish();

private:
  void emit(const PcmBytes& bytes);

  TimeScaler scaler_;
  TelephoneAudioStream resampler_;
  PcmSink sink_;
};

}  // namespace orvane::tts::shaping
