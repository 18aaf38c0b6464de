#pragma once
// The Orpheus engine's own signal that its caller's cancellation test
// answered true; the voice bot turns it into floment::AudioStreamCancelled
// with it as the nested cause.
#include "tts/lyrand/lyrand.h"

namespace parlon {
using OrpheusCancelled = lyrand::OrpheusCancelled;
}  // namespace parlon
