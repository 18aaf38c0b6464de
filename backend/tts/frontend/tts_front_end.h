#pragma once
// Everything the voice bot and the engines use of the TTS front end.
#include "tts/brisel/hub_client.h"
#include "tts/brisel/model_paths.h"
#include "tts/brisel/preview_cache.h"
#include "tts/brisel/tts_catalog.h"
#include "tts/brisel/tts_settings.h"
#include "tts/brisel/voice_identity.h"
#include "tts/floment/wav_encoding.h"

namespace brisel {

// WAV files of synthesised audio are written by the audio-shaping library.
using floment::kInvalidTtsAudio;
using floment::wav_bytes;

}  // namespace brisel
