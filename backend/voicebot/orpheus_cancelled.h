#pragma once
// The Orpheus engine's own signal that its caller's cancellation test
// answered true; the voice bot turns it into orvane::tts::shaping::AudioStreamCancelled
// with it as the nested cause.
#include "tts/orpheus/engine.h"

namespace orvane::voicebot {
using OrpheusCancelled = tts::orpheus::OrpheusCancelled;
}  // namespace orvane::voicebot
