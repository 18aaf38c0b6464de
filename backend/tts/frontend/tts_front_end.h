#pragma once
// Everything the voice bot and the engines use of the TTS front end.
#include "tts/frontend/hub_client.h"
#include "tts/frontend/model_paths.h"
#include "tts/frontend/preview_cache.h"
#include "tts/frontend/tts_catalog.h"
#include "tts/frontend/tts_settings.h"
#include "tts/frontend/voice_identity.h"
#include "tts/shaping/wav_encoding.h"

namespace orvane::tts::frontend {

// WAV files of synthesised audio are written by the audio-shaping library.
using tts::shaping::kInvalidTtsAudio;
using tts::shaping::wav_bytes;

}  // namespace orvane::tts::frontend
